/*
 * Brings a worker back after a reboot and settles which account's manager runs it. Provisioning
 * first ends foreign managers with take_over_manager and then hands the directory to systemd with
 * enable_boot_unit; both find the unit through boot_unit_name and read its state and account
 * through unit_state. On boot, boot_worker goes through fixed stages: configuration, stop mark,
 * Docker, control plane, containers, manager session. Configuration errors and the stop mark end
 * it at once, while the three waits in until_it_works go on until they succeed. The unit steps of
 * provisioning turn an Error into a printed warning, so the caller carries on without the boot
 * unit.
 */
#include "operate/boot.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "docker/commands.h"
#include "operate/control_plane.h"
#include "operate/k3s.h"
#include "operate/manager.h"
#include "platform/backoff.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "tools/privileged.h"
#include "tools/systemd.h"
#include "worker/compose_override.h"
#include "worker/root_file.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDockerInfoLimit{20};
/// The limit of `sudo kill` of another account's manager.
constexpr std::chrono::seconds kKillLimit{30};
constexpr Backoff kBootBackoff{.first = std::chrono::seconds(1), .cap = std::chrono::seconds(30)};

constexpr const char* kEnabled = "✅ The worker comes back after a reboot: ";
constexpr const char* kEnableFailed = "⚠️  Warning: The worker will not come back after a reboot: ";
constexpr const char* kNoSystemd =
    "⚠️  Warning: No systemd on this host: the worker does not come back after a reboot by itself "
    "(run 'fennrow_cli boot' in the worker directory from the host's service manager)";
constexpr const char* kDisabled = "✅ The worker stays down after a reboot: ";
constexpr const char* kTookOverUnit = "🔁 ";
// Opens a parenthesis that take_over_manager closes after the PID and the account.
constexpr const char* kTookOverManager = "🔁 The K3s Manager of this worker directory (PID ";
constexpr const char* kTakeOverFailed = "⚠️  Warning: ";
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

/// A query: standard input closed.
RunResult quiet(Context& ctx, RunSpec spec) {
  // The spec is this function's own copy, so the caller's stays as it was for a later failure
  // text. A command that asks for input finds none instead of waiting for an operator.
  spec.input = Input::Closed;
  return ctx.runner.run(spec);
}

/// Runs `attempt` until it succeeds, pausing 1, 2, 4 ... up to 30 s between
/// tries and printing why each failed try failed.
template <typename Attempt>
void until_it_works(Context& ctx, const std::string& what, Attempt attempt) {
  std::chrono::seconds pause{0};
  // There is no limit on the number of tries: the loop ends when an attempt succeeds or something
  // in it throws.
  for (;;) {
    // Fresh in each round, so the reason of an earlier try is never printed for a later one.
    std::string why;
    if (attempt(why)) return;
    pause = kBootBackoff.next(pause);
    ctx.console.line("⏳ " + what + " (" + why + "); next try in " + std::to_string(pause.count()) + " s");
    ctx.clock.sleep(pause);
  }
}

}  // namespace

std::string boot_unit_name(Context& ctx, const WorkerPaths& paths) {
  const RunSpec spec = systemd::instance_name(kBootUnitTemplate, paths.work_dir.string());
  RunResult r = quiet(ctx, spec);
  if (!r.ok()) throw Error(run_failure_text(spec, r));
  // Only line ends are cut from the end, so "a.service\r\n" becomes "a.service". A newline that is
  // still inside means several lines, which are refused rather than passed to systemctl as one
  // name.
  std::string name = r.out;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.empty() || name.find('\n') != std::string::npos)
    throw Error("systemd-escape gave no unit name for " + paths.work_dir.string());
  return name;
}

BootUnit look_up_boot_unit(Context& ctx, const WorkerPaths& paths) {
  BootUnit unit;
  unit.systemd = systemd::runs(ctx.sysfiles);
  if (!unit.systemd) return unit;
  try {
    unit.unit = boot_unit_name(ctx, paths);
  } catch (const Error& e) {
    unit.error = e.what();
    return unit;
  }
  RunResult r = quiet(ctx, systemd::is_enabled(unit.unit));
  // systemctl is-enabled exits non-zero for a disabled unit, so a failing status is no error here.
  // Only a command that did not start is; otherwise the printed word decides.
  if (!r.started) {
    unit.error = r.start_error;
    return unit;
  }
  const std::string state(trim(r.out));
  unit.enabled = state == "enabled" || state == "enabled-runtime";
  return unit;
}

