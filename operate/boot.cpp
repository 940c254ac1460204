#include "operate/boot.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "docker/commands.h"
#include "operate/control_plane.h"
#include "operate/k3s.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "worker/compose_override.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kSystemctlLimit{30};
constexpr std::chrono::seconds kDockerInfoLimit{20};
constexpr int kFirstPause = 1;
constexpr int kLongestPause = 30;

constexpr const char* kEnabled = "✅ The worker comes back after a reboot: ";
constexpr const char* kEnableFailed = "⚠️  Warning: The worker will not come back after a reboot: ";
constexpr const char* kNoSystemd =
    "⚠️  Warning: No systemd on this host: the worker does not come back after a reboot by itself "
    "(run 'fennrow_cli boot' in the worker directory from the host's service manager)";
constexpr const char* kDisabled = "✅ The worker stays down after a reboot: ";
constexpr const char* kDisableFailed = "⚠️  Warning: Could not disable ";

constexpr const char* kBooting = "🔁 Bringing the Fennrow Worker back up...";
constexpr const char* kBootNotConfigured = "❌ Not configured: no .env in ";
constexpr const char* kBootStopped =
    "🛑 The worker was stopped with 'fennrow_cli stop'; it stays down until 'fennrow_cli provision'";
constexpr const char* kBootIncomplete = "❌ Configuration incomplete: no SERVER_IP in .env";
constexpr const char* kDockerUp = "✅ Docker answers";
constexpr const char* kControlPlaneUp = "✅ Control plane connection successful";
constexpr const char* kStartingContainers = "🐳 Starting Docker containers (no build)...";
constexpr const char* kContainersUp = "✅ Containers running";
constexpr const char* kSessionRuns = "✅ K3s Manager already runs in tmux session 'fennrow_k3s'";
constexpr const char* kBooted = "🎉 Worker is back up";

RunResult quiet(Context& ctx, std::vector<std::string> argv, std::chrono::milliseconds limit,
                const fs::path& cwd = {}) {
  RunSpec spec{.argv = std::move(argv), .input = Input::Closed, .timeout = limit};
  if (!cwd.empty()) spec.cwd = cwd.string();
  return ctx.runner.run(spec);
}

bool systemd_runs(Context& ctx) { return ctx.sysfiles.exists("/run/systemd/system"); }

