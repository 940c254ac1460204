#include "operate/supervise.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <set>

#include "operate/manager.h"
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

std::chrono::seconds next_pause(const RestartPolicy& policy, std::chrono::seconds previous,
                                std::chrono::steady_clock::duration ran) {
  return policy.backoff.next(ran >= policy.healthy ? std::chrono::seconds(0) : previous);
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

bool wait_for_other_managers(Console& console, Supervision& supervision, HostOs& host,
                             const WorkerPaths& paths, std::chrono::seconds grace) {
  const unsigned self = host.effective_uid();
  std::map<long, std::chrono::steady_clock::time_point> ended;
  std::set<long> told;
  for (;;) {
    const ManagerChain chain = find_manager_chain(host, paths);
    if (!chain.manager_runs()) return true;
    for (const ManagerProcess& m : chain.managers) {
      if (!m.supervised && m.uid == self) {
        auto at = ended.find(m.pid);
        if (at == ended.end()) {
          console.line(kEndingOrphan + std::to_string(m.pid) + ")");
          host.send_signal(m.pid, SIGTERM);
          ended.emplace(m.pid, supervision.now());
        } else if (supervision.now() - at->second >= grace) {
          host.send_signal(m.pid, SIGKILL);
        }
      } else if (told.insert(m.pid).second) {
        console.line(kWaitingForOther + std::to_string(m.pid) + ", as " + account_name(host, m.uid) +
                     (m.supervised ? ", supervised by PID " + std::to_string(m.parent) : std::string()) +
                     "); waiting for it to end before starting another");
      }
    }
    supervision.wait(std::chrono::seconds(1));
    if (supervision.stop_signal() != 0) return false;
  }
}

void supervise_manager(Console& console, Supervision& supervision, HostOs& host, const WorkerPaths& paths,
                       const RestartPolicy& policy) {
  const RunSpec spec = manager_run(paths);
  console.line(kSupervising + join_argv(spec.argv) + " in " + paths.work_dir.string());
  console.line(kSupervisingHow);
  wait_for_other_managers(console, supervision, host, paths);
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
