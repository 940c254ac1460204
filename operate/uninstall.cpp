// uninstall: takes the worker down and puts back the host files configure
// changed.
#include "operate/uninstall.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "docker/commands.h"
#include "operate/boot.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "tools/privileged.h"
#include "tools/systemd.h"
#include "tools/tmux.h"
#include "worker/host_record.h"
#include "worker/root_file.h"

namespace fennrow {

namespace {

namespace fs = std::filesystem;
namespace hr = host_record;

// Undoes the host changes one step at a time. A step looks at the host first, returns a Step
// saying what it did or why there was nothing to do, and the line is printed at once. A dry run
// takes the same looks and turns back just before the first change. Commands that must succeed go
// through checked, whose Error the step wrapper turns into a failed line, so later steps still run
// and the count of failures decides the exit status. Records of what configure wrote are deleted
// after the files they describe, so a run that failed in between can be repeated.
constexpr const char* kHeading = "🧹 Uninstalling Fennrow Worker...";
constexpr const char* kDryHeading = "🧹 Uninstalling Fennrow Worker (dry run: nothing is changed)...";

/// One step's outcome: its line, and whether it failed.
struct Step {
  std::string line;
  bool failed = false;
};

Step done(const std::string& text) { return {"✅ " + text, false}; }
Step note(const std::string& text) { return {"ℹ️  " + text, false}; }
Step would(const std::string& text) { return {"🔎 Would " + text, false}; }
// The warning sign is for the reader only: a file left alone because someone changed it is not a
// failure, and the exit status stays 0.
Step kept(const std::string& text) { return {"⚠️  " + text, false}; }

class Uninstall {
 public:
  Uninstall(Context& ctx, const WorkerPaths& paths, const UninstallOptions& options)
      : ctx_(ctx), paths_(paths), dry_(options.dry_run), options_(options) {}

  // The order matters. The boot unit's watch starts the tmux session again when its supervisor is
  // gone, so the unit has to stop before the session is ended. The worker directory goes last
  // because taking the containers down needs the compose file in it.
  void run() {
    say(dry_ ? kDryHeading : kHeading);
    step("Boot unit", [&] { return boot_unit(); });
    step("Containers and network", [&] { return containers(); });
    step(std::string("tmux session ") + tmux::kSession, [&] { return session(); });
    step(hr::kDaemonJson, [&] { return daemon_json(); });
    step("Docker apt source and keyring", [&] { return docker_apt(); });
    say(note("Docker itself stays installed: other software may use it").line);
    step("Worker directory", [&] { return worker_dir(); });
    // Thrown only after the last step, so one failure never hides the outcome of the others. One
    // failure reads "1 failed step", two read "2 failed steps".
    if (failures_ > 0)
      throw exit_with(1, {"❌ Uninstall finished with " + std::to_string(failures_) + " failed step" +
                          (failures_ == 1 ? "" : "s")});
    say(dry_ ? "✅ Dry run finished: nothing was changed" : "✅ Uninstall finished");
  }

 private:
  void say(const std::string& line) { ctx_.console.line(line); }

  // A body can fail in two ways, by returning a Step marked failed or by throwing; both end up as
  // one printed line and one count.
  template <typename F>
  void step(const std::string& name, F body) {
    Step s;
    try {
      s = body();
    } catch (const std::exception& e) {
      // A failed step. An interrupt is an ExitRequest, not caught here: it
      // ends the run before any later step or question.
      s = {"❌ " + name + ": " + e.what(), true};
    }
    failures_ += s.failed;
    say(s.line);
  }

  /// A run that must succeed; throws Error with the run-failure text.
  RunResult checked(const RunSpec& spec) {
    RunResult r = ctx_.runner.run(spec);
    if (!r.ok()) {
      std::string text = run_failure_text(spec, r);
      const std::string err(trim(r.err));
      // Only the first line of the error output is added: "denied\nusage" gives ": denied".
      // Without a newline, find returns npos and substr takes the whole text.
      if (r.started && !err.empty()) text += ": " + err.substr(0, err.find('\n'));
      throw Error(text);
    }
    return r;
  }

  Step boot_unit() {
    if (!systemd::runs(ctx_.sysfiles)) return done("Boot unit: systemd does not run here, nothing to do");
    const std::string unit = boot_unit_name(ctx_, paths_);
    RunResult load = ctx_.runner.run(systemd::load_state(unit));
    // Only a clear "not-found" skips the unit. When the query itself fails, the step goes on to
    // disable the unit, and a failure there is reported.
    if (load.ok() && trim(load.out) == "not-found")
      return done("Boot unit " + unit + ": not installed, nothing to do");
    if (dry_) return would("disable and stop the boot unit " + unit);
    checked(systemd::disable_now(unit));
    return done("Boot unit " + unit + ": disabled and stopped");
  }

  Step containers() {
    std::error_code ec;
    if (!fs::exists(paths_.work_dir / kComposeFile, ec))
      return done("Containers and network: no docker-compose.yaml here, nothing to do");
    if (dry_) return would("take the containers and network down (docker compose down -v --remove-orphans)");
    const RunSpec down{.argv = docker::compose_down_all(), .cwd = paths_.work_dir.string()};
    RunResult r = ctx_.runner.run(down);
    // Run directly rather than through checked, which would throw here too: a missing docker
    // program means nothing to take down, while a docker that ran and failed is a failed step.
    if (!r.started && r.start_errno == ENOENT)
      return done("Containers and network: Docker is not installed, nothing to do");
    if (!r.ok()) {
      std::string err(trim(r.err));
      return {"❌ Containers and network: " + run_failure_text(down, r) +
                  (err.empty() ? "" : ": " + err.substr(0, err.find('\n'))),
              true};
    }
    return done("Containers and network: taken down");
  }

