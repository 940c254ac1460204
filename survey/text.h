#pragma once

// Text helpers of the survey: strict UTF-8 checks and whitespace handling of
// decoded program output. The UTF-8 decoder itself is in platform/text.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennrow {

/// Throws Error naming `what` when `text` is not well-formed UTF-8 (see
/// utf8_error_offset in platform/text.h).
void require_utf8(std::string_view text, const std::string& what);

/// `text` without leading and trailing whitespace: the ASCII blanks and line
/// ends, the separators U+001C..U+001F, and the Unicode space characters
/// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
/// U+3000).
std::string strip(std::string_view text);

/// The words of `text` split at runs of ASCII whitespace; no empty words.
std::vector<std::string> split_words(std::string_view text);

/// Splits at every occurrence of `sep`; n separators give n+1 parts.
std::vector<std::string_view> split_at(std::string_view text, char sep);

/// Reads an optional sign and one or more ASCII digits, nothing else, as a
/// 64-bit integer; nothing when the text has another form or is out of range.
std::optional<long long> parse_integer(std::string_view text);

}  // namespace fennrow
