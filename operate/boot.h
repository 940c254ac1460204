#pragma once

// Bringing a worker back after a reboot: the systemd unit that does it on
// boot, the `stop` mark that keeps a stopped worker down, and `boot`, what
// that unit runs.

#include <optional>
#include <string>

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// The template unit shipped in the package; one instance per worker
/// directory, named by `systemd-escape --path --template`.
inline constexpr const char* kBootUnitTemplate = "fennrow-worker@.service";
/// Set (to any non-empty value) to keep provision from enabling the unit,
/// for hosts whose own service manager runs `fennrow_cli boot`.
inline constexpr const char* kNoBootUnitVariable = "FENNROW_NO_BOOT_UNIT";
/// Written by `stop`, removed by `provision`: `boot` leaves such a worker down.
inline constexpr const char* kStoppedMark = ".fennrow_stopped";

/// What the host says about the worker's boot unit.
struct BootUnit {
  bool systemd = false;  // systemd is PID 1 (/run/systemd/system exists)
  std::string unit{};    // the instance's name; empty without systemd or when it could not be had
  bool enabled = false;  // `systemctl is-enabled` says enabled
  std::string error{};   // why the name or the state is unknown
};

/// Looks the unit up without changing anything (each run has a time limit).
BootUnit look_up_boot_unit(Context& ctx, const WorkerPaths& paths);

/// provision: enables the unit with `sudo systemctl enable` and prints one
/// line saying whether the worker now comes back after a reboot.
void enable_boot_unit(Context& ctx, const WorkerPaths& paths);

/// stop: disables an enabled unit (its running session is left alone) and
/// prints one line when it did or could not.
void disable_boot_unit(Context& ctx, const WorkerPaths& paths);

/// `fennrow_cli boot`, run by the unit in the worker directory: waits for
/// Docker and for the control plane's Redis port, pausing longer after each
/// failed try, brings the compose project up without building, and starts
/// the K3s manager session when it is not running. A worker stopped with
/// `stop` stays down. Throws Error::report(1) when not configured.
void boot_worker(Context& ctx, const WorkerPaths& paths);

}  // namespace fennrow
