// The host side of a worker: the virtual environment .venv, the clock sync,
// the hardware survey script and the K3s manager in its tmux session.
#include "operate/k3s.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "operate/clock_sync.h"
#include "operate/provision.h"
#include "operate/python_packages.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tools/tmux.h"
#include "worker/services.h"

namespace fennrow {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingUp = "🚀 Setting up K3s Manager environment...";
constexpr const char* kVenvMissing = "📦 python3-venv is not installed. Attempting to install...";
constexpr const char* kVenvInstalled = "✅ python3-venv is installed";
constexpr const char* kNtpInstalling = "🕐 Installing ntpdate and syncing time...";
constexpr const char* kNtpInstalled = "✅ ntpdate is installed";
constexpr const char* kClockNotSynced = "⚠️  Warning: Could not sync the clock: ";
constexpr const char* kRemovingBrokenVenv = "🧹 Removing broken virtual environment...";
constexpr const char* kReplacingVenv =
    "🧹 Removing the virtual environment that cannot see the system's Python packages...";
constexpr const char* kCreatingVenv = "📦 Creating Python virtual environment...";
constexpr const char* kInstallingPackages = "📦 Installing dependencies: psutil docker uvicorn fastapi...";
constexpr const char* kRunningSut = "🔍 Running system info collection (sut.py)...";
constexpr const char* kSutDone = "✅ System info collected";
constexpr const char* kCheckedRunWarning = "⚠️  Warning: Could not start K3s Manager: ";
constexpr const char* kOtherWarning = "⚠️  Warning: Error starting K3s Manager: ";

/// Printed, one console line each, when python3-venv cannot be installed.
const std::vector<std::string> kVenvErrorBlock = {
    "",
    rule(60),
    "ERROR: Failed to install python3-venv automatically.",
    "",
    "Please install it manually by running:",
    "  sudo apt update && sudo apt install python3-venv",
    "",
    "Then re-run fennrow_cli provision",
    rule(60),
};

// Runs the host-side steps for one worker and stops at the first that throws. It keeps references
// to the context and paths, so both must outlive it.
class Bootstrap {
 public:
  Bootstrap(Context& ctx, const WorkerPaths& paths, const std::string& control_plane)
      : ctx_(ctx), paths_(paths), dir_(paths.work_dir), control_plane_(control_plane) {}

  // The order matters: the venv module must work before prepare_venv uses it, and the survey
  // script needs the interpreter that prepare_venv leaves in .venv. The closing line is printed
  // only when no step threw.
  void run() {
    prove_venv_module();
    sync_clock();
    prepare_venv();
    run_survey_script();
    start_session();
    say(kManagerStarted);
  }

  /// Whether the run stopped at a checked run that did not exit 0.
  bool checked_run_failed() const { return checked_run_failed_; }

 private:
  void say(const std::string& text) { ctx_.console.line(text); }

  /// Runs in the worker directory (or `cwd`), the operator's terminal as
  /// standard input; a program that cannot start is an Error.
  RunResult start(RunSpec spec, Output output, const fs::path& cwd = {}) {
    spec.input = Input::Inherit;
    spec.out = spec.err = output;
    spec.cwd = (cwd.empty() ? dir_ : cwd).string();
    RunResult r = ctx_.runner.run(spec);
    if (!r.started) throw Error(r.start_error);
    // Kept with its directory and streams filled in, so that run_failure_text describes the run as
    // it was really made and not the bare spec the caller passed.
    last_ = std::move(spec);
    return r;
  }

  /// A run whose output goes to the terminal and whose status must be 0;
  /// `tmux new-session` is tried again as retry_new_session says.
  void checked(const RunSpec& spec, const fs::path& cwd = {}, bool new_session = false) {
    auto once = [&] { return start(spec, Output::Terminal, cwd); };
    const RunResult r = new_session ? retry_new_session(ctx_.clock, once) : once();
    if (r.ok()) return;
    // Set before the throw because start_k3s_manager picks its warning by it. A program that
    // cannot start throws from start instead and leaves the flag false.
    checked_run_failed_ = true;
    throw Error(run_failure_text(last_, r));
  }

  // Tests the module by really making an environment, which stays behind as .test-venv;
  // prove_venv_module has to remove it.
  bool venv_probe() { return start({.argv = {"python3", "-m", "venv", ".test-venv"}}, Output::Discard).ok(); }

