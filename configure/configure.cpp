// The `configure` run: its stages in their fixed order, the values passed
// between them, the template settings and the closing summary.

#include "configure/stages.h"
#include "configure/staging_seams.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "survey/figures.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

std::string path_text(const std::filesystem::path& dir) {
  return std::string(trim_trailing_slashes(dir.string(), 1));
}

}  // namespace

ConfigureStages real_configure_stages() {
  ConfigureStages s;
  s.setup_ulimits = setup_ulimits;
  s.check_docker_installed = check_docker_installed;
  s.install_docker = install_docker;
  s.get_real_ip_address = get_real_ip_address;
  s.collect_and_save_system_info = collect_and_save_system_info;
  s.create_env_file = [](Context& ctx, const WorkerPaths& paths, const std::string& control_plane,
                         const std::string& worker_ip, const std::string& hw_token, long long gpu_count,
                         const std::optional<double>& gpu_size) {
    create_env_file(ctx, paths, control_plane, worker_ip, hw_token, gpu_count, gpu_size);
  };
  s.setup_docker_config = setup_docker_config;
  s.login_to_docker = login_to_docker;
  s.create_worker_files = create_worker_files;
  return s;
}

void run_configure(Context& ctx, const WorkerPaths& paths, SystemInfoCollector& collector,
                   const std::string& control_plane, const std::string& hw_token,
                   const std::string& accelerator_type, const ConfigureStages& stages) {
  // The worker directory's path is written into .env and the compose file as
  // it is; one that would change their meaning is refused before anything
  // is done.
  const std::string worker_home = path_text(paths.work_dir);
  if (auto why = unwritable_value_reason(worker_home, true))
    throw Error("The worker directory " + quote_for_message(worker_home) +
                " cannot be written into .env and docker-compose.yaml unchanged: " + *why);

  Console& out = ctx.console;
  out.line("🔧 Configuring Fennrow Worker...");
  out.line(rule(50));

  stages.setup_ulimits(ctx);

  if (!stages.check_docker_installed(ctx)) {
    // The new docker group membership takes effect only at the next login,
    // so the run ends here; going on would stage a worker that cannot start.
    stages.install_docker(ctx);
    return;
  }

  std::string worker_ip;
  try {
    worker_ip = stages.get_real_ip_address(ctx);
  } catch (const Error& e) {
    throw exit_with(1, {kIpDetectionFailed + std::string(e.what())});
  }
  out.line("📍 Detected worker IP: " + worker_ip);

  const AcceleratorFigures figures =
      stages.collect_and_save_system_info(ctx, paths.work_dir, collector, hw_token);

  stages.create_env_file(ctx, paths, control_plane, worker_ip, hw_token, figures.gpu_count, figures.gpu_size);

  // The copy is taken before this run's login; a successful login copies the
  // client configuration again, so the worker container sees its credentials.
  stages.setup_docker_config(ctx, paths);
  stages.login_to_docker(ctx, paths);

  stages.create_worker_files(
      ctx, paths,
      make_template_settings(control_plane, worker_ip, hw_token, accelerator_type, figures, paths.work_dir));

  // The summary never shows the hardware token.
  out.line(rule(50));
  out.line("✅ Configuration completed successfully!");
  out.line("   Control Plane: " + control_plane);
  out.line("   Worker IP: " + worker_ip);
  out.line("   Accelerator: " + accelerator_type);
  out.line("   GPU Count: " + std::to_string(figures.gpu_count));
  out.line("   GPU Memory: " + gpu_size_console_text(figures.gpu_size) + " GB");
  out.line("");
  out.line("🚀 Ready to provision! Run: ./fennrow_cli provision");
}

void configure_worker(Context& ctx, const WorkerPaths& paths, SystemInfoCollector& collector,
                      const std::string& control_plane, const std::string& hw_token,
                      const std::string& accelerator_type) {
  run_configure(ctx, paths, collector, control_plane, hw_token, accelerator_type, real_configure_stages());
}

}  // namespace fennrow
