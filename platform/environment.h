#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace fennrow {

/// The process environment, as a seam.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) = 0;
};

class RealEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override;
};

/// Time and waits, as a seam: the one clock every layer reads.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Wall-clock time, for what is shown or stored (timestamps, file names).
  virtual std::chrono::system_clock::time_point now() = 0;
  /// Monotonic time, for durations and deadlines: never set back, not moved
  /// by a clock sync.
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  /// Waits `d`; an interrupt ends the wait at once (ExitRequest).
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point monotonic() override;
  void sleep(std::chrono::milliseconds d) override;
};

}  // namespace fennrow
