/*
 * Decodes Base64 strictly and checks whether bytes are well-formed UTF-8. The two functions share
 * no state and do not call each other. The decoder looks characters up in a table built at compile
 * time, packs four of them into 24 bits and emits up to three bytes; any deviation gives nullopt,
 * never a partial result. The UTF-8 check rebuilds each code point, since some bad sequences show
 * only in its value.
 */
#include "configure/base64.h"

#include <array>
#include <cstdint>

namespace fennrow {

namespace {

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  // -1 marks a byte outside the alphabet. '=' stays -1 too, so padding anywhere but at the very
  // end is refused.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kValue = make_table();

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // A non-empty text has at least four characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t data_chars = last ? 4 - padding : 4;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k < data_chars) {
        v = kValue[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;
      }
      // Padding positions shift in zeros, so the first byte is always in bits 16 to 23. "TQ=="
      // gives 19 and 16, group 0x4D0000, the single byte "M"; "TR==" gives 0x4D1000 and is refused
      // for its leftover bits.
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (data_chars > 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (data_chars > 3) out.push_back(static_cast<char>(group & 0xff));
    // The bits after the last whole byte must be zero, or two texts would
    // decode to the same bytes.
    if (data_chars == 2 && (group & 0xffff) != 0) return std::nullopt;
    if (data_chars == 3 && (group & 0xff) != 0) return std::nullopt;
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
      cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond F4
    }
    if (i + len > bytes.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xd800 && cp <= 0xdfff) return false;                            // surrogate
    // Lead byte F4 alone can still reach too far: F4 90 80 80 gives 0x110000.
    if (cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

}  // namespace fennrow
