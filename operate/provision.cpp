// `provision`: settle the worker address, prove the control plane's Redis
// port, replace the worker's containers and start the K3s manager.
#include "operate/provision.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "docker/commands.h"
#include "operate/boot.h"
#include "operate/control_plane.h"
#include "platform/errors.h"
#include "worker/compose_file.h"
#include "worker/compose_override.h"
#include "worker/public_address.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

constexpr int kSettleSeconds = 5;

constexpr const char* kProvisioning = "🚀 Provisioning Fennrow Worker...";
constexpr const char* kNotConfigured = "❌ Not configured. Run: ./fennrow_cli configure --help";
constexpr const char* kUsingGiven = "📍 Using user-provided worker IP: ";
constexpr const char* kUpdatingEnv = "📝 Updating .env file with custom worker IP...";
constexpr const char* kEnvUpdated = "✅ .env file updated";
constexpr const char* kUsingConfigured = "📍 Using configured worker IP: ";
constexpr const char* kUsingDetected = "📍 Auto-detected worker IP: ";
constexpr const char* kIncomplete = "❌ Configuration incomplete. Please run configure command again.";
constexpr const char* kTesting = "🔗 Testing connection to control plane ";
constexpr const char* kConnected = "✅ Control plane connection successful";
constexpr const char* kCannotConnect = "❌ Cannot connect to Redis on ";
constexpr const char* kCheckControlPlane = "   Please check if the control plane is running and accessible.";
constexpr const char* kTestError = "❌ Error testing connection: ";
constexpr const char* kCleaning = "🧹 Cleaning up existing containers and networks...";
constexpr const char* kCleanupWarning = "⚠️  Warning during cleanup: ";
constexpr const char* kCleaned = "✅ Cleanup completed";
constexpr const char* kStarting = "🐳 Starting Docker containers...";
constexpr const char* kStartError = "❌ Error starting containers: ";
constexpr const char* kStartErrorStdout = "   stdout: ";
constexpr const char* kStarted = "✅ Containers started successfully!";
constexpr const char* kTableHeading = "\n📊 Container Status:";
constexpr const char* kTableWarning = "⚠️  Warning: Could not show the container table: ";
constexpr const char* kProvisioned = "🎉 Worker provisioned successfully!";
constexpr const char* kSummaryWorker = "   Worker IP: ";
constexpr const char* kSummaryControlPlane = "   Connected to: ";
constexpr const char* kSummaryToken = "   Hardware Token: ";
constexpr const char* kReady = "\n📝 The worker is now ready to receive tasks from the control plane.";
constexpr const char* kManagerNotStarted =
    "❌ K3s Manager not started: the worker is not ready to receive tasks. Fix the warning above and run "
    "provision again.";

