#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/interrupt.h"

namespace fennrow {

namespace {
void put(std::string_view text) {
  // Unbuffered writes keep our lines in order with the output of programs
  // that share the terminal.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void StdConsole::line(std::string_view text) {
  std::string s(text);
  s += '\n';
  put(s);
}

void StdConsole::write(std::string_view text) { put(text); }

std::optional<std::string> StdConsole::read_line() {
  // Read byte by byte so nothing beyond the line is taken from stdin, which
  // later programs inherit.
  std::string s;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (const int sig = caught_interrupt()) {
        // An empty line first ends the question's line.
        ExitRequest request = interrupted_report(sig);
        request.lines.insert(request.lines.begin(), "");
        throw request;
      }
      continue;
    }
    if (n <= 0) {
      if (s.empty()) return std::nullopt;
      break;  // a last line without its line end still counts
    }
    if (c == '\n') break;
    s += c;
    if (s.size() > 4096) break;  // no answer is this long; the caller rejects it
  }
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

bool StdConsole::input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace fennrow
