#pragma once

#include <optional>
#include <string>

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// The whole `provision` run; fatal ends throw an ExitRequest.
void provision_worker(Context& ctx, const WorkerPaths& paths, const std::optional<std::string>& worker_ip);

/// Prepares .venv, syncs the clock, runs sut.py and starts the K3s manager in
/// the tmux session fennrow_k3s. A failure prints its warning and returns
/// false (the manager did not start); the venv error block is thrown as an
/// ExitRequest.
bool start_k3s_manager(Context& ctx, const WorkerPaths& paths, const std::string& control_plane);

}  // namespace fennrow
