#pragma once

// Small text helpers shared by every layer.

#include <chrono>
#include <string>
#include <string_view>

namespace fennrow {

/// `text` without leading and trailing ASCII whitespace (space, \t, \n, \v,
/// \f, \r).
std::string_view trim(std::string_view text);

/// `text` without its trailing '/' characters, but never shorter than `keep`
/// characters: keep 1 turns "/srv/w//" into "/srv/w" and "/" stays "/".
std::string_view trim_trailing_slashes(std::string_view text, size_t keep = 0);

/// The text quoted for a POSIX shell: enclosed in single quotes, each single
/// quote inside written as '\''. Every other character (blanks, "$", "\",
/// line ends) stays literal inside the quotes.
std::string posix_shell_quote(std::string_view text);

/// A time limit in messages: "5 seconds" for whole seconds, else "300 ms".
std::string duration_text(std::chrono::milliseconds limit);

}  // namespace fennrow
