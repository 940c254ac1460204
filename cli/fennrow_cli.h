#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "check/check.h"
#include "configure/stages.h"
#include "platform/context.h"
#include "survey/figures.h"
#include "survey/system_info_collector.h"
#include "worker/paths.h"

namespace fennrow {

/// The worker manager: fixes the worker's locations once and carries every
/// operation of the tool. Each operation is implemented by its subsystem.
class FennrowCLI {
 public:
  /// work_dir is the process's current directory; the bundle directory is
  /// the directory of the running executable.
  explicit FennrowCLI(Context& ctx);
  /// For tests: explicit locations.
  FennrowCLI(Context& ctx, std::filesystem::path work_dir, std::filesystem::path bundle_dir);

  const std::filesystem::path work_dir;
  const std::filesystem::path config_file;
  SystemInfoCollector system_collector;

  std::filesystem::path get_bundle_dir() const { return paths_.bundle_dir; }
  void extract_worker_files();
  std::string get_real_ip_address();
  bool check_docker_installed();
  [[noreturn]] void install_docker();
  void login_to_docker();
  void setup_docker_config();
  AcceleratorFigures collect_and_save_system_info(const std::string& control_plane, const std::string& hw_token);
  void create_env_file(const std::string& control_plane, const std::string& worker_ip,
                       const std::string& hw_token, long long gpu_count, const std::optional<double>& gpu_size);
  void download_prompt_library(const std::filesystem::path& target_dir);
  void create_worker_files(const TemplateSettings& config);
  std::optional<long long> _get_docker_nofile();
  void setup_ulimits();
  void configure(const std::string& control_plane, const std::string& hw_token, const std::string& accelerator_type);
  void provision(const std::optional<std::string>& worker_ip = std::nullopt);
  void status();
  void stop();
  /// status --json: one JSON object; status 1 when not configured or a part is down.
  void status_json();
  /// The preflight check; status 1 when a check failed.
  void check(const check::Options& options, bool json);

 private:
  Context& ctx_;
  WorkerPaths paths_;
};

/// The directory that holds the running executable (symbolic links resolved).
std::filesystem::path executable_dir();

}  // namespace fennrow
