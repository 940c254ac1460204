#pragma once

// Pure readers of what the preflight check's probes answer. The first line
// of a program's output (first_line) is a text helper of platform/text.h.

#include <optional>
#include <string>

#include "platform/text.h"

namespace fennrow::check {

struct NofilePair {
  unsigned long long soft = 0;
  unsigned long long hard = 0;
};

/// The nofile entry of "default-ulimits" in a daemon.json text; nothing when
/// the text is not JSON or has no such entry with whole numbers.
std::optional<NofilePair> daemon_default_nofile(const std::string& daemon_json);

/// Available bytes from `df -P -k PATH` output (header, then one line whose
/// fourth column is the available space in KiB).
std::optional<unsigned long long> df_available_bytes(const std::string& df_output);

/// The clock offset in seconds from `ntpdate -q` output, the last one it
/// prints: the classic program's "offset X" ("server 1.2.3.4, stratum 2,
/// offset -0.0123, delay 0.025" or "... adjust time server 1.2.3.4 offset
/// -0.0123 sec"), or, from NTPsec's wrapper, ntpdig's number before "+/-"
/// ("2026-12-17 13:11:57.193596 (+0000) -0.0123 +/- 0.0128 1.2.3.4 s2
/// no-leap").
std::optional<double> ntpdate_offset(const std::string& output);

/// A size in bytes as "12.3 GiB".
std::string gib_text(unsigned long long bytes);

}  // namespace fennrow::check
