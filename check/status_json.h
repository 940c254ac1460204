#pragma once

// `status --json`: the worker's state as one JSON object for fleet tools.

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

struct WorkerStatus {
  nlohmann::ordered_json document;  // members as status.schema.json gives them
  bool up = false;                  // configured and every part running
};

/// Looks at the worker without changing anything: settings (token masked),
/// containers, the K3s manager's tmux session, the control plane's Redis
/// port (the probe provision uses) and the survey's accelerator figures.
/// Every external run has a time limit. Throws Error when .env exists but
/// cannot be read.
WorkerStatus collect_worker_status(Context& ctx, const WorkerPaths& paths);

/// Prints the document (two-blank indentation, ASCII); returns 1 when the
/// worker is not configured or a part is down, else 0.
int show_status_json(Context& ctx, const WorkerPaths& paths);

}  // namespace fennrow
