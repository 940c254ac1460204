#pragma once

// One run at a time in a worker directory: configure, provision and stop
// hold an exclusive lock on a file in it for as long as they run; status and
// check take none.

#include <optional>

#include "platform/context.h"
#include "platform/lock_file.h"
#include "worker/paths.h"

namespace fennrow {

/// Environment variable: how many seconds a run waits for the one that holds
/// the worker directory (a whole number; 0: no wait).
inline constexpr const char* kLockWaitSetting = "FENNROW_LOCK_WAIT_SECONDS";
/// Long enough for a configure or provision of its own (an image build, a
/// Docker installation, a slow download), short of a hang.
inline constexpr int kDefaultLockWaitSeconds = 1800;

/// Takes the run lock of the worker directory. When another run holds it,
/// prints one line naming that run's PID and tries again every second; when
/// the wait limit (kLockWaitSetting, else kDefaultLockWaitSeconds) passes,
/// throws an ExitRequest with status 1. Returns nothing, and the run goes on
/// unguarded, where the directory cannot hold the lock file (read-only, or
/// not ours): no run can change such a directory's files either. Throws
/// Error for a wait limit that is not a whole number.
std::optional<LockFile> hold_worker_directory(Context& ctx, const WorkerPaths& paths);

/// The wait limit in seconds from the environment.
int lock_wait_seconds(Environment& env);

}  // namespace fennrow
