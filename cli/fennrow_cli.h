#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "check/check.h"
#include "cli/report.h"
#include "operate/uninstall.h"
#include "platform/context.h"
#include "platform/lock_file.h"
#include "survey/system_info_collector.h"
#include "worker/paths.h"

namespace fennrow {

/// The worker manager: fixes the worker's locations once and runs the
/// commands (cli/commands.cpp names them). Each command is implemented by its
/// subsystem.
class FennrowCLI {
 public:
  /// The worker directory is the process's current directory; the bundle
  /// directory is the directory of the running executable.
  explicit FennrowCLI(Context& ctx);

  void configure(const std::string& control_plane, const std::string& hw_token,
                 const std::string& accelerator_type);
  void provision(const std::optional<std::string>& worker_ip);
  void status();
  void stop();
  /// status --json: one JSON object; returns 1 when not configured or a part
  /// is down, else 0.
  int status_json();
  /// The preflight check; returns 1 when a check failed, else 0.
  int check(const check::Options& options, bool json);
  /// What the boot unit runs: brings a provisioned worker back up.
  void boot();
  /// Runs the K3s manager and starts it again whenever it ends, until a stop
  /// signal.
  void supervise();
  /// Undoes configure and provision; status 1 (an ExitRequest) when a step failed.
  void uninstall(const UninstallOptions& options);
  /// Writes the support bundle; 0 when written (status 1 is a report).
  int report(const ReportOptions& options);

 private:
  /// The worker directory's run lock, when it holds a settings file.
  std::optional<LockFile> hold_if_configured();

  Context& ctx_;
  WorkerPaths paths_;
  SystemInfoCollector collector_;
};

/// The running executable's path (symbolic links resolved).
std::filesystem::path executable_path();

}  // namespace fennrow
