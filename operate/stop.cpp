#include "operate/stop.h"

#include <filesystem>

#include "docker/commands.h"
#include "operate/boot.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace fennrow {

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
