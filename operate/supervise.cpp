/*
 * Keeps one K3s manager running for a worker directory. supervise_manager waits until no other
 * manager of the directory is left, then runs its own, waits for it to end, pauses and starts it
 * again until a signal is caught. The pause of one round feeds next_pause in the following one.
 * The caught signal is state shared with the interrupt handling: the loop, the catch block and the
 * closing message read it, and it is cleared last.
 */
#include "operate/supervise.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <set>

#include "operate/manager.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace fennrow {

namespace {

constexpr const char* kSupervising = "🚀 Supervising the K3s Manager: ";
constexpr const char* kSupervisingHow =
    "   It is started again when it ends; SIGTERM, SIGHUP or Ctrl-C end both.";
constexpr const char* kEnded = "⚠️  K3s Manager ";
constexpr const char* kStopped = "🛑 K3s Manager supervision ended by signal ";
constexpr const char* kEndingOrphan = "🧹 Ending the K3s Manager left without supervision (PID ";
constexpr const char* kWaitingForOther = "⏳ The K3s Manager of this worker directory already runs (PID ";

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// A run that lasted at least policy.healthy resets the backoff by passing 0 as the previous pause;
// a shorter one passes the real previous pause on. With healthy at 60 s, a run of exactly 60 s
// counts as healthy and one of 59 s doesn't.
std::chrono::seconds next_pause(const RestartPolicy& policy, std::chrono::seconds previous,
                                std::chrono::steady_clock::duration ran) {
  return policy.backoff.next(ran >= policy.healthy ? std::chrono::seconds(0) : previous);
}

// The start error is tested first and the signal second, because an exit status means something
// only for a program that started and ended by itself.
std::string end_reason(const RunResult& end) {
  if (!end.started) return "could not start: " + end.start_error;
  if (end.signal)
    return "was killed by signal " + std::to_string(end.signal) + " (" + signal_name(end.signal) + ")";
  return "exited with status " + std::to_string(end.exit_status);
}

RunSpec manager_run(const WorkerPaths& paths, std::chrono::seconds grace) {
  return {.argv = {paths.venv_program("python").string(), kManagerScript},
          .out = Output::Terminal,
          .err = Output::Terminal,
          .cwd = paths.work_dir.string(),
          .supervised = Supervised{.grace = grace}};
}

void wait_for_other_managers(Context& ctx, const WorkerPaths& paths, std::chrono::seconds grace) {
  const unsigned self = ctx.host.effective_uid();
  // The time each orphan was sent SIGTERM, kept across rounds so that it gets that signal once and
  // the grace period is measured from it.
  std::map<long, std::chrono::steady_clock::time_point> ended;
  // The managers already announced, so that the one-second polling prints a single line for each.
  std::set<long> told;
  for (;;) {
    const ManagerChain chain = find_manager_chain(ctx.host, paths);
    if (!chain.manager_runs()) return;
    for (const ManagerProcess& m : chain.managers) {
      // Only a manager that runs under our own account without a supervisor is ended. One that is
      // supervised or belongs to another account is waited for, with no time limit.
      if (!m.supervised && m.uid == self) {
        auto at = ended.find(m.pid);
        if (at == ended.end()) {
          ctx.console.line(kEndingOrphan + std::to_string(m.pid) + ")");
          ctx.host.send_signal(m.pid, SIGTERM);
          ended.emplace(m.pid, ctx.clock.monotonic());
        } else if (ctx.clock.monotonic() - at->second >= grace) {
          // With a grace of 10 s, SIGTERM goes out in the first round and SIGKILL from the first
          // round at least 10 s later, repeated while the process is still listed.
          ctx.host.send_signal(m.pid, SIGKILL);
        }
      } else if (told.insert(m.pid).second) {
        ctx.console.line(kWaitingForOther + std::to_string(m.pid) + ", as " + account_name(ctx.host, m.uid) +
                         (m.supervised ? ", supervised by PID " + std::to_string(m.parent) : std::string()) +
                         "); waiting for it to end before starting another");
      }
    }
    ctx.clock.sleep(std::chrono::seconds(1));
  }
}

void supervise_manager(Context& ctx, const WorkerPaths& paths, const RestartPolicy& policy,
                       ManagerRunObserver* observer) {
  const RunSpec spec = manager_run(paths, policy.grace);
  ctx.console.line(kSupervising + join_argv(spec.argv) + " in " + paths.work_dir.string());
  ctx.console.line(kSupervisingHow);
  try {
    // Must come before the first start, or two managers would run in one worker directory.
    wait_for_other_managers(ctx, paths);
    std::chrono::seconds pause{0};
    for (unsigned number = 1; caught_interrupt() == 0; ++number) {
      if (observer) observer->started(number);
      const auto started = ctx.clock.monotonic();
      ManagerRun run{.number = number, .end = ctx.runner.run(spec), .ran = {}, .pause = std::nullopt};
      run.ran = ctx.clock.monotonic() - started;
      // When a signal ended the run there is no next start: run.pause stays empty, which tells the
      // observer so and skips the sleep.
      if (caught_interrupt() == 0) {
        pause = next_pause(policy, pause, run.ran);
        run.pause = pause;
        ctx.console.line(kEnded + end_reason(run.end) + " after " + std::to_string(whole_seconds(run.ran)) +
                         " s; starting it again in " + std::to_string(pause.count()) + " s");
      }
      // The observer hears of the end before the pause, not after it.
      if (observer) observer->ended(run);
      if (run.pause) ctx.clock.sleep(*run.pause);
    }
  } catch (const ExitRequest&) {  // a wait or a start that a stop signal cut short
    // An ExitRequest without a caught signal is a real failure and goes on to the caller; with
    // one, it is the normal way out of a wait.
    if (caught_interrupt() == 0) throw;
  }
  const int sig = caught_interrupt();
  ctx.console.line(kStopped + std::to_string(sig) + " (" + signal_name(sig) + ")");
  // Cleared only after the message has used the number, so that the caller doesn't see a signal
  // already dealt with.
  clear_interrupt();
}

}  // namespace fennrow
