/*
 * Wraps text in single quotes, turning it's into 'it'\''s' by closing, escaping and reopening.
 */
#include "operate/shell_quote.h"

namespace fennrow {

std::string posix_shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

}  // namespace fennrow
