#include "cli/command.h"

#include "platform/errors.h"

namespace fennrow {

int run_command(Console& console, const std::function<void()>& command) {
  try {
    command();
  } catch (const Error& e) {
    if (!e.reported()) throw;
    for (const std::string& line : e.lines()) console.line(line);
    return e.status();
  }
  return 0;
}

}  // namespace fennrow
