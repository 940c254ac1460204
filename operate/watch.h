#pragma once

// The boot unit's watch: what the unit's main process (`fennrow_cli boot`
// under systemd) does once boot_worker has the worker up, until the unit
// stops. Each poll it looks after the supervision, then runs whatever
// periodic work is due (WatchTask); a stop signal ends it.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// How often the watch looks, and how long a session it started has to
/// show its supervisor before it is started again.
struct WatchPolicy {
  std::chrono::milliseconds poll{1000};
  std::chrono::seconds start_grace{15};
};

/// Periodic work that the watch does beside the supervision, on a schedule
/// of its own (a renewal, a metrics file). `run` is called at the watch's
/// first poll, then at the first poll once the time it returned has passed.
/// An Error it throws is one line, "⚠️  {name}: {what}; next try in {retry}
/// s", and it runs again after `retry`. An interrupt ends the watch as a
/// stop signal does.
struct WatchTask {
  std::string name;
  std::function<std::chrono::seconds(Context&)> run;
  std::chrono::seconds retry{60};
};

/// It keeps a `fennrow_cli supervise` of the worker directory running, as
/// this account, in the tmux session fennrow_k3s. While one runs it only
/// looks, once a poll. When none does (it was killed, or the tmux server
/// went) and no other run holds the worker directory (provision starts its
/// own session), it starts the session again and holds the directory's run
/// lock meanwhile. Then it runs the tasks that are due. A stop signal
/// (platform/interrupt.h) ends the session, and with it the supervisor and
/// the manager, and then the watch with interrupted_report(signal): the
/// containers are left running.
void watch_manager(Context& ctx, const WorkerPaths& paths, const WatchPolicy& policy = {},
                   std::vector<WatchTask> tasks = {});

/// What stopping the unit does to the manager: ends this account's tmux
/// session fennrow_k3s, and with it the supervisor and the manager.
void end_manager_session(Context& ctx);

}  // namespace fennrow
