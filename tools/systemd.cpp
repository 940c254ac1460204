/*
 * Builds the systemctl and systemd-escape runs as RunSpecs for the caller to run. Queries go
 * through limited() and run as the current user; what changes a unit or reloads systemd goes
 * through as_root(), which adds sudo and then uses limited() as well, so the same time limit
 * applies to both.
 */
#include "tools/systemd.h"

#include <utility>
#include <vector>

namespace fennrow::systemd {

namespace {

RunSpec limited(std::vector<std::string> argv) { return {.argv = std::move(argv), .timeout = kLimit}; }
RunSpec as_root(std::vector<std::string> args) {
  args.insert(args.begin(), {"sudo", "systemctl"});
  return limited(std::move(args));
}

}  // namespace

// Looks only for the boot directory through SystemFiles, so no command is run.
bool runs(SystemFiles& files) { return files.exists(kBootedMark); }

RunSpec instance_name(const std::string& unit_template, const std::string& path) {
  return limited({"systemd-escape", "--path", "--template=" + unit_template, path});
}
RunSpec is_enabled(const std::string& unit) { return limited({"systemctl", "is-enabled", unit}); }
RunSpec active_state_and_user(const std::string& unit) {
  return limited({"systemctl", "show", "-p", "ActiveState", "-p", "User", unit});
}
RunSpec load_state(const std::string& unit) {
  // --value drops the "LoadState=" prefix, so the output can be compared as it is.
  return limited({"systemctl", "show", "-p", "LoadState", "--value", unit});
}

RunSpec enable(const std::string& unit) { return as_root({"enable", unit}); }
RunSpec disable(const std::string& unit) { return as_root({"disable", unit}); }
RunSpec disable_now(const std::string& unit) { return as_root({"disable", "--now", unit}); }
RunSpec stop(const std::string& unit) { return as_root({"stop", unit}); }
// With --no-block, systemctl returns once the job is queued, so a slow start does not use up the
// time limit.
RunSpec start_no_block(const std::string& unit) { return as_root({"start", "--no-block", unit}); }
RunSpec daemon_reload() { return as_root({"daemon-reload"}); }

}  // namespace fennrow::systemd
