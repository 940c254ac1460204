#pragma once

// Small text helpers shared by every layer.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fennrow {

/// ASCII whitespace: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";
/// Blanks and line ends as protocols and program output use them: space, \t,
/// \r, \n (no \v or \f).
inline constexpr std::string_view kBlanksAndLineEnds = " \t\r\n";

/// `text` without leading and trailing characters of `blanks`.
std::string_view trim(std::string_view text, std::string_view blanks = kAsciiWhitespace);

/// The first line of `text` that is not blank, without its blanks and line
/// ends (kBlanksAndLineEnds); "" when there is none.
std::string first_line(const std::string& text);

/// `text` without its trailing '/' characters, but never shorter than `keep`
/// characters: keep 1 turns "/srv/w//" into "/srv/w" and "/" stays "/".
std::string_view trim_trailing_slashes(std::string_view text, size_t keep = 0);

/// The text quoted for a POSIX shell: enclosed in single quotes, each single
/// quote inside written as '\''. Every other character (blanks, "$", "\",
/// line ends) stays literal inside the quotes.
std::string posix_shell_quote(std::string_view text);

/// How duration_text writes a whole number of seconds.
enum class WholeSeconds {
  Plural,    // "5 seconds", "1 seconds"
  Singular,  // "5 seconds", "1 second"
};

/// A time limit in messages: "5 seconds" for whole seconds, else "300 ms".
std::string duration_text(std::chrono::milliseconds limit, WholeSeconds style = WholeSeconds::Plural);

/// One character of UTF-8 text: its code point and its length in bytes.
struct Utf8Char {
  char32_t code_point = 0;
  size_t length = 0;
};

/// The well-formed UTF-8 sequence that starts at `text[at]` (no overlong
/// forms, no surrogates, nothing above U+10FFFF), or nothing when the bytes
/// there are not one. `at` must be inside `text`.
std::optional<Utf8Char> decode_utf8(std::string_view text, size_t at);

/// Offset of the first byte where `text` stops being well-formed UTF-8, or
/// nothing when all of it is well-formed.
std::optional<size_t> utf8_error_offset(std::string_view text);

}  // namespace fennrow
