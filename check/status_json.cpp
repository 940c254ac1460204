/*
 * Gathers the worker's state into one JSON document, prints it and turns it into an exit code.
 * Without a settings file the document is filled with nulls and empty arrays and nothing further
 * is probed; otherwise settings, containers, tmux session, boot unit, Redis and the survey record
 * are read in turn. Both paths set the same keys in the same order, and ordered_json prints them
 * in that order, so a key added to one path belongs in the other too. Boot unit and accelerators
 * are reported but do not affect whether the worker counts as up.
 */
#include "check/status_json.h"

#include <filesystem>

#include "check/containers.h"
#include "operate/boot.h"
#include "operate/control_plane.h"
#include "operate/k3s.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "survey/record.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

using nlohmann::ordered_json;

constexpr std::chrono::milliseconds kTmuxLimit{5000};

// A default-constructed ordered_json is null, so a missing key gives null while a key with an
// empty value gives "".
ordered_json value_or_null(const SettingsMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? ordered_json() : ordered_json(it->second);
}

ordered_json text_or_null(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json();
}

bool tmux_session_runs(Context& ctx) {
  // The "=" makes tmux match the session name exactly; without it, a session whose name merely
  // starts with kK3sSession would count as running.
  return ctx.runner
      .run({.argv = {"tmux", "has-session", "-t", std::string("=") + kK3sSession},
            .input = Input::Closed,
            .timeout = kTmuxLimit})
      .ok();
}

/// The survey's accelerator figures; the record's hw_token stays behind.
void add_accelerators(ordered_json& doc, const WorkerPaths& paths) {
  const auto file = paths.work_dir / kSystemInfoDir / kSystemInfoFile;
  // An Error or JSON exception in here ends up as text in accelerators_error, so an unusable
  // survey record does not cost the caller the rest of the status.
  try {
    const Record record = Record::parse(read_file(file));
    const AcceleratorFigures figures = accelerator_figures(record);
    // Stays null unless the record has a gpu object whose platform is a string.
    ordered_json platform;
    auto gpu = record.find("gpu");
    if (gpu != record.end() && gpu->is_object()) {
      auto p = gpu->find("platform");
      if (p != gpu->end() && p->is_string()) platform = *p;
    }
    // An unknown gpu_size is written as 0, not null, so the member is a value in either case.
    doc["accelerators"] = {
        {"platform", platform},
        {"gpu_count", figures.gpu_count},
        {"gpu_size", figures.gpu_size ? ordered_json(*figures.gpu_size) : ordered_json(0)},
    };
    doc["accelerators_error"] = nullptr;
  } catch (const Error& e) {
    doc["accelerators"] = nullptr;
    doc["accelerators_error"] = e.what();
  } catch (const nlohmann::json::exception&) {
    doc["accelerators"] = nullptr;
    doc["accelerators_error"] = file.string() + " is not valid JSON";
  }
}

}  // namespace

WorkerStatus collect_worker_status(Context& ctx, const WorkerPaths& paths) {
  WorkerStatus st;
  ordered_json& doc = st.document;
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; it reads as not configured.
  const bool configured = std::filesystem::exists(paths.config_file, ec);
  doc["configured"] = configured;
  if (!configured) {
    for (const char* key : {"control_plane", "worker_ip", "hw_token"}) doc[key] = nullptr;
    doc["containers"] = ordered_json::array();
    for (const char* key : {"containers_source", "containers_error"}) doc[key] = nullptr;
    doc["missing_services"] = ordered_json::array();
    for (const char* key :
         {"k3s_manager", "boot_unit", "control_plane_redis", "accelerators", "accelerators_error"})
      doc[key] = nullptr;
    doc["up"] = false;
    return st;
  }
  const SettingsMap settings = read_env_file(paths.config_file);
  doc["control_plane"] = value_or_null(settings, kServerIpKey);
  doc["worker_ip"] = value_or_null(settings, kWorkerIpKey);
  auto token = settings.find(kHwTokenKey);
  // Only the masked token goes into the document, which is printed in full.
  doc["hw_token"] = token == settings.end() ? ordered_json() : ordered_json(mask_token(token->second));

  const ContainerList list = list_worker_containers(ctx, paths);
  ordered_json containers = ordered_json::array();
  // A failed listing already rules out "up", whatever containers it returned.
  bool containers_up = !list.error;
  for (const ContainerState& c : list.containers) {
    containers.push_back({{"service", c.service},
                          {"name", c.name},
                          {"state", c.state},
                          {"health", text_or_null(c.health)},
                          {"up", c.up()}});
  }
  ordered_json missing = ordered_json::array();
  for (const std::string& service : worker_services()) {
    bool found = false;
    // One running container is enough for a service, even if another of the same service is down.
    // A service whose containers are all down appears both in containers, with up false, and in
    // missing_services.
    for (const ContainerState& c : list.containers) found = found || (c.service == service && c.up());
    if (!found) {
      missing.push_back(service);
      containers_up = false;
    }
  }
  doc["containers"] = containers;
  doc["containers_source"] = list.source.empty() ? ordered_json() : ordered_json(list.source);
  doc["containers_error"] = text_or_null(list.error);
  doc["missing_services"] = missing;

  const bool session = tmux_session_runs(ctx);
  doc["k3s_manager"] = {{"session", kK3sSession}, {"running", session}};
  const BootUnit unit = look_up_boot_unit(ctx, paths);
  doc["boot_unit"] = {{"systemd", unit.systemd},
                      {"unit", unit.unit.empty() ? ordered_json() : ordered_json(unit.unit)},
                      {"enabled", unit.enabled},
                      {"error", unit.error.empty() ? ordered_json() : ordered_json(unit.error)}};

  // Starts as unreachable, so only an answered ping can turn reachable to true.
  ordered_json redis = {{"port", kRedisPort}, {"reachable", false}, {"error", nullptr}};
  auto cp = settings.find(kServerIpKey);
  // A missing and an empty address are handled alike: no ping is sent, and the error names the
  // setting.
  if (cp == settings.end() || cp->second.empty()) {
    redis["error"] = "no SERVER_IP in .env";
  } else {
    // Redis must answer PING: a port that only accepts connections is not
    // a control plane the worker can use.
    RedisAnswer answer = ping_control_plane(ctx, cp->second);
    redis["reachable"] = answer.kind == RedisAnswer::Kind::Answers;
    if (answer.kind != RedisAnswer::Kind::Answers) redis["error"] = redis_problem(answer);
  }
  doc["control_plane_redis"] = redis;
  add_accelerators(doc, paths);

  // All three must hold: with every container up and Redis answering, a missing tmux session still
  // makes the worker down.
  st.up = containers_up && session && redis["reachable"].get<bool>();
  doc["up"] = st.up;
  return st;
}

int show_status_json(Context& ctx, const WorkerPaths& paths) {
  WorkerStatus st = collect_worker_status(ctx, paths);
  // The `true` escapes non-ASCII characters, and the replace handler substitutes invalid UTF-8,
  // for instance in an error text, where the default handler would throw and print nothing.
  ctx.console.line(st.document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  return st.up ? 0 : 1;
}

}  // namespace fennrow