std::optional<std::string> lookup(const SettingsMap& settings, const std::string& key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

/// A Docker run in the worker directory with its output captured.
RunSpec docker_run(const WorkerPaths& paths, std::vector<std::string> argv) {
  return {.argv = std::move(argv),
          .out = Output::Capture,
          .err = Output::Capture,
          .cwd = paths.work_dir.string()};
}

std::string settle_worker_ip(Context& ctx, const WorkerPaths& paths, const std::optional<std::string>& given,
                             const std::optional<std::string>& configured, bool& rewritten) {
  if (given && !given->empty()) {
    ctx.console.line(kUsingGiven + *given);
    if (configured != given) {
      ctx.console.line(kUpdatingEnv);
      update_env_worker_ip(paths.config_file, *given);
      ctx.console.line(kEnvUpdated);
      rewritten = true;
    }
    return *given;
  }
  if (configured && !configured->empty()) {
    ctx.console.line(kUsingConfigured + *configured);
    return *configured;
  }
  std::string detected;
  try {
    detected = get_real_ip_address(ctx);
  } catch (const Error& e) {
    throw exit_with(1, {kIpDetectionFailed + std::string(e.what())});
  }
  ctx.console.line(kUsingDetected + detected);
  return detected;
}

/// The lines that say why the control plane's Redis port was not reached.
std::vector<std::string> unreachable_lines(const std::string& control_plane, const TcpProbe& probe) {
  if (probe.kind == TcpProbe::Kind::Failed)
    return {kCannotConnect + control_plane + ":" + std::to_string(kRedisPort), kCheckControlPlane};
  return {kTestError + probe.description};
}

/// Removes what an earlier run left; none of these runs' statuses matter.
void clean_up(Context& ctx, const WorkerPaths& paths) {
  ctx.console.line(kCleaning);
  for (auto argv : {docker::stop_containers(), docker::remove_containers(), docker::remove_network(),
                    docker::compose_down_all()}) {
    RunSpec spec = docker_run(paths, argv);
    RunResult r = ctx.runner.run(spec);
    if (!r.started) {
      ctx.console.line(kCleanupWarning + run_failure_text(spec, r));
      return;
    }
  }
  ctx.console.line(kCleaned);
}

/// Starts the containers; the lines that say why they did not start, or
/// nothing when they did.
std::optional<std::vector<std::string>> start_containers(Context& ctx, const WorkerPaths& paths) {
  RunSpec spec = docker_run(paths, docker::compose_up());
  RunResult r = ctx.runner.run(spec);
  // No Docker client at all: nothing was started, which is a failed start.
  if (!r.started) return std::vector<std::string>{kStartError + run_failure_text(spec, r), kStartErrorStdout};
  if (!r.ok()) return std::vector<std::string>{kStartError + r.err, kStartErrorStdout + r.out};
  return std::nullopt;
}

void show_containers(Context& ctx, const WorkerPaths& paths) {
  ctx.clock.sleep(std::chrono::seconds(kSettleSeconds));
  RunSpec spec = docker_run(paths, docker::compose_ps());
  RunResult r = ctx.runner.run(spec);
  ctx.console.line(kTableHeading);
  if (!r.started) {
    ctx.console.line(kTableWarning + run_failure_text(spec, r));
    return;
  }
  ctx.console.line(r.out);
}

}  // namespace

void provision_worker(Context& ctx, const WorkerPaths& paths, const std::optional<std::string>& worker_ip) {
  ctx.console.line(kProvisioning);
  ctx.console.line(rule(50));
  std::error_code ec;
  if (!std::filesystem::exists(paths.config_file, ec) && !ec) {
    throw exit_with(1, {kNotConfigured});
  }
  // A settings file that cannot even be looked at is reported by the reader.
  const SettingsMap settings = read_env_file(paths.config_file);
  const std::optional<std::string> control_plane = lookup(settings, kServerIpKey);

  bool address_rewritten = false;
  const std::string address =
      settle_worker_ip(ctx, paths, worker_ip, lookup(settings, kWorkerIpKey), address_rewritten);
  if (!control_plane || control_plane->empty() || address.empty()) {
    throw exit_with(1, {kIncomplete});
  }

  ctx.console.line(kTesting + *control_plane + "...");
  const TcpProbe probe = probe_control_plane(ctx, *control_plane);
  if (probe.kind != TcpProbe::Kind::Connected) throw exit_with(1, unreachable_lines(*control_plane, probe));
  ctx.console.line(kConnected);

  // The containers take their address from the compose file, not from .env.
  if (address_rewritten) update_compose_worker_ip(ctx, paths, address);
  // Workers configured by an older version have no restart policy yet.
  ensure_compose_override(paths.work_dir);
  // A worker provisioned again is no longer a stopped one.
  std::filesystem::remove(paths.work_dir / kStoppedMark, ec);
  clean_up(ctx, paths);
  ctx.console.line(kStarting);
  if (auto failure = start_containers(ctx, paths)) throw exit_with(1, std::move(*failure));
  ctx.console.line(kStarted);
  show_containers(ctx, paths);
  // The containers run, but a worker without its manager takes no tasks: no
  // success summary then.
  take_over_manager(ctx, paths);
  if (!start_k3s_manager(ctx, paths, *control_plane)) throw exit_with(1, {kManagerNotStarted});
  enable_boot_unit(ctx, paths);

  const std::optional<std::string> token = lookup(settings, kHwTokenKey);
  ctx.console.line(rule(50));
  ctx.console.line(kProvisioned);
  ctx.console.line(kSummaryWorker + address);
  ctx.console.line(kSummaryControlPlane + *control_plane);
  ctx.console.line(kSummaryToken + (token ? mask_token(*token) : std::string("Unknown")));
  ctx.console.line(kReady);
}

}  // namespace fennrow