  void remove_if_present(const fs::path& p) {
    std::error_code ec;
    // Looks at the path itself without following a link, so a dangling link counts as present and
    // is removed, while the target of a link is left alone.
    fs::file_status st = fs::symlink_status(p, ec);
    // A missing path may set ec as well; that is the normal case of nothing to remove, so only
    // other errors throw.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw Error("Cannot inspect " + p.string() + ": " + ec.message());
    if (!fs::exists(st)) return;
    fs::remove_all(p, ec);
    if (ec) throw Error("Cannot remove " + p.string() + ": " + ec.message());
  }

  void prove_venv_module() {
    say(kSettingUp);
    const fs::path test_venv = dir_ / ".test-venv";
    // A directory left by an interrupted run is cleared first, so that the probe starts from
    // nothing.
    remove_if_present(test_venv);
    if (!venv_probe()) {
      say(kVenvMissing);
      // The statuses of both apt runs are ignored: the second probe alone decides whether
      // provisioning can go on.
      start({.argv = {"sudo", "apt", "update", "-y"}}, Output::Capture);
      start({.argv = {"sudo", "apt", "install", "python3-venv", "-y"}}, Output::Capture);
      if (!venv_probe()) {
        remove_if_present(test_venv);
        throw exit_with(1, kVenvErrorBlock);
      }
    }
    say(kVenvInstalled);
    remove_if_present(test_venv);
  }

  void sync_clock() {
    say(kNtpInstalling);
    // The status of this install is not looked at, and a sync that ends with a failure only warns.
    // A program that cannot start still throws from start and stops the remaining steps.
    start({.argv = {"sudo", "apt", "install", "ntpdate", "-y"}}, Output::Capture);
    RunResult sync =
        start({.argv = ntp::sync(service_setting(ctx_.env, "FENNROW_NTP_SERVER"))}, Output::Capture);
    say(kNtpInstalled);
    // The clock stays as it was; benchmark timings may be off, the rest works.
    if (!sync.ok()) say(kClockNotSynced + run_failure_text(last_, sync));
  }

  /// .venv sees the distribution's packages (--system-site-packages); one
  /// made without (by an earlier version, with packages from an index) is
  /// made again.
  void prepare_venv() {
    const fs::path venv = dir_ / kVenvDir;
    std::error_code ec;
    // The presence of pip separates a finished environment from a broken one. With pip, .venv is
    // kept if its pyvenv.cfg lets it see the system's packages and removed if not; without pip,
    // whatever stands at .venv is removed.
    if (fs::exists(paths_.venv_program("pip"), ec)) {
      std::string cfg;
      // A pyvenv.cfg that cannot be read leaves cfg empty, and the empty text is then judged like
      // any other.
      try {
        cfg = read_file(venv / "pyvenv.cfg");
      } catch (const Error&) {
      }
      if (!venv_sees_system_packages(cfg)) {
        say(kReplacingVenv);
        remove_if_present(venv);
      }
    } else if (fs::exists(fs::symlink_status(venv, ec))) {
      // The test before this uses symlink_status, so a dangling .venv link is caught too; plain
      // exists would follow it and report nothing there.
      say(kRemovingBrokenVenv);
      remove_if_present(venv);
    }
    // Asked again because either branch above may have removed .venv. An environment that was kept
    // skips the creation.
    if (!fs::exists(paths_.venv_program("pip"), ec)) {
      say(kCreatingVenv);
      checked({.argv = {"python3", "-m", "venv", "--system-site-packages", venv.string()}});
    }
    say(kInstallingPackages);
    check_python_packages();
  }

  /// Each module must import, with the environment's interpreter from the
  /// worker directory as the manager runs, from the distribution's
  /// packages. The packages of modules that do not import are installed
  /// with apt once; a module that still fails ends provision.
  void check_python_packages() {
    std::vector<ModuleCheck> checks = module_checks();
    // When no package is missing, apt is not run at all and the first checks stand.
    if (const auto missing = packages_to_install(checks); !missing.empty()) {
      start({.argv = {"sudo", "apt", "update", "-y"}}, Output::Capture);
      std::vector<std::string> install = {"sudo", "apt", "install", "-y"};
      install.insert(install.end(), missing.begin(), missing.end());
      start({.argv = install}, Output::Capture);
      // The imports are tried again after the install, so they decide the outcome and not apt's
      // exit statuses.
      checks = module_checks();
    }
    if (const auto problems = module_problems(checks); !problems.empty())
      throw exit_with(1, python_packages_error_block(problems));
  }

