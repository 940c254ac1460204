#pragma once

// Reading the processor facts out of lscpu's answer.

#include <optional>
#include <string>
#include <string_view>

namespace fennrow {

/// What the lscpu patterns found; each value is independent of the others.
struct LscpuFacts {
  std::optional<std::string> model_name;  // stripped, possibly empty
  std::optional<long long> cores_per_socket;
  std::optional<long long> sockets;
};

/// Model name: first match anywhere; `\s` runs across line ends, `.` stops at
/// a line feed.
inline constexpr const char* kModelNamePattern = R"(Model name:\s+(.+))";
inline constexpr const char* kCoresPerSocketPattern = R"(Core\(s\) per socket:\s+(\d+))";
inline constexpr const char* kSocketsPattern = R"(Socket\(s\):\s+(\d+))";

/// Searches the whole lscpu answer with each pattern (case-sensitive,
/// unanchored, first match wins). Throws Error when a count does not fit a
/// 64-bit integer or the text cannot be searched (not UTF-8).
LscpuFacts parse_lscpu(std::string_view text);

}  // namespace fennrow
