#include "cli/command.h"

#include <exception>

#include "platform/errors.h"
#include "platform/interrupt.h"

namespace fennrow {

int run_command(Console& console, const std::function<void()>& command) {
  try {
    command();
  } catch (const Error& e) {
    const int sig = caught_interrupt();
    // The interrupt's own report (the question's prompt may need its line
    // ended first) is printed as it is.
    if (!sig || (e.reported() && e.status() == 128 + sig)) {
      if (!e.reported()) throw;
      for (const std::string& line : e.lines()) console.line(line);
      return e.status();
    }
  } catch (const std::exception&) {
    if (!caught_interrupt()) throw;
  }
  // An interrupted run ends with the one line that says so, whatever the
  // step that noticed the signal made of it.
  if (const int sig = caught_interrupt()) {
    const Error report = interrupted_report(sig);
    for (const std::string& line : report.lines()) console.line(line);
    return report.status();
  }
  return 0;
}

}  // namespace fennrow
