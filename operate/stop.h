#pragma once

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// `stop`: takes the worker's containers down, marks the directory stopped
/// (.fennrow_stopped, so `boot` leaves it down) and disables the boot unit;
/// the K3s manager session stays.
void stop_worker(Context& ctx, const WorkerPaths& paths);

}  // namespace fennrow
