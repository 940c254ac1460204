#pragma once

// `check`: a preflight that changes nothing. Each check names what it looked
// at, gives a result and, when the result is not fine, one line of advice.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/context.h"
#include "worker/limits.h"
#include "worker/paths.h"

namespace fennrow::check {

enum class Result { Ok, Warning, Failed };

struct Item {
  std::string id;    // stable key for scripts: "docker_client", "clock_offset", ...
  std::string name;  // what the line calls it
  Result result = Result::Ok;
  std::string detail;  // what was found
  std::string advice;  // one line when the result is not Ok
};

/// What one check found; the table of checks gives it its id and name.
struct Finding {
  Result result = Result::Ok;
  std::string detail;
  std::string advice;
};

/// What the checks read, gathered before any of them starts (check.cpp).
struct Probes;

/// One check: its stable id, the name its line shows, and its probe. Adding
/// a check is one row in check.cpp and its probe; docs/check.schema.json and
/// the README's example name every id (a test holds them to the table).
/// Probes are independent: each gives the same finding run alone, in any
/// order or beside the others. What several read is gathered before they
/// start, or, for the Docker daemon's answer, asked once by the first that
/// needs it while another that needs it meanwhile waits for that answer.
struct CheckRow {
  const char* id;
  const char* name;
  Finding (*probe)(Probes&);
};

/// Every check, in the order they are shown.
std::span<const CheckRow> check_table();

struct Options {
  std::optional<std::string> control_plane;     // else SERVER_IP of .env
  std::optional<std::string> accelerator_type;  // else what the survey found
};

/// Runs every task of a batch of independent probes once, in any order or
/// side by side.
using TaskRunner = std::function<void(const std::vector<std::function<void()>>& tasks)>;
/// The real TaskRunner: each task on its own thread, so the whole check
/// takes as long as its slowest probe.
void run_in_threads(const std::vector<std::function<void()>>& tasks);
/// Each task after the other, in the order given: for tests on fakes.
void run_in_order(const std::vector<std::function<void()>>& tasks);

/// Every probe has its own time limit (at most kProbeLimit for a program,
/// kHttpsConnectLimit + kHttpsIdleLimit for a service, the provision probe
/// for Redis), and the probes run side by side, so the check ends well
/// within 30 s when every service stalls.
inline constexpr std::chrono::milliseconds kProbeLimit{8000};
inline constexpr std::chrono::milliseconds kHttpsConnectLimit{5000};
inline constexpr std::chrono::milliseconds kHttpsIdleLimit{5000};

/// All checks, in the order they are shown.
std::vector<Item> run_checks(Context& ctx, const WorkerPaths& paths, const Options& options,
                             const TaskRunner& run_tasks = run_in_threads);

/// The lines a person reads: one per check, advice indented below it.
std::vector<std::string> check_lines(const std::vector<Item>& items);
/// The same as data.
nlohmann::ordered_json check_json(const std::vector<Item>& items);

/// The `check` command: prints lines or JSON; returns 1 when any check
/// failed, else 0.
int show_check(Context& ctx, const WorkerPaths& paths, const Options& options, bool json,
               const TaskRunner& run_tasks = run_in_threads);

}  // namespace fennrow::check