  std::vector<ModuleCheck> module_checks() {
    std::vector<std::string> argv = {paths_.venv_program("python").string(), "-c", kModuleCheckScript};
    // Arguments after the -c script reach it in sys.argv, so the module names are passed as data
    // and not pasted into the script's text.
    for (const PythonModule& m : kPythonModules) argv.push_back(m.module);
    const RunResult r = start({.argv = argv}, Output::Capture);
    if (!r.ok()) {
      // The interpreter itself failed, so its output is not used. The entries that empty output
      // yields all get the same reason; signal 9, for example, gives "the environment's python was
      // killed by signal 9".
      std::vector<ModuleCheck> failed = read_module_checks("");
      const std::string end = r.signal ? "was killed by signal " + std::to_string(r.signal)
                                       : "ended with status " + std::to_string(r.exit_status);
      for (ModuleCheck& c : failed) c.detail = "the environment's python " + end;
      return failed;
    }
    return read_module_checks(r.out);
  }

  void run_survey_script() {
    const fs::path worker_src = dir_ / kWorkerSourceDir;
    const fs::path sut = worker_src / kSurveyScript;
    std::error_code ec;
    // A worker without the script skips the survey silently, and so does one where the path cannot
    // be examined, since exists then returns false.
    if (!fs::exists(sut, ec)) return;
    say(kRunningSut);
    // Runs from the script's own directory instead of the worker directory. A non-zero exit
    // throws, so the manager session is then not started.
    checked({.argv = {paths_.venv_program("python").string(), sut.string(), "--server-ip", control_plane_}},
            worker_src);
    say(kSutDone);
  }

  void start_session() {
    // The status is ignored because tmux reports a failure when there is no such session to kill,
    // as on a first provision.
    start(tmux::kill_session(), Output::Capture);
    say(kStartingManager);
    const auto runs = session_start_runs(paths_);
    // Only run 0, the tmux new-session, is retried. A repeated send-keys could type its text into
    // the session twice.
    for (size_t i = 0; i < runs.size(); ++i) checked(runs[i], {}, i == 0);
  }

  Context& ctx_;
  const WorkerPaths& paths_;
  fs::path dir_;
  std::string control_plane_;
  RunSpec last_;
  bool checked_run_failed_ = false;
};

}  // namespace

// The three texts share one shell and their order counts: the activation path is relative, so it
// resolves only after the cd. The two full paths are quoted because they may contain spaces.
std::vector<std::string> session_commands(const WorkerPaths& paths) {
  return {"cd " + posix_shell_quote(paths.work_dir.string()),
          std::string("source ") + kVenvDir + "/bin/activate",
          posix_shell_quote(paths.program().string()) + " supervise"};
}

std::vector<RunSpec> session_start_runs(const WorkerPaths& paths) {
  // new-session must stay first, as both callers retry the first run only.
  std::vector<RunSpec> runs = {tmux::new_session()};
  for (const std::string& text : session_commands(paths)) runs.push_back(tmux::send_keys(text));
  return runs;
}

// Unlike Bootstrap::start_session, this kills no earlier session and prints nothing; the caller
// learns of a failure only from the Error.
void start_manager_session(Context& ctx, const WorkerPaths& paths) {
  bool first = true;
  for (RunSpec& spec : session_start_runs(paths)) {
    spec.input = Input::Closed;
    spec.cwd = paths.work_dir.string();
    // Captures spec by reference after its input and directory are set, so each retry repeats the
    // same run.
    auto once = [&] { return ctx.runner.run(spec); };
    RunResult r = first ? retry_new_session(ctx.clock, once) : once();
    if (!r.ok()) throw Error(run_failure_text(spec, r));
    first = false;
  }
}

bool manager_session_runs(Context& ctx) {
  RunSpec has = tmux::has_session();
  has.input = Input::Closed;
  // tmux has-session exits non-zero both when the session is absent and when no server runs, so
  // either case reads as false.
  return ctx.runner.run(has).ok();
}

// Turns the exceptions caught here into one warning line and false, which provision_worker answers
// by ending without its success summary.
bool start_k3s_manager(Context& ctx, const WorkerPaths& paths, const std::string& control_plane) {
  Bootstrap bootstrap(ctx, paths, control_plane);
  try {
    bootstrap.run();
    return true;
  } catch (const Error& e) {
    // A checked run that exits with 3, say, gets the first prefix; an Error from elsewhere, such
    // as a directory that cannot be removed, gets the second.
    ctx.console.line((bootstrap.checked_run_failed() ? kCheckedRunWarning : kOtherWarning) +
                     std::string(e.what()));
  } catch (const std::exception& e) {
    ctx.console.line(kOtherWarning + std::string(e.what()));
  }
  return false;
}

}  // namespace fennrow
