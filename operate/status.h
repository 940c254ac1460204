#pragma once

// What `status` and `status --json` show: one look at the worker gathered
// into WorkerStatus, and two renderers that read nothing but it, the text
// lines and the JSON object (docs/status.schema.json).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operate/boot.h"
#include "operate/containers.h"
#include "operate/manager.h"
#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// How much a look gathers. Both views read the settings, the boot unit and
/// the manager processes. The text view adds Compose's own container table;
/// the JSON view lists each container and looks at the tmux session, the
/// control plane's Redis port and the survey's accelerator figures, each run
/// with a time limit.
enum class StatusView { Text, Json };

/// One manager process of the worker directory.
struct ManagerStatus {
  long pid = 0;
  std::string user{};  // the account it runs as: "op", or "uid 1234" without a name
  /// A child of `fennrow_cli supervise`, which starts it again when it ends.
  bool supervised = false;
};

struct RedisStatus {
  bool reachable = false;              // Redis answered PING
  std::optional<std::string> error{};  // why not
};

/// The survey's figures (configs/hardware_info/system_info.json).
struct AcceleratorStatus {
  std::optional<std::string> platform{};  // NVIDIA, AMD, Habana Labs; nothing when none was found
  long long gpu_count = 0;
  std::optional<double> gpu_size{};  // GB of the first accelerator; nothing when no size was found
};

struct WorkerStatus {
  /// The worker directory holds .env; nothing else is looked at without it.
  bool configured = false;
  /// .env's values (the token masked); nothing where the key is absent.
  std::optional<std::string> control_plane{};
  std::optional<std::string> worker_ip{};
  std::optional<std::string> hw_token{};
  BootUnit boot_unit{};
  /// The manager processes of the worker directory (more than one is a fault).
  std::vector<ManagerStatus> managers{};

  /// Text view: what `docker compose ps` printed, when it ran and exited 0.
  std::optional<std::string> container_table{};

  /// JSON view.
  ContainerList containers{};
  bool session_exists = false;  // the tmux session exists for this account
  RedisStatus control_plane_redis{};
  std::optional<AcceleratorStatus> accelerators{};
  std::optional<std::string> accelerators_error{};

  /// A manager process of the worker directory is alive (a session that
  /// outlived it says nothing).
  bool manager_runs() const { return !managers.empty(); }
  /// It runs, and every manager of it is supervised.
  bool manager_supervised() const;
};

/// Looks at the worker without changing anything; `view` says how much.
/// Nothing is run when the worker is not configured. Throws Error when .env
/// exists but cannot be read.
WorkerStatus collect_worker_status(Context& ctx, const WorkerPaths& paths, StatusView view);

/// The managers of `chain` with the names of their accounts.
std::vector<ManagerStatus> manager_statuses(HostOs& host, const ManagerChain& chain);

/// The worker's services without a container that is up.
std::vector<std::string> missing_services(const ContainerList& list);

/// Configured, the containers listed and every service's up, the manager
/// running and Redis answering: `status --json`'s "up" and its exit status.
bool worker_up(const WorkerStatus& status);

/// The K3s manager in words: "running (PID 12, as op), supervised",
/// "running (PID 12, as op) without supervision: nothing starts it again
/// when it ends", "not running".
std::string manager_text(const std::vector<ManagerStatus>& managers);

/// The first lines of `status`, which it prints before it looks.
std::vector<std::string> status_heading();

/// The lines of `status`, the heading first, each one console line (the
/// container table is one, as Docker printed it).
std::vector<std::string> status_text(const WorkerStatus& status);

/// The object of `status --json`, members in the schema's order.
nlohmann::ordered_json status_json(const WorkerStatus& status);

/// `status`: shows the settings (token masked), the boot unit, the manager
/// and the container table.
void show_status(Context& ctx, const WorkerPaths& paths);

/// `status --json`: prints the object (two-blank indentation, ASCII);
/// returns 0 when the worker is up, else 1.
int show_status_json(Context& ctx, const WorkerPaths& paths);

}  // namespace fennrow
