/*
 * Validates, trims, splits and parses text. strip decodes whole code points and so knows the
 * Unicode spaces, while split_words compares single bytes and knows ASCII blanks only. Bad input
 * makes require_utf8 throw and parse_integer return nothing; strip just stops at bytes it cannot
 * decode.
 */
#include "survey/text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "platform/errors.h"
#include "platform/text.h"

namespace fennrow {

namespace {

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Bytes of multi-byte UTF-8 sequences lie at 0x80 and above, so none of them matches.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

void require_utf8(std::string_view text, const std::string& what) {
  if (auto at = utf8_error_offset(text)) {
    char hex[8];
    // Without the cast a negative char would be sign-extended and print as 0xffffffff instead of
    // 0xff.
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[*at]));
    throw Error(what + " is not valid UTF-8 (byte " + hex + " at offset " + std::to_string(*at) + ")");
  }
}

std::string strip(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    auto c = decode_utf8(text.substr(0, end), begin);
    if (!c || !is_space(c->code_point)) break;
    begin += c->length;
  }
  while (end > begin) {
    // Step back to the first byte of the last sequence (at most 3 trailing bytes).
    size_t start = end - 1;
    // U+3000 is E3 80 80: two steps back over the continuation bytes reach E3, whose length of 3
    // ends exactly at end.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto c = decode_utf8(text.substr(0, end), start);
    if (!c || start + c->length != end || !is_space(c->code_point)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    // Trailing blanks leave an empty run here, which must not become a word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// The parts are views into text, which must outlive them; an empty text gives one empty part.
std::vector<std::string_view> split_at(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::optional<long long> parse_integer(std::string_view text) {
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  // from_chars takes a minus but no plus, so the plus was removed above; after it a minus is
  // refused, which rules out "+-5".
  const size_t digits_from = (!plus && !text.empty() && text[0] == '-') ? 1 : 0;
  if (text.size() == digits_from ||
      text.find_first_not_of("0123456789", digits_from) != std::string_view::npos)
    return std::nullopt;
  long long value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range digits such as 9223372036854775808 fail here.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace fennrow
