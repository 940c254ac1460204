#pragma once

// Reading /etc/os-release.

#include <map>
#include <string>
#include <string_view>

namespace fennrow {

inline constexpr const char* kOsReleasePath = "/etc/os-release";

/// The KEY=value pairs of an os-release text. Lines end at "\n", "\r\n" or
/// "\r"; lines without "=" are skipped; each line is stripped and split at
/// its first "="; double quotes are removed from both ends of the value and
/// nothing else is unquoted; a later key replaces an earlier one.
std::map<std::string, std::string> parse_os_release(std::string_view text);

}  // namespace fennrow
