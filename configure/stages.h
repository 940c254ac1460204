#pragma once

// The stages of `configure`, each the operation of its own file. A stage that
// ends the run throws an ExitRequest with the lines to print; other failures
// are thrown as plain Error.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "survey/figures.h"
#include "survey/system_info_collector.h"
#include "worker/compose_file.h"
#include "worker/paths.h"
#include "worker/public_address.h"
#include "worker/settings.h"

namespace fennrow {

/// Asks for the open-files limit, applies it to this process, writes Docker's
/// daemon defaults and restarts Docker, and reports the container limit.
void setup_ulimits(Context& ctx);
/// Hard open-files limit inside a fresh container, or nothing.
std::optional<long long> get_docker_nofile(Context& ctx);

/// Whether `docker --version` runs and exits 0.
bool check_docker_installed(Context& ctx);
/// Installs Docker from Docker's apt repository. The run ends after it
/// either way: the operator logs in again before Docker can be used.
void install_docker(Context& ctx);

/// Writes the settings file (mode 0600, replaced atomically), then creates the
/// unified model cache directory, printing the progress lines. Throws Error
/// when the file cannot be written.
void create_env_file(Context& ctx, const WorkerPaths& paths, const std::string& control_plane,
                     const std::string& worker_ip, const std::string& hw_token, long long gpu_count,
                     const std::optional<double>& gpu_size,
                     const std::string& cache_dir = kUnifiedModelCache);

/// Copies ~/.docker/config.json to configs/.docker/config.json.
void setup_docker_config(Context& ctx, const WorkerPaths& paths);
/// Fetches registry credentials from the backend and runs `docker login`;
/// after a successful login copies the client configuration again.
void login_to_docker(Context& ctx, const WorkerPaths& paths);

/// Stages the worker files, the prompt library and the compose file.
void create_worker_files(Context& ctx, const WorkerPaths& paths, const TemplateSettings& config);
/// Copies the worker's container sources out of the bundle directory.
void extract_worker_files(Context& ctx, const WorkerPaths& paths);

/// The whole `configure` run.
void configure_worker(Context& ctx, const WorkerPaths& paths, SystemInfoCollector& collector,
                      const std::string& control_plane, const std::string& hw_token,
                      const std::string& accelerator_type);

}  // namespace fennrow
