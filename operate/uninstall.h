#pragma once

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

struct UninstallOptions {
  bool dry_run = false;  // print every step it would take, change nothing
  bool purge = false;    // remove the worker directory too (asks first)
  bool yes = false;      // with purge: do not ask
};

/// Undoes what configure and provision did on this host: the boot unit, the
/// containers and network, the K3s manager's session, daemon.json (back to
/// its bytes from before the tool first changed it, unless an operator
/// changed it since), Docker's apt source and keyring when the tool wrote
/// them, and with purge the worker directory. One line per step; a step that
/// fails is reported and the rest still run; status 1 (an ExitRequest) when a
/// step failed. An interrupt ends it at once. Running it again finds nothing to do.
void uninstall_worker(Context& ctx, const WorkerPaths& paths, const UninstallOptions& options);

}  // namespace fennrow
