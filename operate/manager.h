#pragma once

// The K3s manager of a worker directory as the process table shows it: the
// manager (`<worker>/.venv/bin/python k3s_manager.py`), the `fennrow_cli
// supervise` that runs it, and whose account each runs as. Status reads it;
// supervise, boot and provision use it so that one worker directory never
// has two managers.

#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "worker/paths.h"

namespace fennrow {

struct ManagerProcess {
  long pid = 0;
  long parent = 0;
  unsigned uid = 0;
  /// Its parent is a `fennrow_cli supervise`, which starts it again when it ends.
  bool supervised = false;
};

struct SupervisorProcess {
  long pid = 0;
  unsigned uid = 0;
};

struct ManagerChain {
  std::vector<ManagerProcess> managers{};
  /// The `supervise` processes of the worker directory whose working
  /// directory we can read (our own, or any when we are root), and the
  /// parents of its managers.
  std::vector<SupervisorProcess> supervisors{};

  bool manager_runs() const { return !managers.empty(); }
  /// A supervisor of the directory that runs as `uid`.
  bool supervised_as(unsigned uid) const;
};

/// Whether `p` is a manager of the worker directory.
bool is_manager_of(const ProcessEntry& p, const WorkerPaths& paths);

/// Reads the process table once.
ManagerChain find_manager_chain(HostOs& host, const WorkerPaths& paths);

/// "op", or "uid 1234" for an account without a name.
std::string account_name(HostOs& host, unsigned uid);

}  // namespace fennrow
