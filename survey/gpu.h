#pragma once

// Reading the NVIDIA device list out of nvidia-smi's query answer.

#include <string>
#include <string_view>
#include <vector>

namespace fennrow {

/// One line of the NVIDIA query: index, name and total memory.
struct NvidiaDevice {
  long long id = 0;
  std::string name;
  std::string memory_total;  // whole MiB, for example "81559 MiB"
};

/// The device query that nvidia-smi answers with one CSV line per device.
inline constexpr const char* kNvidiaQuery =
    "nvidia-smi --query-gpu=index,name,memory.total --format=csv,noheader,nounits";

/// The entries of a query answer, in line order. Blank lines and lines of
/// fewer than three comma-separated fields are skipped; fields after the
/// third are ignored. Throws Error when a kept line's index is not an integer
/// or its memory is not a decimal number.
std::vector<NvidiaDevice> parse_nvidia_query(std::string_view answer);

/// A decimal number (sign, digits, fraction, exponent) rounded to a whole
/// number, an exact half to the even neighbour, as "<n> MiB". Throws Error
/// for anything else ("[N/A]", "inf", an empty field).
std::string whole_mib_text(std::string_view field);

}  // namespace fennrow
