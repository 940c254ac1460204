#pragma once

// Pauses between tries that double from `first` up to `cap`: boot's waits
// for Docker, the control plane and the containers, and the supervisor's
// pauses between runs of the manager.

#include <algorithm>
#include <chrono>

namespace fennrow {

struct Backoff {
  std::chrono::seconds first{1};
  std::chrono::seconds cap{30};

  /// The pause after `previous` (zero before the first pause): `first`,
  /// then twice the one before, never more than `cap`.
  constexpr std::chrono::seconds next(std::chrono::seconds previous) const {
    if (previous.count() <= 0) return std::min(first, cap);
    return std::min(previous * 2, cap);
  }
};

}  // namespace fennrow
