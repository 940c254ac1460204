/*
 * Lists the worker's containers with their state and health. list_worker_containers asks Compose
 * for JSON first and, where that gives nothing usable, collects the container IDs and passes them
 * to docker inspect. One parser for each format turns the output into the same ContainerState,
 * returning nullopt for unreadable text and an empty list for no containers. The result carries a
 * source on success and an error on failure.
 */
#include "operate/containers.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "docker/commands.h"
#include "operate/runs.h"
#include "platform/text.h"

namespace fennrow {

namespace {

using nlohmann::json;

// Applies to each command separately, so a listing that needs all three can take nearly 30 s.
constexpr std::chrono::milliseconds kDockerLimit{10000};

std::string text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key, a null or a number gives an empty string instead of an exception.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> health_of(const std::string& text) {
  // Empty text means that no health was reported, which is kept apart from a reported status.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<ContainerState> from_compose_entry(const json& e) {
  if (!e.is_object()) return std::nullopt;
  ContainerState c{
      .service = text_member(e, "Service"),
      .name = text_member(e, "Name"),
      .state = text_member(e, "State"),
      .health = health_of(text_member(e, "Health")),
  };
  // As docker inspect names them: a leading "/" is not part of the name.
  if (c.name.starts_with("/")) c.name.erase(0, 1);
  return c;
}

std::string trimmed(std::string_view s) { return std::string(trim(s, kBlanksAndLineEnds)); }

}  // namespace

std::optional<std::vector<ContainerState>> parse_compose_ps_json(const std::string& text) {
  const std::string body = trimmed(text);
  std::vector<ContainerState> out;
  if (body.empty()) return out;  // no containers
  try {
    // Compose v2 releases differ: some print one array, "[{...},{...}]", others one object a line,
    // "{...}\n{...}". The first character tells which.
    if (body.front() == '[') {
      json all = json::parse(body);
      for (const auto& e : all) {
        auto c = from_compose_entry(e);
        // One entry that is no object rejects the whole text, so a partial list never passes for a
        // full one.
        if (!c) return std::nullopt;
        out.push_back(*c);
      }
      return out;
    }
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
      if (trimmed(line).empty()) continue;
      auto c = from_compose_entry(json::parse(line));
      if (!c) return std::nullopt;
      out.push_back(*c);
    }
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<ContainerState>> parse_docker_inspect(const std::string& text) {
  try {
    // Empty text is a parse error here and gives nullopt, unlike in parse_compose_ps_json.
    json all = json::parse(text);
    if (!all.is_array()) return std::nullopt;
    std::vector<ContainerState> out;
    for (const auto& e : all) {
      if (!e.is_object()) return std::nullopt;
      ContainerState c;
      c.name = text_member(e, "Name");
      if (c.name.starts_with("/")) c.name.erase(0, 1);
      auto state = e.find("State");
      // State is an object in this format, with the health nested inside it. Absent parts leave
      // their fields empty and do not reject the container.
      if (state != e.end() && state->is_object()) {
        c.state = text_member(*state, "Status");
        auto health = state->find("Health");
        if (health != state->end() && health->is_object())
          c.health = health_of(text_member(*health, "Status"));
      }
      auto config = e.find("Config");
      if (config != e.end() && config->is_object()) {
        auto labels = config->find("Labels");
        // Compose labels its containers with the service name; a container without the label keeps
        // an empty service.
        if (labels != config->end() && labels->is_object())
          c.service = text_member(*labels, "com.docker.compose.service");
      }
      out.push_back(c);
    }
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

ContainerList list_worker_containers(Context& ctx, const WorkerPaths& paths) {
  ContainerList list;
  RunSpec ps = bounded_run(paths, docker::compose_ps_json(), kDockerLimit);
  RunResult r = ctx.runner.run(ps);
  // Empty output is "no containers" only when Compose did not complain:
  // docker-compose 1.29 answers an option it lacks with its usage on
  // standard error and status 0.
  if (r.ok() && !(trimmed(r.out).empty() && !trimmed(r.err).empty())) {
    // Output that does not parse is no failure yet; control falls through to the lookup by ID.
    if (auto parsed = parse_compose_ps_json(r.out)) {
      list.containers = std::move(*parsed);
      list.source = "compose ps";
      return list;
    }
  }
  // A command that could not start or ran out of time ends the listing. A plain non-zero exit goes
  // on, since an older Compose may just have refused the option.
  if (!r.started || r.timed_out) {
    list.error = failed_run_text(ps, r, Complaint::UpToLineEnd);
    return list;
  }
  // Compose v1 has no JSON output: the containers' IDs, then docker inspect.
  RunSpec ids = bounded_run(paths, docker::compose_ps_ids(), kDockerLimit);
  RunResult ri = ctx.runner.run(ids);
  if (!ri.ok()) {
    list.error = failed_run_text(ids, ri, Complaint::UpToLineEnd);
    return list;
  }
  std::vector<std::string> container_ids;
  std::istringstream words(ri.out);
  for (std::string id; words >> id;) container_ids.push_back(id);
  list.source = "docker inspect";
  // docker inspect needs at least one ID, so an empty project returns here, with a source and no
  // error.
  if (container_ids.empty()) return list;  // no containers
  RunSpec inspect = bounded_run(paths, docker::inspect(container_ids), kDockerLimit);
  RunResult rr = ctx.runner.run(inspect);
  std::optional<std::vector<ContainerState>> parsed;
  if (rr.ok()) parsed = parse_docker_inspect(rr.out);
  if (!parsed) {
    // The source was set before inspect ran, so it is taken back on failure.
    list.source.clear();
    list.error =
        rr.ok() ? "docker inspect gave no JSON array" : failed_run_text(inspect, rr, Complaint::UpToLineEnd);
    return list;
  }
  list.containers = std::move(*parsed);
  return list;
}

}  // namespace fennrow
