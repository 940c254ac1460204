#include "cli/fennrow_cli.h"

#include "check/status_json.h"
#include "configure/stages.h"
#include "operate/provision.h"
#include "operate/status.h"
#include "platform/errors.h"

namespace fennrow {

namespace fs = std::filesystem;

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("Cannot find the program's own file: " + ec.message());
  return exe.parent_path();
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
  fs::path config_file = work_dir / ".env";
  return {
      .work_dir = std::move(work_dir), .config_file = std::move(config_file), .bundle_dir = executable_dir()};
}

}  // namespace

FennrowCLI::FennrowCLI(Context& ctx) : ctx_(ctx), paths_(worker_paths()), collector_(ctx) {}

void FennrowCLI::configure(const std::string& control_plane, const std::string& hw_token,
                           const std::string& accelerator_type) {
  configure_worker(ctx_, paths_, collector_, control_plane, hw_token, accelerator_type);
}
void FennrowCLI::provision(const std::optional<std::string>& worker_ip) {
  provision_worker(ctx_, paths_, worker_ip);
}
void FennrowCLI::status() { show_status(ctx_, paths_); }
void FennrowCLI::stop() { stop_worker(ctx_, paths_); }
int FennrowCLI::status_json() { return show_status_json(ctx_, paths_); }
int FennrowCLI::check(const check::Options& options, bool json) {
  return check::show_check(ctx_, paths_, options, json);
}

}  // namespace fennrow
