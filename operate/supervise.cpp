#include "operate/supervise.h"

#include <algorithm>

#include "platform/process.h"

namespace fennrow {

namespace {

constexpr const char* kSupervising = "🚀 Supervising the K3s Manager: ";
constexpr const char* kSupervisingHow =
    "   It is started again when it ends; SIGTERM, SIGHUP or Ctrl-C end both.";
constexpr const char* kEnded = "⚠️  K3s Manager ";
constexpr const char* kStopped = "🛑 K3s Manager supervision ended by signal ";

long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::chrono::seconds next_pause(const RestartPolicy& policy, std::chrono::seconds previous,
                                std::chrono::steady_clock::duration ran) {
  if (previous.count() == 0 || ran >= policy.healthy) return std::min(policy.first, policy.cap);
  return std::min(previous * 2, policy.cap);
}

std::string end_reason(const ChildEnd& end) {
  if (!end.started) return "could not start: " + end.start_error;
  if (end.signal)
    return "was killed by signal " + std::to_string(end.signal) + " (" + signal_name(end.signal) + ")";
  return "exited with status " + std::to_string(end.exit_status);
}

RunSpec manager_run(const WorkerPaths& paths) {
  return {.argv = {(paths.work_dir / ".venv" / "bin" / "python").string(), "k3s_manager.py"},
          .out = Output::Terminal,
          .err = Output::Terminal,
          .cwd = paths.work_dir.string()};
}

void supervise_manager(Console& console, Supervision& supervision, const WorkerPaths& paths,
                       const RestartPolicy& policy) {
  const RunSpec spec = manager_run(paths);
  console.line(kSupervising + join_argv(spec.argv) + " in " + paths.work_dir.string());
  console.line(kSupervisingHow);
  std::chrono::seconds pause{0};
  while (supervision.stop_signal() == 0) {
    const auto started = supervision.now();
    const ChildEnd end = supervision.run(spec);
    const auto ran = supervision.now() - started;
    if (supervision.stop_signal() != 0) break;
    pause = next_pause(policy, pause, ran);
    console.line(kEnded + end_reason(end) + " after " + std::to_string(whole_seconds(ran)) +
                 " s; starting it again in " + std::to_string(pause.count()) + " s");
    supervision.wait(pause);
  }
  const int sig = supervision.stop_signal();
  console.line(kStopped + std::to_string(sig) + " (" + signal_name(sig) + ")");
}

}  // namespace fennrow
