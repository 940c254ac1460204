/*
 * Finds HTTP headers by a linear scan that ignores ASCII case; the response's own lookup uses the
 * same scan.
 */
#include "platform/http.h"

namespace fennrow {

namespace {
// Independent of the locale; bytes outside A-Z pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view name) {
  // Binding by reference makes &v point into `headers`, valid only while that vector stays
  // unchanged.
  for (const auto& [k, v] : headers)
    if (same_header_name(k, name)) return &v;
  return nullptr;
}

const std::string* HttpResponse::header(const std::string& name) const { return find_header(headers, name); }

}  // namespace fennrow
