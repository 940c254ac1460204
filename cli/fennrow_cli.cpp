#include "cli/fennrow_cli.h"

#include "operate/provision.h"
#include "operate/status.h"
#include "operate/status_json.h"
#include "platform/errors.h"
#include "worker/settings.h"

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
}  // namespace

FennrowCLI::FennrowCLI(Context& ctx) : FennrowCLI(ctx, current_dir(), executable_dir()) {}

FennrowCLI::FennrowCLI(Context& ctx, fs::path wd, fs::path bundle_dir)
    : work_dir(std::move(wd)),
      config_file(work_dir / ".env"),
      system_collector(ctx),
      ctx_(ctx),
      paths_{work_dir, config_file, std::move(bundle_dir)} {}

void FennrowCLI::extract_worker_files() { fennrow::extract_worker_files(ctx_, paths_); }
std::string FennrowCLI::get_real_ip_address() { return fennrow::get_real_ip_address(ctx_); }
bool FennrowCLI::check_docker_installed() { return fennrow::check_docker_installed(ctx_); }
void FennrowCLI::install_docker() { fennrow::install_docker(ctx_); }
void FennrowCLI::login_to_docker() { fennrow::login_to_docker(ctx_, paths_); }
void FennrowCLI::setup_docker_config() { fennrow::setup_docker_config(ctx_, paths_); }
AcceleratorFigures FennrowCLI::collect_and_save_system_info(const std::string& /*control_plane*/,
                                                            const std::string& hw_token) {
  return fennrow::collect_and_save_system_info(ctx_, paths_.work_dir, system_collector, hw_token);
}
void FennrowCLI::create_env_file(const std::string& control_plane, const std::string& worker_ip,
                                 const std::string& hw_token, long long gpu_count,
                                 const std::optional<double>& gpu_size) {
  fennrow::create_env_file(ctx_, paths_, control_plane, worker_ip, hw_token, gpu_count, gpu_size);
}
void FennrowCLI::download_prompt_library(const fs::path& target_dir) {
  fennrow::download_prompt_library(ctx_, target_dir);
}
void FennrowCLI::create_worker_files(const TemplateSettings& config) {
  fennrow::create_worker_files(ctx_, paths_, config);
}
std::optional<long long> FennrowCLI::_get_docker_nofile() { return fennrow::get_docker_nofile(ctx_); }
void FennrowCLI::setup_ulimits() { fennrow::setup_ulimits(ctx_); }
void FennrowCLI::configure(const std::string& control_plane, const std::string& hw_token,
                           const std::string& accelerator_type) {
  configure_worker(ctx_, paths_, system_collector, control_plane, hw_token, accelerator_type);
}
void FennrowCLI::provision(const std::optional<std::string>& worker_ip) {
  provision_worker(ctx_, paths_, worker_ip);
}
void FennrowCLI::status() { show_status(ctx_, paths_); }
void FennrowCLI::stop() { stop_worker(ctx_, paths_); }
void FennrowCLI::status_json() { show_status_json(ctx_, paths_); }
void FennrowCLI::check(const check::Options& options, bool json) {
  check::show_check(ctx_, paths_, options, json);
}

}  // namespace fennrow
