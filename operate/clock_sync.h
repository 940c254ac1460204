#pragma once

// The two ntpdate command lines: the preflight's query and provision's sync.
// Debian 12 and Ubuntu 24.04 ship NTPsec's ntpdate, a wrapper around ntpdig
// that refuses some of the classic program's options (-p, -e, -o); both
// lines use only options that the classic ntpdate and the wrapper share.

#include <string>
#include <vector>

namespace fennrow::ntp {

/// Asks `server` for the clock offset without changing the clock; each
/// request waits at most two seconds. The classic program prints "server
/// S, stratum N, offset X, ...", NTPsec's ntpdig "DATE TIME (+ZONE) X +/-
/// E S sN leap" (check/parse.h reads both).
inline std::vector<std::string> query(const std::string& server) {
  return {"ntpdate", "-q", "-t", "2", server};
}

/// Sets the clock from `server` (provision, through sudo).
inline std::vector<std::string> sync(const std::string& server) { return {"sudo", "ntpdate", server}; }

}  // namespace fennrow::ntp
