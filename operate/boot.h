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

/// What the host says about the worker's boot unit.
struct BootUnit {
  bool systemd = false;  // systemd runs the host (systemd::runs)
  std::string unit{};    // the instance's name; empty without systemd or when it could not be had
  bool enabled = false;  // `systemctl is-enabled` says enabled
  std::string error{};   // why the name or the state is unknown
};

/// The unit's instance name for the worker directory, as systemd-escape
/// gives it; throws when it gives none.
std::string boot_unit_name(Context& ctx, const WorkerPaths& paths);

/// Looks the unit up without changing anything (each run has a time limit).
BootUnit look_up_boot_unit(Context& ctx, const WorkerPaths& paths);

/// Where provision records the account the worker runs as: a drop-in of the
/// unit's instance, kUnitDropInDir/<unit>.d/kUnitDropInFile.
inline constexpr const char* kUnitDropInDir = "/etc/systemd/system";
inline constexpr const char* kUnitDropInFile = "operator.conf";
std::string boot_unit_drop_in(const std::string& unit);
/// The drop-in's text: `User=` the account.
std::string boot_unit_drop_in_text(const std::string& account);

/// provision, before it starts the manager: a running unit of this worker
/// directory that runs as another account is stopped, and managers of other
/// accounts are asked to end (`sudo kill`), each with one line, so that the
/// worker has one manager, this account's. Prints a warning where that
/// fails; throws nothing but an interrupt.
void take_over_manager(Context& ctx, const WorkerPaths& paths);

/// provision: enables the unit with `sudo systemctl enable`, records this
/// account in its drop-in where the unit runs as another (and reloads
/// systemd), starts it when it does not run, so that its watch adopts the
/// session provision started, and prints one line saying whether the
/// worker now comes back after a reboot.
void enable_boot_unit(Context& ctx, const WorkerPaths& paths);

/// stop: disables an enabled unit (its running session is left alone) and
/// prints one line when it did or could not.
void disable_boot_unit(Context& ctx, const WorkerPaths& paths);

/// `fennrow_cli boot`, run by the unit in the worker directory: waits for
/// Docker and for the control plane's Redis port, pausing longer after each
/// failed try, brings the compose project up without building, and starts
/// the K3s manager session when it is not running. A worker stopped with
/// `stop` stays down: false then, true when the worker is up. Throws
/// an ExitRequest with status 1 when not configured.
bool boot_worker(Context& ctx, const WorkerPaths& paths);

}  // namespace fennrow
