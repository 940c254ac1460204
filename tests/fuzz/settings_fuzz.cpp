// Fuzzes the settings file's reader and what is done with what it reads:
// every key and value comes back on one line, from a trimmed line (no
// blank before the key, none after the value); the WORKER_IP rewrite keeps
// every line; masking and message quoting never fail and quote
// every value as one line without control characters.

#include <cstdint>
#include <string>

#include "worker/settings.h"

namespace {

bool one_line(const std::string& s) {
  return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

size_t line_ends(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const fennrow::SettingsMap settings = fennrow::parse_env_text(text);
  for (const auto& [key, value] : settings) {
    if (!one_line(key) || !one_line(value)) __builtin_trap();
    if ((!key.empty() && blank(key.front())) || (!value.empty() && blank(value.back()))) __builtin_trap();
    (void)fennrow::mask_token(value);
    (void)fennrow::unwritable_value_reason(value, true);
    for (unsigned char c : fennrow::quote_for_message(value))
      if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  // Without CR line ends, the rewrite keeps every line: it adds a line end
  // only to a last WORKER_IP line that had none.
  if (text.find('\r') == std::string::npos) {
    const std::string rewritten = fennrow::rewrite_worker_ip(text, "203.0.113.9");
    const size_t before = line_ends(text), after = line_ends(rewritten);
    if (after != before && !(after == before + 1 && !text.empty() && text.back() != '\n')) __builtin_trap();
  }
  return 0;
}
