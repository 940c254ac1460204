#pragma once

// The fixed tmux command lines this tool runs, as data, each with its time
// limit: the session that runs the K3s manager's supervisor. provision and
// boot start it, the unit's watch starts it again and ends it, status and
// uninstall look at it, report reads its pane. Callers set what differs
// (standard input, output, working directory) on the RunSpec given.

#include <chrono>
#include <string>

#include "platform/process.h"

namespace fennrow::tmux {

/// The session's name.
inline constexpr const char* kSession = "fennrow_k3s";
/// How every run names the session: exactly this name ("=", never another
/// session that merely starts with it), and for a run that wants a pane,
/// the session's current window and pane (":").
inline constexpr const char* kTarget = "=fennrow_k3s:";

/// The limit of a run that asks about the session, ends it or reads it.
inline constexpr std::chrono::seconds kLimit{5};
/// The limit of a run that starts the session (the first may start the
/// tmux server) or types into it.
inline constexpr std::chrono::seconds kStartLimit{10};

/// Exits 0 when the session exists, 1 when it (or the server) does not.
RunSpec has_session();
/// Ends the session and what runs in it; exits 1 when there was none.
RunSpec kill_session();
/// Starts the session, detached.
RunSpec new_session();
/// Types `text` into the session's pane, then Enter.
RunSpec send_keys(const std::string& text);
/// Prints the pane's last `lines` lines of history.
RunSpec capture_pane(int lines);

}  // namespace fennrow::tmux
