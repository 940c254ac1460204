/*
 * Converts between bytes and Base64 text, three bytes to four characters through a 24-bit group.
 * Both directions rest on one alphabet string: the encoder indexes it, and the decoder uses a
 * reverse table built from it at compile time. Decoding is all or nothing, so a bad character
 * anywhere discards the output gathered so far.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace fennrow {

namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries outside the alphabet stay -1, including the one for '=', so a padding character in a
// data position fails like any other stray byte.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kValue = make_table();

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes remain, zero-filled to a group. The single byte "f" (0x66) gives indexes 25
  // and 32, hence "Zg==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Reading the second-last character is in range because a non-empty text has at least four here.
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
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (data_chars > 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (data_chars > 3) out.push_back(static_cast<char>(group & 0xff));
    // The bits after the last whole byte must be zero, or two texts would
    // decode to the same bytes.
    if (data_chars == 2 && (group & 0xffff) != 0) return std::nullopt;
    // For example "Zm9=" makes the group 0x666f40, whose low byte is not zero, while "Zm8=" makes
    // 0x666f00 and decodes to "fo".
    if (data_chars == 3 && (group & 0xff) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace fennrow
