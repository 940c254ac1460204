#include "platform/command.h"

#include <exception>

#include "platform/errors.h"
#include "platform/interrupt.h"

namespace fennrow {

namespace {

int print(Console& console, const ExitRequest& request) {
  for (const std::string& line : request.lines) console.line(line);
  return request.status;
}

}  // namespace

int run_command(Console& console, const std::function<void()>& command) {
  try {
    command();
  } catch (const ExitRequest& request) {
    const int sig = caught_interrupt();
    // The interrupt's own request (the question's prompt may need its line
    // ended first) is printed as it is.
    if (!sig || request.status == 128 + sig) return print(console, request);
  } catch (const std::exception&) {
    if (!caught_interrupt()) throw;
  }
  // An interrupted run ends with the one line that says so, whatever the
  // step that noticed the signal made of it.
  if (const int sig = caught_interrupt()) return print(console, interrupted_report(sig));
  return 0;
}

}  // namespace fennrow