namespace {

bool boot_unit_wanted(Context& ctx) {
  // Unset and empty both leave the unit wanted. The value itself is not read, so "0" opts out just
  // as "1" does.
  const auto opt_out = ctx.env.get(kNoBootUnitVariable);
  return !(opt_out && !opt_out->empty());
}

/// The unit's ActiveState and User as `systemctl show` gives them.
struct UnitState {
  std::string active{};
  std::string user{};
  // A unit that is still starting or reloading counts as running: take_over_manager stops it as
  // well, and enable_boot_unit does not start it a second time.
  bool running() const { return active == "active" || active == "activating" || active == "reloading"; }
};

// A failed query gives two empty fields, which callers read as a unit that is not running and
// names no account.
UnitState unit_state(Context& ctx, const std::string& unit) {
  RunResult r = quiet(ctx, systemd::active_state_and_user(unit));
  UnitState state;
  if (!r.ok()) return state;
  // Takes the properties in whatever order they come. "ActiveState=active\nUser=bob\n" gives
  // "active" (from offset 12) and "bob" (from offset 5); other lines are passed over.
  for (std::string_view rest = r.out; !rest.empty();) {
    const size_t end = rest.find('\n');
    // On a last line without a newline, end is npos and substr takes all that is left, so that
    // line is read too.
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("ActiveState=")) state.active = std::string(line.substr(12));
    if (line.starts_with("User=")) state.user = std::string(line.substr(5));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return state;
}

/// The unit runs as root where its drop-in names no account.
std::string unit_account(const UnitState& state) { return state.user.empty() ? "root" : state.user; }

/// A run that must exit 0; its standard input is the operator's (sudo may ask).
void checked_run(Context& ctx, const RunSpec& spec) {
  RunResult r = ctx.runner.run(spec);
  if (!r.ok()) throw Error(run_failure_text(spec, r));
}

}  // namespace

std::string boot_unit_drop_in(const std::string& unit) {
  return std::string(kUnitDropInDir) + "/" + unit + ".d/" + kUnitDropInFile;
}

std::string boot_unit_drop_in_text(const std::string& account) {
  return "# Written by fennrow_cli provision: the worker runs as the account that provisioned it.\n"
         "[Service]\nUser=" +
         account + "\n";
}

// The unit is dealt with before the process search, so the search sees what is left after the
// stop. An Error in the unit step is only printed, and the search still runs.
void take_over_manager(Context& ctx, const WorkerPaths& paths) {
  const std::string self = account_name(ctx.host, ctx.host.effective_uid());
  if (boot_unit_wanted(ctx) && systemd::runs(ctx.sysfiles)) {
    try {
      const std::string unit = boot_unit_name(ctx, paths);
      const UnitState state = unit_state(ctx, unit);
      // A unit without User= counts as root, so root leaves such a unit running while another
      // account stops it.
      if (state.running() && unit_account(state) != self) {
        checked_run(ctx, systemd::stop(unit));
        ctx.console.line(kTookOverUnit + unit + " ran the K3s Manager as " + unit_account(state) +
                         ": stopped it; the worker runs as " + self + " from now on");
      }
    } catch (const Error& e) {
      ctx.console.line(kTakeOverFailed + std::string(e.what()));
    }
  }
  // Managers of other accounts that no unit runs: their supervisor, or the
  // manager itself when it has none, is asked to end. The new supervisor
  // waits until they are gone.
  const unsigned uid = ctx.host.effective_uid();
  for (const ManagerProcess& m : find_manager_chain(ctx.host, paths).managers) {
    // This account's own managers are left alone.
    if (m.uid == uid) continue;
    // For a supervised manager with PID 812 and parent 800 the signal goes to 800, while the
    // messages name 812. Success of kill means that the signal was sent, not that the process has
    // ended.
    const long target = m.supervised ? m.parent : m.pid;
    RunSpec spec{.argv = {"sudo", "kill", "-TERM", std::to_string(target)}, .timeout = kKillLimit};
    RunResult r = ctx.runner.run(spec);
    if (r.ok())
      ctx.console.line(kTookOverManager + std::to_string(m.pid) + ", as " + account_name(ctx.host, m.uid) +
                       ") was asked to end; the worker runs as " + self + " from now on");
    else
      ctx.console.line(std::string(kTakeOverFailed) + "the K3s Manager of this worker directory runs as " +
                       account_name(ctx.host, m.uid) + " (PID " + std::to_string(m.pid) +
                       ") and could not be ended (" + run_failure_text(spec, r) + ")");
  }
}

