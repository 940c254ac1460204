#pragma once

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// Shows the settings (token masked) and the container table.
void show_status(Context& ctx, const WorkerPaths& paths);

/// Takes the worker's containers down; the K3s manager session stays.
void stop_worker(Context& ctx, const WorkerPaths& paths);

}  // namespace fennrow
