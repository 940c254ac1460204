#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// The tmux session that runs the K3s manager.
inline constexpr const char* kK3sSession = "fennrow_k3s";

/// The three texts typed into the K3s manager's tmux session, in order:
/// the `cd` into the worker directory (quoted for a POSIX shell), the
/// activation of .venv and the start of this program's `supervise`, which
/// runs k3s_manager.py and starts it again whenever it ends.
std::vector<std::string> session_commands(const WorkerPaths& paths);

/// The runs that start the session, each to exit 0: `tmux new-session`,
/// then one `tmux send-keys` for each of the three texts.
std::vector<std::vector<std::string>> session_start_commands(const WorkerPaths& paths);

/// Whether the tmux session fennrow_k3s exists (a 5 s limit).
bool manager_session_runs(Context& ctx);

}  // namespace fennrow
