#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// The lines around the start of the manager session (provision and boot).
inline constexpr const char* kStartingManager = "🚀 Starting K3s Manager...";
inline constexpr const char* kManagerStarted = "✅ K3s Manager started in tmux session 'fennrow_k3s'";
/// The start of the line when the session could not be started (boot, and the unit's watch).
inline constexpr const char* kSessionFailed = "❌ Could not start K3s Manager: ";

/// The three texts typed into the K3s manager's tmux session, in order:
/// the `cd` into the worker directory (quoted for a POSIX shell), the
/// activation of .venv and the start of this program's `supervise`, which
/// runs k3s_manager.py and starts it again whenever it ends.
std::vector<std::string> session_commands(const WorkerPaths& paths);

/// The runs that start the session (tools/tmux.h), each to exit 0: `tmux
/// new-session`, then one `tmux send-keys` for each of the three texts.
std::vector<RunSpec> session_start_runs(const WorkerPaths& paths);

/// How often `tmux new-session` (the first of those runs) is tried, a second
/// apart. When the killed session was its server's last, that server ends,
/// and a client that reaches it meanwhile fails ("server exited
/// unexpectedly"); the next try starts a new server.
inline constexpr int kSessionStartAttempts = 3;

/// Runs `tmux new-session` through `run_once` (which returns its RunResult)
/// up to kSessionStartAttempts times, a second apart, until it succeeds;
/// returns the last result.
template <typename RunOnce>
RunResult retry_new_session(Clock& clock, RunOnce run_once) {
  RunResult r = run_once();
  for (int attempt = 2; !r.ok() && attempt <= kSessionStartAttempts; ++attempt) {
    clock.sleep(std::chrono::seconds(1));
    r = run_once();
  }
  return r;
}

/// Starts the session, unattended (boot and the unit's watch): runs its
/// start commands in the worker directory, standard input closed, output
/// captured; new-session as retry_new_session says. The first run that
/// fails is an Error.
void start_manager_session(Context& ctx, const WorkerPaths& paths);

/// Whether the tmux session fennrow_k3s exists.
bool manager_session_runs(Context& ctx);

}  // namespace fennrow
