#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace fennrow::docker {

using Argv = std::vector<std::string>;

// The fixed Docker command lines this tool runs. Every `docker compose` line
// runs with the worker directory as its working directory.

/// The worker's containers and network as the compose template names them
/// (container_name, networks), named here once.
inline constexpr const char* kWorkerContainer = "fennrow_worker";
inline constexpr const char* kInfoContainer = "info_worker";
inline constexpr const char* kWorkerNetwork = "fennrow-worker-network";
inline const std::vector<std::string>& worker_containers() {
  static const std::vector<std::string> names = {kWorkerContainer, kInfoContainer};
  return names;
}

inline Argv version() { return {"docker", "--version"}; }
/// The image of the probes that start a container: the worker's own base
/// image, so it is there wherever the worker was built.
inline constexpr const char* kProbeImage = "python:3.11-slim";
/// Hard open-files limit inside a fresh container; run with a 30 s limit.
inline Argv container_nofile_probe() {
  return {"docker", "run", "--rm", kProbeImage, "sh", "-c", "ulimit -Hn"};
}
inline Argv restart_daemon() { return {"sudo", "systemctl", "restart", "docker"}; }
/// Whether the daemon answers; run with a time limit.
inline Argv daemon_info() { return {"docker", "info", "--format", "{{.ServerVersion}}"}; }
/// The daemon's version and its root directory, separated by a blank.
inline Argv daemon_version_and_root() {
  return {"docker", "info", "--format", "{{.ServerVersion}} {{.DockerRootDir}}"};
}
/// Whether a run of daemon_info() or daemon_version_and_root() heard the
/// daemon: it exited 0 and printed something. The Docker client up to 20.10
/// exits 1 when the daemon does not answer; later ones (Docker 26 of Debian
/// 13, Docker's own packages) exit 0, print the template with nothing in it
/// and say why on standard error ("Cannot connect to the Docker daemon at
/// unix:///var/run/docker.sock. Is the docker daemon running?").
bool daemon_answered(const RunResult& r);
/// Why such a run did not hear the daemon, in one line: the run-failure
/// text, or for one that exited 0 "Command '...' named no server", then
/// ": " and the first line it said on standard error.
std::string daemon_silence_text(const RunSpec& spec, const RunResult& r);
inline Argv compose_version() { return {"docker", "compose", "version"}; }
/// Names of the running containers, one a line.
inline Argv running_container_names() {
  return {"docker", "ps", "--filter", "status=running", "--format", "{{.Names}}"};
}
/// The password goes to standard input, never on this line.
inline Argv login(const std::string& user, const std::string& registry) {
  return {"docker", "login", "--username", user, "--password-stdin", registry};
}
inline Argv stop_containers() { return {"docker", "stop", kWorkerContainer, kInfoContainer}; }
inline Argv remove_containers() { return {"docker", "rm", "-f", kWorkerContainer, kInfoContainer}; }
inline Argv remove_network() { return {"docker", "network", "rm", kWorkerNetwork}; }
inline Argv compose_down_all() { return {"docker", "compose", "down", "-v", "--remove-orphans"}; }
inline Argv compose_up() { return {"docker", "compose", "up", "--build", "--force-recreate", "-d"}; }
/// Starts the project's containers that do not run, from the images built
/// before; used on boot.
inline Argv compose_up_existing() { return {"docker", "compose", "up", "-d", "--no-build"}; }
inline Argv compose_ps() { return {"docker", "compose", "ps"}; }
/// Every container of the project as JSON (Compose v2).
inline Argv compose_ps_json() { return {"docker", "compose", "ps", "--all", "--format", "json"}; }
/// The IDs of every container of the project, one a line (also Compose v1).
inline Argv compose_ps_ids() { return {"docker", "compose", "ps", "-a", "-q"}; }
inline Argv inspect(const std::vector<std::string>& ids) {
  Argv argv = {"docker", "inspect"};
  argv.insert(argv.end(), ids.begin(), ids.end());
  return argv;
}
inline Argv compose_down() { return {"docker", "compose", "down"}; }
/// The client's and the daemon's versions, and the daemon's whole answer.
inline Argv versions() { return {"docker", "version"}; }
inline Argv daemon_report() { return {"docker", "info"}; }
/// The last `lines` lines of a container's log.
inline Argv logs(const std::string& container, int lines) {
  return {"docker", "logs", "--tail", std::to_string(lines), container};
}

}  // namespace fennrow::docker
