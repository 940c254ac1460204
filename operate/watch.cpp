#include "operate/watch.h"

#include <optional>

#include "operate/k3s.h"
#include "operate/manager.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "platform/lock_file.h"
#include "tools/tmux.h"
#include "worker/run_lock.h"

namespace fennrow {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kWatching =
    "👀 Keeping the K3s Manager's supervision running in tmux session 'fennrow_k3s' (looked at every second)";
constexpr const char* kSupervisionGone =
    "⚠️  The K3s Manager's supervision is not running: starting tmux session 'fennrow_k3s' again";
constexpr const char* kDeferring = "⏳ Another run holds the worker directory";
constexpr const char* kEndingSession = "🛑 Ending tmux session 'fennrow_k3s' and the K3s Manager in it";
constexpr const char* kSessionNotEnded = "⚠️  tmux session 'fennrow_k3s' could not be ended: ";
constexpr int kSessionEndAttempts = 3;

/// Keeps one supervisor of this account running in the session.
class SupervisionKeeper {
 public:
  SupervisionKeeper(Context& ctx, const WorkerPaths& paths, const WatchPolicy& policy)
      : ctx_(ctx),
        paths_(paths),
        policy_(policy),
        self_(ctx.host.effective_uid()),
        started_(ctx.clock.monotonic()) {}

  /// One look, and a new session when the supervisor is gone.
  void look() {
    if (find_manager_chain(ctx_.host, paths_).supervised_as(self_)) {
      awaited_ = false;
      deferring_ = false;
      return;
    }
    if (awaited_ && ctx_.clock.monotonic() - started_ < policy_.start_grace) return;
    std::optional<LockFile> held;
    bool ours = true;
    try {
      LockAttempt attempt = LockFile::try_take(paths_.work_dir / kRunLockFile);
      ours = attempt.lock.has_value();
      held = std::move(attempt.lock);
      if (!ours && !deferring_)
        ctx_.console.line(std::string(kDeferring) +
                          (attempt.holder ? " (PID " + std::to_string(*attempt.holder) + ")" : "") +
                          "; its own session is left to it");
    } catch (const Error&) {  // a directory that cannot hold the lock file: go on unguarded
    }
    deferring_ = !ours;
    if (!ours) return;
    ctx_.console.line(kSupervisionGone);
    RunSpec kill = tmux::kill_session();
    kill.input = Input::Closed;
    ctx_.runner.run(kill);
    try {
      start_manager_session(ctx_, paths_);
      ctx_.console.line(kManagerStarted);
    } catch (const Error& e) {
      ctx_.console.line(kSessionFailed + std::string(e.what()));
    }
    started_ = ctx_.clock.monotonic();
    awaited_ = true;
  }

 private:
  Context& ctx_;
  const WorkerPaths& paths_;
  const WatchPolicy& policy_;
  const unsigned self_;
  // When the session was last started, and whether its supervisor has yet
  // to show: it has start_grace to. boot_worker may have just started one.
  SteadyTime started_;
  bool awaited_ = true;
  bool deferring_ = false;
};

/// The tasks and when each is due next.
class Schedule {
 public:
  Schedule(Context& ctx, std::vector<WatchTask> tasks)
      : ctx_(ctx), tasks_(std::move(tasks)), due_(tasks_.size(), ctx.clock.monotonic()) {}

  void run_due() {
    for (size_t i = 0; i < tasks_.size(); ++i) {
      const SteadyTime now = ctx_.clock.monotonic();
      if (now < due_[i]) continue;
      try {
        due_[i] = now + tasks_[i].run(ctx_);
      } catch (const Error& e) {
        ctx_.console.line("⚠️  " + tasks_[i].name + ": " + e.what() + "; next try in " +
                          std::to_string(tasks_[i].retry.count()) + " s");
        due_[i] = now + tasks_[i].retry;
      }
    }
  }

 private:
  Context& ctx_;
  std::vector<WatchTask> tasks_;
  std::vector<SteadyTime> due_;
};

}  // namespace

void watch_manager(Context& ctx, const WorkerPaths& paths, const WatchPolicy& policy,
                   std::vector<WatchTask> tasks) {
  ctx.console.line(kWatching);
  SupervisionKeeper keeper(ctx, paths, policy);
  Schedule schedule(ctx, std::move(tasks));
  try {
    for (;;) {
      keeper.look();
      schedule.run_due();
      ctx.clock.sleep(policy.poll);
    }
  } catch (const ExitRequest&) {  // a wait or a run that a stop signal cut short
    if (caught_interrupt() == 0) throw;
  }
  const int sig = caught_interrupt();
  end_manager_session(ctx);
  throw interrupted_report(sig);
}

void end_manager_session(Context& ctx) {
  ctx.console.line(kEndingSession);
  // The stop is what asks for this: an interrupt noted earlier must not keep
  // the runner from ending the session (the caller still ends with it).
  clear_interrupt();
  RunSpec kill = tmux::kill_session();
  kill.input = Input::Closed;
  // Stopping the unit, systemd sends SIGTERM to every process of its control
  // group, again to those forked meanwhile: it may end the tmux client this
  // starts before it has asked for anything. A client ended by a signal is
  // started again, a little later; one that ran answered (an exit status of
  // 1: no such session or no server).
  for (int attempt = 1;; ++attempt) {
    const RunResult r = ctx.runner.run(kill);
    if (r.ok()) return;
    if (r.signal == 0 && !r.timed_out) {
      if (manager_session_runs(ctx)) ctx.console.line(kSessionNotEnded + run_failure_text(kill, r));
      return;
    }
    if (attempt == kSessionEndAttempts) {
      ctx.console.line(kSessionNotEnded + run_failure_text(kill, r));
      return;
    }
    ctx.clock.sleep(std::chrono::milliseconds(200));
  }
}

}  // namespace fennrow