/// Runs `attempt` until it succeeds, pausing 1, 2, 4 ... up to 30 s between
/// tries and printing why each failed try failed.
template <typename Attempt>
void until_it_works(Context& ctx, const std::string& what, Attempt attempt) {
  int pause = kFirstPause;
  for (;;) {
    std::string why;
    if (attempt(why)) return;
    ctx.console.line("⏳ " + what + " (" + why + "); next try in " + std::to_string(pause) + " s");
    ctx.clock.sleep_seconds(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace

std::string boot_unit_name(Context& ctx, const WorkerPaths& paths) {
  const std::vector<std::string> argv = {
      "systemd-escape", "--path", std::string("--template=") + kBootUnitTemplate, paths.work_dir.string()};
  RunSpec spec{.argv = argv, .input = Input::Closed, .timeout = kSystemctlLimit};
  RunResult r = ctx.runner.run(spec);
  if (!r.ok()) throw Error(run_failure_text(spec, r));
  std::string name = r.out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.empty() || name.find('\n') != std::string::npos)
    throw Error("systemd-escape gave no unit name for " + paths.work_dir.string());
  return name;
}

BootUnit look_up_boot_unit(Context& ctx, const WorkerPaths& paths) {
  BootUnit unit;
  unit.systemd = systemd_runs(ctx);
  if (!unit.systemd) return unit;
  try {
    unit.unit = boot_unit_name(ctx, paths);
  } catch (const Error& e) {
    unit.error = e.what();
    return unit;
  }
  RunResult r = quiet(ctx, {"systemctl", "is-enabled", unit.unit}, kSystemctlLimit);
  if (!r.started) {
    unit.error = r.start_error;
    return unit;
  }
  const std::string state(trim(r.out));
  unit.enabled = state == "enabled" || state == "enabled-runtime";
  return unit;
}

void enable_boot_unit(Context& ctx, const WorkerPaths& paths) {
  const auto opt_out = ctx.env.get(kNoBootUnitVariable);
  if (opt_out && !opt_out->empty()) return;
  if (!systemd_runs(ctx)) {
    ctx.console.line(kNoSystemd);
    return;
  }
  try {
    const std::string unit = boot_unit_name(ctx, paths);
    RunSpec spec{.argv = {"sudo", "systemctl", "enable", unit}, .timeout = kSystemctlLimit};
    RunResult r = ctx.runner.run(spec);
    if (!r.ok()) throw Error(run_failure_text(spec, r));
    ctx.console.line(kEnabled + unit + " enabled");
  } catch (const Error& e) {
    ctx.console.line(kEnableFailed + std::string(e.what()));
  }
}

void disable_boot_unit(Context& ctx, const WorkerPaths& paths) {
  const BootUnit unit = look_up_boot_unit(ctx, paths);
  if (!unit.enabled) return;
  RunSpec spec{.argv = {"sudo", "systemctl", "disable", unit.unit}, .timeout = kSystemctlLimit};
  RunResult r = ctx.runner.run(spec);
  if (r.ok())
    ctx.console.line(kDisabled + unit.unit + " disabled");
  else
    ctx.console.line(kDisableFailed + unit.unit + ": " + run_failure_text(spec, r));
}

void boot_worker(Context& ctx, const WorkerPaths& paths) {
  ctx.console.line(kBooting);
  std::error_code ec;
  if (!fs::exists(paths.config_file, ec))
    throw Error::report(1, {kBootNotConfigured + paths.work_dir.string()});
  if (fs::exists(paths.work_dir / kStoppedMark, ec)) {
    ctx.console.line(kBootStopped);
    return;
  }
  const SettingsMap settings = read_env_file(paths.config_file);
  auto cp = settings.find("SERVER_IP");
  if (cp == settings.end() || cp->second.empty()) throw Error::report(1, {kBootIncomplete});
  const std::string control_plane = cp->second;

  until_it_works(ctx, "Docker does not answer yet", [&](std::string& why) {
    RunSpec spec{.argv = docker::daemon_info(), .input = Input::Closed, .timeout = kDockerInfoLimit};
    RunResult r = ctx.runner.run(spec);
    if (!r.ok()) why = run_failure_text(spec, r);
    return r.ok();
  });
  ctx.console.line(kDockerUp);
  until_it_works(ctx,
                 "Control plane " + control_plane + ":" + std::to_string(kRedisPort) + " not reachable yet",
                 [&](std::string& why) {
                   TcpProbe probe = probe_control_plane(ctx, control_plane);
                   why = probe.description;
                   return probe.kind == TcpProbe::Kind::Connected;
                 });
  ctx.console.line(kControlPlaneUp);

  ensure_compose_override(paths.work_dir);
  ctx.console.line(kStartingContainers);
  until_it_works(ctx, "Containers did not start", [&](std::string& why) {
    RunSpec spec{.argv = docker::compose_up_existing(),
                 .input = Input::Closed,
                 .out = Output::Terminal,
                 .err = Output::Terminal,
                 .cwd = paths.work_dir.string()};
    RunResult r = ctx.runner.run(spec);
    if (!r.ok()) why = run_failure_text(spec, r);
    return r.ok();
  });
  ctx.console.line(kContainersUp);

  if (manager_session_runs(ctx)) {
    ctx.console.line(kSessionRuns);
  } else {
    ctx.console.line(kStartingManager);
    bool first = true;
    for (auto& argv : session_start_commands(paths)) {
      RunSpec spec{.argv = std::move(argv), .input = Input::Closed, .cwd = paths.work_dir.string()};
      RunResult r = ctx.runner.run(spec);
      for (int attempt = 2; first && !r.ok() && attempt <= kSessionStartAttempts; ++attempt) {
        ctx.clock.sleep_seconds(1);
        r = ctx.runner.run(spec);
      }
      if (!r.ok()) throw Error::report(1, {"❌ Could not start K3s Manager: " + run_failure_text(spec, r)});
      first = false;
    }
    ctx.console.line(kManagerStarted);
  }
  ctx.console.line(kBooted);
}

}  // namespace fennrow
