#include "cli/fennrow_cli.h"

#include "configure/stages.h"
#include "operate/boot.h"
#include "operate/provision.h"
#include "operate/status.h"
#include "operate/stop.h"
#include "operate/supervise.h"
#include "operate/watch.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "worker/run_lock.h"

namespace fennrow {

namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Cannot find the program's own file: " + ec.message());
  return exe;
}

namespace {

fs::path current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) throw Error("Cannot determine the current directory: " + ec.message());
  return p;
}

WorkerPaths worker_paths() {
  fs::path work_dir = current_dir();
  fs::path config_file = work_dir / kSettingsFile;
  fs::path exe = executable_path();
  fs::path bundle = exe.parent_path();
  return {.work_dir = std::move(work_dir),
          .config_file = std::move(config_file),
          .bundle_dir = std::move(bundle),
          .executable = std::move(exe)};
}

}  // namespace

FennrowCLI::FennrowCLI(Context& ctx) : ctx_(ctx), paths_(worker_paths()), collector_(ctx) {}

// configure, provision and stop run one at a time in a worker directory.
// provision and stop lock only a configured one: in any other they print
// that it is not configured, and must not leave a lock file there.

std::optional<LockFile> FennrowCLI::hold_if_configured() {
  std::error_code ec;
  if (!fs::exists(paths_.config_file, ec)) return std::nullopt;
  return hold_worker_directory(ctx_, paths_);
}

void FennrowCLI::configure(const std::string& control_plane, const std::string& hw_token,
                           const std::string& accelerator_type) {
  const std::optional<LockFile> held = hold_worker_directory(ctx_, paths_);
  configure_worker(ctx_, paths_, collector_, control_plane, hw_token, accelerator_type);
}
void FennrowCLI::provision(const std::optional<std::string>& worker_ip) {
  const std::optional<LockFile> held = hold_if_configured();
  provision_worker(ctx_, paths_, worker_ip);
}
void FennrowCLI::status() { show_status(ctx_, paths_); }
void FennrowCLI::stop() {
  const std::optional<LockFile> held = hold_if_configured();
  stop_worker(ctx_, paths_);
}
void FennrowCLI::boot() {
  // The watch is the unit's main process: systemd names each run of a unit
  // (INVOCATION_ID); run by hand, boot brings the worker up and ends.
  const auto invocation = ctx_.env.get("INVOCATION_ID");
  const bool unit = invocation && !invocation->empty();
  try {
    if (!boot_worker(ctx_, paths_) || !unit) return;
  } catch (const ExitRequest&) {
    // The unit stopped (an upgrade restarts it) before its watch began: the
    // session provision started meanwhile ends with it, as under the watch,
    // so that the next start supervises with the binary installed now.
    if (unit && caught_interrupt() != 0) end_manager_session(ctx_);
    throw;
  }
  // The stop signals end the watch (and the session) in order.
  watch_manager(ctx_, paths_);
}
void FennrowCLI::supervise() { supervise_manager(ctx_, paths_); }
int FennrowCLI::status_json() { return show_status_json(ctx_, paths_); }
int FennrowCLI::check(const check::Options& options, bool json) {
  return check::show_check(ctx_, paths_, options, json);
}
void FennrowCLI::uninstall(const UninstallOptions& options) { uninstall_worker(ctx_, paths_, options); }
int FennrowCLI::report(const ReportOptions& options) { return write_report(ctx_, paths_, options); }

}  // namespace fennrow
