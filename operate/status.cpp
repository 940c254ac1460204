/*
 * Gathers one look at the worker into a WorkerStatus and draws verdicts from it.
 * collect_worker_status fills the struct in stages and returns early when .env is missing or when
 * the text view has tried its container table, so the fields of later stages keep their defaults.
 * show_status passes the result to status_text, show_status_json to status_json. worker_up reads
 * fields that only the JSON view fills, so it yields false for a status collected for the text
 * view.
 */
#include "operate/status.h"

#include <chrono>
#include <filesystem>

#include "docker/commands.h"
#include "operate/control_plane.h"
#include "operate/k3s.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "survey/record.h"
#include "worker/settings.h"

namespace fennrow {

namespace {

std::optional<std::string> setting(const SettingsMap& settings, const std::string& key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

RedisStatus look_at_redis(Context& ctx, const std::optional<std::string>& control_plane) {
  // A SERVER_IP that is present but empty counts as missing, so no ping is tried without an
  // address.
  if (!control_plane || control_plane->empty()) return {.reachable = false, .error = "no SERVER_IP in .env"};
  // Redis must answer PING: a port that only accepts connections is not
  // a control plane the worker can use.
  const RedisAnswer answer = ping_control_plane(ctx, *control_plane);
  if (answer.kind == RedisAnswer::Kind::Answers) return {.reachable = true, .error = std::nullopt};
  return {.reachable = false, .error = redis_problem(answer)};
}

/// The survey's accelerator figures; the record's hw_token stays behind.
void look_at_accelerators(WorkerStatus& status, const WorkerPaths& paths) {
  const auto file = paths.work_dir / kSystemInfoDir / kSystemInfoFile;
  try {
    const Record record = Record::parse(read_file(file));
    const AcceleratorFigures figures = accelerator_figures(record);
    // The figures are collected in a local and stored only once everything has been read. An
    // exception on the way therefore leaves accelerators empty and sets accelerators_error, never
    // both.
    AcceleratorStatus found{.gpu_count = figures.gpu_count, .gpu_size = figures.gpu_size};
    auto gpu = record.find("gpu");
    // A missing gpu object or a platform that isn't a string is no error: platform just stays
    // empty while the figures are kept.
    if (gpu != record.end() && gpu->is_object()) {
      auto p = gpu->find("platform");
      if (p != gpu->end() && p->is_string()) found.platform = p->get<std::string>();
    }
    status.accelerators = found;
  } catch (const Error& e) {
    status.accelerators_error = e.what();
  } catch (const nlohmann::json::exception&) {
    status.accelerators_error = file.string() + " is not valid JSON";
  }
}

}  // namespace

bool WorkerStatus::manager_supervised() const {
  // Without this test the loop would find no unsupervised manager in an empty list and report
  // true.
  if (managers.empty()) return false;
  for (const ManagerStatus& m : managers)
    if (!m.supervised) return false;
  return true;
}

std::vector<ManagerStatus> manager_statuses(HostOs& host, const ManagerChain& chain) {
  std::vector<ManagerStatus> managers;
  for (const ManagerProcess& m : chain.managers)
    managers.push_back({.pid = m.pid, .user = account_name(host, m.uid), .supervised = m.supervised});
  return managers;
}

WorkerStatus collect_worker_status(Context& ctx, const WorkerPaths& paths, StatusView view) {
  WorkerStatus status;
  std::error_code ec;
  // The error_code overload doesn't throw; a lookup that fails returns false, so the worker then
  // counts as not configured.
  status.configured = std::filesystem::exists(paths.config_file, ec);
  if (!status.configured) return status;
  const SettingsMap settings = read_env_file(paths.config_file);
  status.control_plane = setting(settings, kServerIpKey);
  status.worker_ip = setting(settings, kWorkerIpKey);
  // The token is masked before it enters the struct, so neither renderer ever holds the full
  // value.
  if (auto token = setting(settings, kHwTokenKey)) status.hw_token = mask_token(*token);
  status.boot_unit = look_up_boot_unit(ctx, paths);
  status.managers = manager_statuses(ctx.host, find_manager_chain(ctx.host, paths));

  if (view == StatusView::Text) {
    RunResult r = ctx.runner.run({.argv = docker::compose_ps(), .cwd = paths.work_dir.string()});
    // A failed run isn't reported as an error; container_table stays empty and status_text prints
    // its "not running" line.
    if (r.ok()) status.container_table = std::move(r.out);
    return status;
  }
  status.containers = list_worker_containers(ctx, paths);
  status.session_exists = manager_session_runs(ctx);
  status.control_plane_redis = look_at_redis(ctx, status.control_plane);
  look_at_accelerators(status, paths);
  return status;
}

std::vector<std::string> missing_services(const ContainerList& list) {
  std::vector<std::string> missing;
  for (const std::string& service : worker_services()) {
    bool found = false;
    // One container that is up is enough for a service, even if others of the same service are
    // down.
    for (const ContainerState& c : list.containers) found = found || (c.service == service && c.up());
    if (!found) missing.push_back(service);
  }
  return missing;
}

bool worker_up(const WorkerStatus& status) {
  // The listing error is tested by itself because the list alone can't tell a failed look from an
  // empty one.
  return status.configured && !status.containers.error && missing_services(status.containers).empty() &&
         status.manager_runs() && status.control_plane_redis.reachable;
}

void show_status(Context& ctx, const WorkerPaths& paths) {
  // The heading goes out before the look, which may fail (an unreadable .env).
  const std::vector<std::string> heading = status_heading();
  for (const std::string& line : heading) ctx.console.line(line);
  const std::vector<std::string> lines = status_text(collect_worker_status(ctx, paths, StatusView::Text));
  // status_text begins with the same heading, so printing resumes at index heading.size(), which
  // is 2 for the two heading lines.
  for (size_t i = heading.size(); i < lines.size(); ++i) ctx.console.line(lines[i]);
}

int show_status_json(Context& ctx, const WorkerPaths& paths) {
  const WorkerStatus status = collect_worker_status(ctx, paths, StatusView::Json);
  // The true escapes non-ASCII characters. The replace handler substitutes invalid UTF-8, which
  // the default handler would answer with an exception, for instance in an error text quoted from
  // a program.
  ctx.console.line(status_json(status).dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  return worker_up(status) ? 0 : 1;
}

}  // namespace fennrow
