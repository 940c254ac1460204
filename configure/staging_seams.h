#pragma once

// The configure sequence and the staging with their stages passed in, so
// tests can run the sequence with stand-in stages. configure_worker and
// create_worker_files call these with the real stages.

#include <filesystem>
#include <functional>
#include <string>

#include "configure/stages.h"

namespace fennrow {

/// The stages of `configure`, in the order of their calls.
struct ConfigureStages {
  std::function<void(Context&)> setup_ulimits;
  std::function<bool(Context&)> check_docker_installed;
  /// configure ends after it, whether it returns or throws.
  std::function<void(Context&)> install_docker;
  std::function<std::string(Context&)> get_real_ip_address;
  std::function<AcceleratorFigures(Context&, const std::filesystem::path& work_dir, SystemInfoCollector&,
                                   const std::string& hw_token)>
      collect_and_save_system_info;
  std::function<void(Context&, const WorkerPaths&, const std::string& control_plane,
                     const std::string& worker_ip, const std::string& hw_token, long long gpu_count,
                     const std::optional<double>& gpu_size)>
      create_env_file;
  std::function<void(Context&, const WorkerPaths&)> setup_docker_config;
  std::function<void(Context&, const WorkerPaths&)> login_to_docker;
  std::function<void(Context&, const WorkerPaths&, const TemplateSettings&)> create_worker_files;
};

/// The stages as built into the program.
ConfigureStages real_configure_stages();

/// The `configure` run over the given stages.
void run_configure(Context& ctx, const WorkerPaths& paths, SystemInfoCollector& collector,
                   const std::string& control_plane, const std::string& hw_token,
                   const std::string& accelerator_type, const ConfigureStages& stages);

/// The prompt library step of the staging (download_prompt_library).
using PromptLibraryStep = std::function<void(Context&, const std::filesystem::path& target_dir)>;

/// The staging with the given prompt library step.
void stage_worker_files(Context& ctx, const WorkerPaths& paths, const TemplateSettings& config,
                        const PromptLibraryStep& fetch_prompt_library);

}  // namespace fennrow
