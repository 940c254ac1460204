#include "operate/status.h"

#include <filesystem>

#include "docker/commands.h"
#include "operate/boot.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "worker/settings.h"

namespace fennrow {

namespace {
std::string value_or_unknown(const SettingsMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "Unknown" : it->second;
}
std::string boot_unit_text(const BootUnit& unit) {
  if (!unit.systemd) return "stays down (no systemd on this host)";
  if (!unit.error.empty()) return "unknown (" + unit.error + ")";
  return unit.enabled ? "comes back (" + unit.unit + " enabled)"
                      : "stays down (" + unit.unit + " not enabled)";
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
  ctx.console.line("   After a reboot: " + boot_unit_text(look_up_boot_unit(ctx, paths)));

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
  // Whatever down said, the operator wants the worker down: `boot` leaves a
  // marked worker alone, and the boot unit is turned off.
  try {
    atomic_write(paths.work_dir / kStoppedMark, "", 0644);
  } catch (const Error& e) {
    ctx.console.line(std::string("⚠️  Warning: Could not mark the worker as stopped: ") + e.what());
  }
  disable_boot_unit(ctx, paths);
}

}  // namespace fennrow
