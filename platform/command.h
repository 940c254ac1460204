#pragma once

// Where a command ends: the one place an ExitRequest becomes printed lines
// and an exit status. It needs nothing but the console and the failure
// types, so every layer's tests can run a stage the way a command does.

#include <functional>

#include "platform/console.h"

namespace fennrow {

/// Runs one command, and is where an ExitRequest (platform/errors.h) ends:
/// its lines go to the console and its status is returned. Returns 0 when
/// the command returns. A failure nobody reported propagates to main, which
/// prints it on standard error. A run during which an interrupt was caught (platform/interrupt.h)
/// ends with the interrupted line and 128 + the signal, however it ended.
int run_command(Console& console, const std::function<void()>& command);

}  // namespace fennrow
