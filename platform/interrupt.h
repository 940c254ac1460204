#pragma once

// SIGINT, SIGTERM and SIGHUP end a run in order: the handler only notes the
// signal, and the places that wait consult the note, end what they started
// and throw interrupted_report(), an ExitRequest (platform/errors.h) that no
// handler of Error or std::exception catches, so that destructors remove the
// run's temporary files and the command level prints one line and ends with
// 128 + signal. Those places: RealProcessRunner (it ends the child's process
// group, SIGTERM then SIGKILL, and starts nothing more), the HTTPS client's
// transfer loop, RealClock::sleep, StdConsole::read_line and so the
// wait for the worker directory's lock.
//
// This is the one owner of those signals' handlers, installed once by main
// for every command: the supervisor (operate/supervise.h) and the boot
// unit's watch (operate/boot.h) read the same note; a supervised run
// (RunSpec::supervised) returns instead of throwing.

#include <string>

#include "platform/errors.h"

namespace fennrow {

/// From now on SIGINT, SIGTERM and SIGHUP are noted instead of ending the
/// process. Blocking system calls are not restarted after them (EINTR).
void catch_interrupts();

/// The first of those signals caught, 0 when none was.
int caught_interrupt();

/// Throws interrupted_report(caught_interrupt()) when a signal was caught.
void throw_if_interrupted();

/// The request that ends a run stopped by `sig`: one line naming the signal,
/// exit status 128 + sig.
ExitRequest interrupted_report(int sig);

/// Forgets a caught signal: between tests, where a stop must still end what
/// it started (the K3s session when the boot unit stops), and where a stop
/// is a command's normal end (supervise).
void clear_interrupt();

/// A signal's short name ("TERM", "KILL"), or its number as text.
std::string signal_name(int sig);

}  // namespace fennrow
