#pragma once

#include <functional>

#include "platform/console.h"

namespace fennrow {

/// Runs one command. A reported Error is where it ends: its lines go to the
/// console and its status is returned. Returns 0 when the command returns. A
/// failure nobody reported propagates to main, which prints it on standard
/// error. A run during which an interrupt was caught (platform/interrupt.h)
/// ends with the interrupted line and 128 + the signal, however it ended.
int run_command(Console& console, const std::function<void()>& command);

}  // namespace fennrow
