/*
 * Trims, quotes and formats short strings and decodes UTF-8. The trimming functions return views
 * into the caller's text, which must outlive them.
 */
#include "platform/text.h"

#include <sstream>

namespace fennrow {

std::string_view trim(std::string_view text, std::string_view blanks) {
  const size_t begin = text.find_first_not_of(blanks);
  // All blanks: the empty view still points at the end of the caller's text.
  if (begin == std::string_view::npos) return text.substr(text.size());
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string first_line(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view content = trim(line, kBlanksAndLineEnds);
    if (!content.empty()) return std::string(content);
  }
  return "";
}

std::string_view trim_trailing_slashes(std::string_view text, size_t keep) {
  while (text.size() > keep && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string posix_shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string duration_text(std::chrono::milliseconds limit, WholeSeconds style) {
  const auto ms = limit.count();
  // 1500 stays "1500 ms"; 0 passes as whole and gives "0 seconds".
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  if (ms == 1000 && style == WholeSeconds::Singular) return "1 second";
  return std::to_string(ms / 1000) + " seconds";
}

std::optional<Utf8Char> decode_utf8(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return Utf8Char{lead, 1};
  const size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
  // Checked before the loop below, which reads up to length - 1 bytes past the lead.
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // Keeps the lead's payload bits: length 2 masks with 0x1F, 3 with 0x0F, 4 with 0x07.
  char32_t cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  // Indexed by length: C0 80 decodes to 0, below 0x80, so it is refused as overlong.
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, length};
}

std::optional<size_t> utf8_error_offset(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = decode_utf8(text, i);
    if (!c) return i;
    // The length is at least 1, so the loop always advances.
    i += c->length;
  }
  return std::nullopt;
}

}  // namespace fennrow
