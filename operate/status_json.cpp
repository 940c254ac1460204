// `status --json`: the renderer of WorkerStatus as the object that
// docs/status.schema.json describes.
#include "operate/control_plane.h"
#include "operate/k3s.h"
#include "operate/status.h"
#include "tools/tmux.h"

namespace fennrow {

namespace {

using nlohmann::ordered_json;

// A default-constructed ordered_json is null, so an absent value keeps its key in the output
// instead of dropping it.
ordered_json text_or_null(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json();
}

// For plain strings that use emptiness to mean "nothing to tell", such as the unit name or its
// error.
ordered_json nonempty_or_null(const std::string& s) { return s.empty() ? ordered_json() : ordered_json(s); }

// Running and supervised come from the process list, session_exists from the tmux look. They can
// disagree: a session left behind by a dead manager gives running false, supervised false,
// session_exists true and an empty processes array.
ordered_json k3s_manager_json(const WorkerStatus& status) {
  ordered_json processes = ordered_json::array();
  // An initializer list made up of pairs that start with a string becomes a JSON object, so each
  // manager is pushed as one object rather than as nested arrays.
  for (const ManagerStatus& m : status.managers)
    processes.push_back({{"pid", m.pid}, {"user", m.user}, {"supervised", m.supervised}});
  return {{"session", tmux::kSession},
          {"running", status.manager_runs()},
          {"supervised", status.manager_supervised()},
          {"session_exists", status.session_exists},
          {"processes", processes}};
}

}  // namespace

// ordered_json writes members in the order they are first assigned, so the order of the statements
// is the order of the output. Both branches set the same top-level keys; a key added to one must
// be added to the other at the same position.
ordered_json status_json(const WorkerStatus& status) {
  ordered_json doc;
  doc["configured"] = status.configured;
  // Nothing was looked at without .env, so the unknown parts are null instead of defaults that
  // would read as findings, such as a Redis that is not reachable. The two lists stay empty
  // arrays, which lets a reader loop over them without a null test.
  if (!status.configured) {
    for (const char* key : {"control_plane", "worker_ip", "hw_token"}) doc[key] = nullptr;
    doc["containers"] = ordered_json::array();
    for (const char* key : {"containers_source", "containers_error"}) doc[key] = nullptr;
    doc["missing_services"] = ordered_json::array();
    for (const char* key :
         {"k3s_manager", "boot_unit", "control_plane_redis", "accelerators", "accelerators_error"})
      doc[key] = nullptr;
    doc["up"] = false;
    return doc;
  }
  doc["control_plane"] = text_or_null(status.control_plane);
  doc["worker_ip"] = text_or_null(status.worker_ip);
  doc["hw_token"] = text_or_null(status.hw_token);

  ordered_json containers = ordered_json::array();
  for (const ContainerState& c : status.containers.containers) {
    containers.push_back({{"service", c.service},
                          {"name", c.name},
                          {"state", c.state},
                          {"health", text_or_null(c.health)},
                          {"up", c.up()}});
  }
  doc["containers"] = containers;
  doc["containers_source"] = nonempty_or_null(status.containers.source);
  doc["containers_error"] = text_or_null(status.containers.error);
  // Worked out from the list alone, so it should be read together with containers_error: a service
  // also counts as missing when the listing failed before its container was recorded.
  doc["missing_services"] = missing_services(status.containers);

  doc["k3s_manager"] = k3s_manager_json(status);
  const BootUnit& unit = status.boot_unit;
  doc["boot_unit"] = {{"systemd", unit.systemd},
                      {"unit", nonempty_or_null(unit.unit)},
                      {"enabled", unit.enabled},
                      {"error", nonempty_or_null(unit.error)}};
  doc["control_plane_redis"] = {{"port", kRedisPort},
                                {"reachable", status.control_plane_redis.reachable},
                                {"error", text_or_null(status.control_plane_redis.error)}};
  if (const auto& a = status.accelerators) {
    doc["accelerators"] = {{"platform", text_or_null(a->platform)},
                           {"gpu_count", a->gpu_count},
                           {"gpu_size", a->gpu_size ? ordered_json(*a->gpu_size) : ordered_json(0)}};
  } else {
    // Null here goes with a text in accelerators_error, since the look sets one or the other.
    doc["accelerators"] = nullptr;
  }
  doc["accelerators_error"] = text_or_null(status.accelerators_error);
  doc["up"] = worker_up(status);
  return doc;
}

}  // namespace fennrow
