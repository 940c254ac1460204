#pragma once

// `fennrow_cli supervise`: keeps the K3s manager running. Run in the worker
// directory (provision types it into the tmux session fennrow_k3s), it starts
// .venv/bin/python k3s_manager.py, and when the manager ends it prints why and
// starts it again after a growing pause; SIGTERM, SIGHUP or SIGINT end the
// manager and the supervision.
//
// It runs on the one process runner and the one note of stop signals
// (platform/interrupt.h): the manager is a supervised run (RunSpec::
// supervised), the pauses are the context clock's sleeps, which a stop
// signal cuts short.

#include <chrono>
#include <optional>
#include <string>

#include "platform/backoff.h"
#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// The pauses between runs: `first` after a run ends, doubled after each
/// quick end up to `cap`; back to `first` after a run that lasted `healthy`.
struct RestartPolicy {
  Backoff backoff{};  // 1 s, doubled, 30 s at most
  /// A run that lasted this long starts the pauses again from the first.
  std::chrono::seconds healthy{120};
  /// After a stop signal, how long the manager's process group has between
  /// SIGTERM and SIGKILL.
  std::chrono::seconds grace{10};
};

/// The pause after a run that lasted `ran`, given the pause used before it
/// (zero before the first end).
std::chrono::seconds next_pause(const RestartPolicy& policy, std::chrono::seconds previous,
                                std::chrono::steady_clock::duration ran);

/// Why a run ended, for the console: "exited with status 1", "was killed by
/// signal 9 (KILL)", or the start failure.
std::string end_reason(const RunResult& end);

/// The run of the manager in the worker directory: a supervised run, with
/// `grace` between SIGTERM and SIGKILL after a stop signal.
RunSpec manager_run(const WorkerPaths& paths, std::chrono::seconds grace = RestartPolicy{}.grace);

/// Before its first run: waits until no other manager of the worker
/// directory runs, so that one directory never has two. A manager of our own
/// account that lost its supervisor is ended (SIGTERM, then SIGKILL after
/// `grace`); one that another supervisor runs, or another account's, is
/// waited for, with one line saying whose it is. Looks once a second; a stop
/// signal ends the wait as it ends any (interrupted_report).
void wait_for_other_managers(Context& ctx, const WorkerPaths& paths,
                             std::chrono::seconds grace = std::chrono::seconds(10));

/// One run of the manager, as the supervisor saw it end.
struct ManagerRun {
  unsigned number = 0;                        // 1 for the first run of this supervision
  RunResult end{};                            // how it ended, a start failure included
  std::chrono::steady_clock::duration ran{};  // from its start to its end
  /// The pause before the next start; nothing when a stop signal ended the
  /// run (the supervision ends with it).
  std::optional<std::chrono::seconds> pause{};
};

/// Told of each start and each end of a run of the manager, in order, and
/// of nothing else: the one place where, beside the console's lines, a run
/// is counted or written down (a journal line, a metric).
class ManagerRunObserver {
 public:
  virtual ~ManagerRunObserver() = default;
  /// Run `number` is about to start.
  virtual void started(unsigned number) = 0;
  /// The run has ended; its console line (when a pause follows) is out.
  virtual void ended(const ManagerRun& run) = 0;
};

/// Runs the manager until a stop signal arrives, then prints the line that
/// names it and returns: for supervise a stop is its normal end, so the
/// signal's note is cleared (the command ends with status 0). `observer`,
/// when given, hears of every start and end.
void supervise_manager(Context& ctx, const WorkerPaths& paths, const RestartPolicy& policy = {},
                       ManagerRunObserver* observer = nullptr);

}  // namespace fennrow
