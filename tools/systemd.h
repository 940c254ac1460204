#pragma once

// The fixed systemctl and systemd-escape command lines this tool runs, as
// data, each with its time limit, and the one test of whether systemd runs
// the host. What changes a unit goes through sudo.

#include <chrono>
#include <string>

#include "platform/files.h"
#include "platform/process.h"

namespace fennrow::systemd {

/// Whether systemd is the host's init: the directory it makes at boot
/// exists (sd_booted(3) tests the same).
bool runs(SystemFiles& files);
/// That directory.
inline constexpr const char* kBootedMark = "/run/systemd/system";

/// The limit of every run below: systemctl waits for the jobs it starts
/// (a stop waits for the unit's processes to end).
inline constexpr std::chrono::seconds kLimit{30};

/// The instance name of template `unit_template` for `path`
/// (systemd-escape --path --template=...), printed on one line.
RunSpec instance_name(const std::string& unit_template, const std::string& path);
/// Prints the unit's enablement: "enabled", "disabled", ...
RunSpec is_enabled(const std::string& unit);
/// Prints the unit's ActiveState and User, "NAME=value" a line.
RunSpec active_state_and_user(const std::string& unit);
/// Prints the unit's LoadState alone ("not-found" for no such unit).
RunSpec load_state(const std::string& unit);

RunSpec enable(const std::string& unit);
RunSpec disable(const std::string& unit);
/// Disables the unit and stops it.
RunSpec disable_now(const std::string& unit);
RunSpec stop(const std::string& unit);
/// Starts the unit without waiting for it to be up.
RunSpec start_no_block(const std::string& unit);
RunSpec daemon_reload();

}  // namespace fennrow::systemd
