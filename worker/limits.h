#pragma once

namespace fennrow {

/// The open-files limit below which benchmarks fail: configure warns when
/// the limit it sets is lower, and check when the worker's limits are.
inline constexpr unsigned long long kBenchmarkNofileMinimum = 65536;

}  // namespace fennrow