  Step session() {
    const std::string name = std::string("tmux session ") + tmux::kSession;
    RunResult has = ctx_.runner.run(tmux::has_session());
    if (!has.started && has.start_errno == ENOENT)
      return done(name + ": tmux is not installed, nothing to do");
    if (!has.ok()) return done(name + ": not running, nothing to do");
    if (dry_) return would("end the " + name + " and the K3s manager in it");
    checked(tmux::kill_session());
    return done(name + ": ended");
  }

  // Both records go together, since the comparison in daemon_json needs the pair.
  void remove_daemon_records() { checked(privileged::remove({hr::kDaemonBefore, hr::kDaemonWritten})); }

  // Compares the file now with two records. Say it held A before configure and the tool last wrote
  // B: if it holds A, only the records are dropped; if B, A is put back; if anything else, the
  // file and both records stay.
  Step daemon_json() {
    const std::string file = hr::kDaemonJson;
    std::optional<std::string> record = read_root_file(ctx_, hr::kDaemonBefore);
    if (!record) return done(file + ": this tool kept no earlier version, left as it is");
    std::optional<hr::DaemonBefore> before = hr::decode(*record);
    if (!before)
      return {"❌ " + file + ": the kept earlier version " + hr::kDaemonBefore + " is not readable", true};
    // No value stands for "the file did not exist", so it equals a missing file now but differs
    // from one that existed and was empty.
    const std::optional<std::string> original =
        before->existed ? std::optional<std::string>(before->bytes) : std::nullopt;
    const std::optional<std::string> current = read_root_file(ctx_, file);
    if (current == original) {
      if (dry_)
        return would("leave " + file + " as it is (already as before configure) and drop the kept copy");
      remove_daemon_records();
      return done(file + ": already as before configure");
    }
    const std::optional<std::string> written = read_root_file(ctx_, hr::kDaemonWritten);
    // A missing record of the last write matches no existing file, so such a file is kept rather
    // than overwritten.
    if (current != written)
      return kept(file +
                  " was changed after this tool last wrote it: kept as it is (the version from before "
                  "configure is in " +
                  hr::kDaemonBefore + ")");
    const std::string change = original ? "put back the bytes it had before configure"
                                        : "remove it (it did not exist before configure)";
    if (dry_) return would(change + " for " + file + ", then restart Docker");
    if (original)
      replace_root_file(ctx_, file, *original, hr::kDaemonJsonMode);
    else
      checked(privileged::remove({file}));
    // Comes after the file is back in place: if putting it back throws, the records survive and
    // the next run can try again.
    remove_daemon_records();
    const RunSpec restart{.argv = docker::restart_daemon()};
    RunResult r = ctx_.runner.run(restart);
    const std::string what =
        original ? ": put back as it was before configure" : ": removed, as before configure";
    if (!r.ok())
      return {"❌ " + file + what + ", but Docker did not restart: " + run_failure_text(restart, r), true};
    return done(file + what + "; Docker restarted");
  }

  Step docker_apt() {
    const std::string name = "Docker apt source and keyring";
    // Only the presence of this record counts, not its content: it marks the source and keyring as
    // the tool's own.
    if (!read_root_file(ctx_, hr::kDockerApt))
      return done(name + ": not written by this tool, left as they are");
    if (dry_) return would(std::string("remove ") + hr::kDockerAptSource + " and " + hr::kDockerKeyring);
    checked(privileged::remove({hr::kDockerAptSource, hr::kDockerKeyring}));
    // The marker goes in a second command, after the files. If removing them fails, it is still
    // there and the next run tries again.
    checked(privileged::remove({hr::kDockerApt}));
    return done(name + ": removed (" + hr::kDockerAptSource + ", " + hr::kDockerKeyring + ")");
  }

  Step worker_dir() {
    const std::string dir = paths_.work_dir.string();
    if (!options_.purge)
      return note("Worker directory " + dir +
                  " kept: .env and docker-compose.yaml in it still hold the hardware "
                  "token (--purge removes it)");
    if (dry_) return would("remove the worker directory " + dir + " and everything in it");
    if (!options_.yes) {
      ctx_.console.write("Remove the worker directory " + dir + " and everything in it? [y/N] ");
      // No answer at all counts as an empty one, and so as a no.
      std::optional<std::string> answer = ctx_.console.read_line();
      const std::string a(trim(answer.value_or("")));
      if (!ctx_.console.input_is_terminal()) say("");  // the answer was not echoed
      // The list is exact after trimming: " yes " confirms, "yEs" does not, and whatever is not
      // listed keeps the directory.
      if (a != "y" && a != "Y" && a != "yes" && a != "YES" && a != "Yes")
        return note("Worker directory " + dir + " kept: not confirmed");
    }
    std::error_code ec;
    // The error code form reports failure without throwing; part of the directory may already be
    // gone by then.
    fs::remove_all(paths_.work_dir, ec);
    if (ec) return {"❌ Worker directory " + dir + ": cannot remove it: " + ec.message(), true};
    return done("Worker directory " + dir + ": removed");
  }

  Context& ctx_;
  const WorkerPaths& paths_;
  bool dry_;
  UninstallOptions options_;
  int failures_ = 0;
};

}  // namespace

void uninstall_worker(Context& ctx, const WorkerPaths& paths, const UninstallOptions& options) {
  Uninstall(ctx, paths, options).run();
}

}  // namespace fennrow
