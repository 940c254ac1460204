/*
 * Walks the text line by line and collects key and value pairs into a map.
 */
#include "survey/os_release.h"

#include "survey/text.h"

namespace fennrow {

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = strip(text.substr(start, end - start));
    start = end + 1;
    // For "A=1\r\nB=2" the line ends at 3 and start moves past the line feed to 5.
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;

    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(eq + 1);
    const size_t first = value.find_first_not_of('"');
    // Nothing but quotes, or nothing at all; substr from npos would throw.
    if (first == std::string_view::npos) {
      value = {};
    } else {
      value = value.substr(first, value.find_last_not_of('"') - first + 1);
    }
    values[line.substr(0, eq)] = std::string(value);
  }
  return values;
}

}  // namespace fennrow