void enable_boot_unit(Context& ctx, const WorkerPaths& paths) {
  // The opt-out comes before the systemd check, so a host that uses its own service manager gets
  // no warning.
  if (!boot_unit_wanted(ctx)) return;
  if (!systemd::runs(ctx.sysfiles)) {
    ctx.console.line(kNoSystemd);
    return;
  }
  try {
    const std::string unit = boot_unit_name(ctx, paths);
    const std::string self = account_name(ctx.host, ctx.host.effective_uid());
    checked_run(ctx, systemd::enable(unit));
    // Read once, before the drop-in changes; the decision to start the unit further down rests on
    // this same reading.
    const UnitState state = unit_state(ctx, unit);
    // Compares the raw field, not unit_account: for root and a unit without User=, "" differs from
    // "root" and the drop-in is written all the same. A failed query leads here too.
    if (state.user != self) {
      const std::string drop_in = boot_unit_drop_in(unit);
      checked_run(ctx, privileged::make_dirs(std::filesystem::path(drop_in).parent_path().string()));
      replace_root_file(ctx, drop_in, boot_unit_drop_in_text(self), 0644);
      // Must come after the file is written and before the start below, or systemd would start the
      // unit with the account it had loaded earlier.
      checked_run(ctx, systemd::daemon_reload());
    }
    // The watch adopts the session this run started.
    if (!state.running()) checked_run(ctx, systemd::start_no_block(unit));
    ctx.console.line(kEnabled + unit + " enabled, running as " + self);
  } catch (const Error& e) {
    // Steps that succeeded before the failure are not undone.
    ctx.console.line(kEnableFailed + std::string(e.what()));
  }
}

void disable_boot_unit(Context& ctx, const WorkerPaths& paths) {
  const BootUnit unit = look_up_boot_unit(ctx, paths);
  // Without systemd or a unit name, enabled is still false, so nothing is run or printed.
  if (!unit.enabled) return;
  const RunSpec spec = systemd::disable(unit.unit);
  RunResult r = ctx.runner.run(spec);
  if (r.ok())
    ctx.console.line(kDisabled + unit.unit + " disabled");
  else
    ctx.console.line(kDisableFailed + unit.unit + ": " + run_failure_text(spec, r));
}

bool boot_worker(Context& ctx, const WorkerPaths& paths) {
  ctx.console.line(kBooting);
  // With an error code, exists() returns false on a failed lookup instead of throwing. An
  // unreadable path thus counts as absent, for the configuration file and the stop mark alike.
  std::error_code ec;
  if (!fs::exists(paths.config_file, ec)) throw exit_with(1, {kBootNotConfigured + paths.work_dir.string()});
  // Checked before the waits, so a stopped worker returns at once even when Docker is down.
  if (fs::exists(paths.work_dir / kStoppedMark, ec)) {
    ctx.console.line(kBootStopped);
    return false;
  }
  const SettingsMap settings = read_env_file(paths.config_file);
  auto cp = settings.find(kServerIpKey);
  // A missing key and an empty value are treated alike, and before the waits: no number of tries
  // would supply an address.
  if (cp == settings.end() || cp->second.empty()) throw exit_with(1, {kBootIncomplete});
  const std::string control_plane = cp->second;

  until_it_works(ctx, "Docker does not answer yet", [&](std::string& why) {
    // The 20 s limit turns a client that hangs into a failed try, so the loop can go on.
    RunSpec spec{.argv = docker::daemon_info(), .input = Input::Closed, .timeout = kDockerInfoLimit};
    RunResult r = ctx.runner.run(spec);
    const bool answered = docker::daemon_answered(r);
    if (!answered) why = docker::daemon_silence_text(spec, r);
    return answered;
  });
  ctx.console.line(kDockerUp);
  until_it_works(ctx,
                 "Control plane " + control_plane + ":" + std::to_string(kRedisPort) + " not reachable yet",
                 [&](std::string& why) {
                   TcpProbe probe = probe_control_plane(ctx, control_plane);
                   why = probe.description;
                   // Any other outcome of the probe is retried, with its description as the
                   // reason.
                   return probe.kind == TcpProbe::Kind::Connected;
                 });
  ctx.console.line(kControlPlaneUp);

  // Comes before the containers start because Compose reads its files when it is run.
  ensure_compose_override(paths.work_dir);
  ctx.console.line(kStartingContainers);
  until_it_works(ctx, "Containers did not start", [&](std::string& why) {
    // Repeating this is harmless to a partly started project: containers that already run are left
    // as they are. Compose's own messages go to the terminal, so the reason for a failed try can
    // be seen there.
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

  // An existing session is kept, so a second boot run does not add another manager.
  if (manager_session_runs(ctx)) {
    ctx.console.line(kSessionRuns);
  } else {
    ctx.console.line(kStartingManager);
    try {
      start_manager_session(ctx, paths);
    } catch (const Error& e) {
      // Unlike the waits above, a session that fails to start is not retried; boot ends with
      // status 1.
      throw exit_with(1, {kSessionFailed + std::string(e.what())});
    }
    ctx.console.line(kManagerStarted);
  }
  ctx.console.line(kBooted);
  return true;
}

}  // namespace fennrow
