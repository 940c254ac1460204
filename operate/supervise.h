#pragma once

// `fennrow_cli supervise`: keeps the K3s manager running. Run in the worker
// directory (provision types it into the tmux session fennrow_k3s), it starts
// .venv/bin/python k3s_manager.py, and when the manager ends it prints why and
// starts it again after a growing pause; SIGTERM, SIGHUP or SIGINT end the
// manager and the supervision.

#include <chrono>
#include <string>

#include "platform/backoff.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/supervision.h"
#include "worker/paths.h"

namespace fennrow {

/// The pauses between runs: `first` after a run ends, doubled after each
/// quick end up to `cap`; back to `first` after a run that lasted `healthy`.
struct RestartPolicy {
  Backoff backoff{};  // 1 s, doubled, 30 s at most
  /// A run that lasted this long starts the pauses again from the first.
  std::chrono::seconds healthy{120};
};

/// The pause after a run that lasted `ran`, given the pause used before it
/// (zero before the first end).
std::chrono::seconds next_pause(const RestartPolicy& policy, std::chrono::seconds previous,
                                std::chrono::steady_clock::duration ran);

/// Why a run ended, for the console: "exited with status 1", "was killed by
/// signal 9 (KILL)", or the start failure.
std::string end_reason(const ChildEnd& end);

/// The command line of the manager, as run in the worker directory.
RunSpec manager_run(const WorkerPaths& paths);

/// Before its first run: waits until no other manager of the worker
/// directory runs, so that one directory never has two. A manager of our own
/// account that lost its supervisor is ended (SIGTERM, then SIGKILL after
/// `grace`); one that another supervisor runs, or another account's, is
/// waited for, with one line saying whose it is. False when a stop signal
/// came first.
bool wait_for_other_managers(Console& console, Supervision& supervision, HostOs& host,
                             const WorkerPaths& paths, std::chrono::seconds grace = std::chrono::seconds(10));

/// Runs the manager until a stop signal arrives.
void supervise_manager(Console& console, Supervision& supervision, HostOs& host, const WorkerPaths& paths,
                       const RestartPolicy& policy = {});

}  // namespace fennrow
