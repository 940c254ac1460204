#include "operate/status.h"

#include <filesystem>

#include "docker/commands.h"
#include "worker/settings.h"

namespace fennrow {

namespace {
std::string value_or_unknown(const SettingsMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "Unknown" : it->second;
}
}  // namespace

void show_status(Context& ctx, const WorkerPaths& paths) {
  ctx.console.line("📊 Fennrow Worker Status");
  ctx.console.line(rule(40));
  std::error_code ec;
  if (!std::filesystem::exists(paths.config_file, ec)) {
    ctx.console.line("❌ Not configured");
    return;
  }
  SettingsMap settings = read_env_file(paths.config_file);
  ctx.console.line("✅ Configured");
  ctx.console.line("   Control Plane: " + value_or_unknown(settings, kServerIpKey));
  ctx.console.line("   Worker IP: " + value_or_unknown(settings, kWorkerIpKey));
  auto tok = settings.find(kHwTokenKey);
  ctx.console.line("   Hardware Token: " +
                   (tok == settings.end() ? std::string("Unknown") : mask_token(tok->second)));

  RunResult r = ctx.runner.run({.argv = docker::compose_ps(), .cwd = paths.work_dir.string()});
  if (r.ok()) {
    ctx.console.line("\n🐳 Container Status:");
    ctx.console.line(r.out);
  } else {
    ctx.console.line("❌ Containers not running");
  }
}

void stop_worker(Context& ctx, const WorkerPaths& paths) {
  ctx.console.line("🛑 Stopping Fennrow Worker...");
  std::error_code ec;
  if (!std::filesystem::exists(paths.config_file, ec)) {
    ctx.console.line("❌ Worker not configured");
    return;
  }
  const RunSpec down{.argv = docker::compose_down(),
                     .out = Output::Terminal,
                     .err = Output::Terminal,
                     .cwd = paths.work_dir.string()};
  RunResult r = ctx.runner.run(down);
  if (r.ok())
    ctx.console.line("✅ Worker stopped successfully");
  else
    ctx.console.line("❌ Error stopping worker: " + run_failure_text(down, r));
}

}  // namespace fennrow
