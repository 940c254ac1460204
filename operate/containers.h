#pragma once

// The worker's containers as data: what `docker compose ps --format json`
// (Compose v2) or `docker inspect` (any Compose) says about each one.

#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// The compose project's services: both must run for the worker to be up.
inline const std::vector<std::string>& worker_services() {
  static const std::vector<std::string> services = {"fennrow-worker", "info-worker"};
  return services;
}

struct ContainerState {
  std::string service;                  // compose service name ("" when unknown)
  std::string name;                     // container name, without a leading "/"
  std::string state;                    // running, exited, restarting, created, paused, dead, ...
  std::optional<std::string> health{};  // healthy, unhealthy, starting; nothing without a health check

  /// Running, and not reported unhealthy or still starting by its health check.
  bool up() const { return state == "running" && (!health || *health == "healthy"); }
};

struct ContainerList {
  std::vector<ContainerState> containers{};
  std::string source{};                // "compose ps" or "docker inspect"; empty when neither answered
  std::optional<std::string> error{};  // one line, when the containers could not be listed
};

/// Output of `docker compose ps --format json`: one JSON array (Compose up to
/// 2.20) or one object per line (later). Nothing when it is neither.
std::optional<std::vector<ContainerState>> parse_compose_ps_json(const std::string& text);

/// Output of `docker inspect ID...` (a JSON array). Nothing when it is not one.
std::optional<std::vector<ContainerState>> parse_docker_inspect(const std::string& text);

/// Lists the project's containers from the worker directory: `docker compose
/// ps --all --format json` where Compose has it, else `docker compose ps -a
/// -q` and `docker inspect`. Every run has a time limit; nothing is printed.
ContainerList list_worker_containers(Context& ctx, const WorkerPaths& paths);

}  // namespace fennrow
