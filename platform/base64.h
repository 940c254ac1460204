#pragma once

// Base64 (RFC 4648, standard alphabet), both ways.

#include <optional>
#include <string>
#include <string_view>

namespace fennrow {

/// Standard Base64 (RFC 4648), padded with "=".
std::string encode_base64(std::string_view bytes);

/// Strict Base64 (RFC 4648, standard alphabet): the length is a multiple of
/// four, "=" appears only as one or two padding characters at the end, the
/// unused bits of the last group are zero, and nothing else (no blanks, no
/// line ends, no URL-safe letters) is accepted. Nothing when `text` is not
/// such an encoding.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace fennrow
