// The configure step that writes the settings file and creates the model
// cache directory.

#include <system_error>

#include "configure/stages.h"
#include "platform/files.h"
#include "platform/text.h"
#include "worker/settings.h"

namespace fennrow {

// The settings file is written before the cache directory is made, and trouble with the directory
// only prints a warning, so the run still ends with its success line.
void create_env_file(Context& ctx, const WorkerPaths& paths, const std::string& control_plane,
                     const std::string& worker_ip, const std::string& hw_token, long long gpu_count,
                     const std::optional<double>& gpu_size, const std::string& cache_dir) {
  ctx.console.line("📝 Creating .env file...");
  const std::string home(trim_trailing_slashes(paths.work_dir.string(), 1));
  // Mode 0600 because the text is composed with hw_token in it.
  atomic_write(paths.config_file,
               compose_env_file(control_plane, worker_ip, hw_token, gpu_count, gpu_size, home, cache_dir),
               0600);
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  // When create_directories reports no error but the path is not a directory, ec is still clear;
  // file_exists then gives the warning a reason.
  if (!ec && !std::filesystem::is_directory(cache_dir, ec) && !ec)
    ec = std::make_error_code(std::errc::file_exists);
  if (ec)
    ctx.console.line("⚠️  Warning: Could not create cache directory: " + ec.message() + ": '" +
                     cache_dir + "'");
  else
    ctx.console.line("✅ Created unified model cache directory: " + cache_dir);
  ctx.console.line("✅ .env file created successfully");
}

}  // namespace fennrow
