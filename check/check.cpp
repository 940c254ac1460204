// `check`: looks at Docker, the open-files limits, the control plane, the
// vendor services, free space, the accelerator tools and the clock without
// changing any of them.
#include "check/check.h"

#include <filesystem>
#include <thread>

#include "check/parse.h"
#include "operate/control_plane.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "survey/record.h"
#include "worker/settings.h"

namespace fennrow::check {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHeading = "🔍 Fennrow Worker Check";
constexpr const char* kDaemonJson = "/etc/docker/daemon.json";
constexpr size_t kHttpsBodyCap = 64 * 1024;
// A server that drips data keeps each wait short; this bounds the whole exchange.
constexpr std::chrono::milliseconds kHttpsTotalLimit{10000};
constexpr double kClockTolerance = 0.5;  // seconds

constexpr unsigned long long kGiB = 1024ULL * 1024 * 1024;
constexpr unsigned long long kWorkerDirFail = 2 * kGiB, kWorkerDirWarn = 20 * kGiB;
constexpr unsigned long long kDockerRootFail = 10 * kGiB, kDockerRootWarn = 50 * kGiB;

Item ok(std::string id, std::string name, std::string detail) {
  return Item{.id = std::move(id),
              .name = std::move(name),
              .result = Result::Ok,
              .detail = std::move(detail),
              .advice = {}};
}
Item warning(std::string id, std::string name, std::string detail, std::string advice) {
  return Item{.id = std::move(id),
              .name = std::move(name),
              .result = Result::Warning,
              .detail = std::move(detail),
              .advice = std::move(advice)};
}
Item failed(std::string id, std::string name, std::string detail, std::string advice) {
  return Item{.id = std::move(id),
              .name = std::move(name),
              .result = Result::Failed,
              .detail = std::move(detail),
              .advice = std::move(advice)};
}

/// A bounded run in the worker directory that reads nothing from our
/// standard input.
RunSpec probe(const WorkerPaths& paths, std::vector<std::string> argv) {
  return {.argv = std::move(argv),
          .input = Input::Closed,
          .cwd = paths.work_dir.string(),
          .timeout = kProbeLimit};
}

/// What went wrong with a run, in one line: the run-failure text and the
/// first line of the program's complaint.
std::string why(const RunSpec& spec, const RunResult& r) {
  std::string text = run_failure_text(spec, r);
  std::string err = first_line(r.err);
  if (r.started && !r.timed_out && !err.empty()) text += ": " + err;
  return text;
}

Item docker_client(Context& ctx, const WorkerPaths& paths) {
  const RunSpec spec = probe(paths, {"docker", "--version"});
  RunResult r = ctx.runner.run(spec);
  if (r.ok()) return ok("docker_client", "Docker client", first_line(r.out));
  return failed("docker_client", "Docker client", why(spec, r),
                "Install Docker: configure installs it from Docker's apt repository");
}

struct DaemonAnswer {
  Item item;
  std::optional<std::string> root_dir;
};

DaemonAnswer docker_daemon(Context& ctx, const WorkerPaths& paths) {
  const RunSpec spec = probe(paths, {"docker", "info", "--format", "{{.ServerVersion}} {{.DockerRootDir}}"});
  RunResult r = ctx.runner.run(spec);
  std::string line = first_line(r.out);
  if (r.ok() && !line.empty()) {
    size_t blank = line.find(' ');
    std::string version = line.substr(0, blank);
    std::optional<std::string> root;
    if (blank != std::string::npos && blank + 1 < line.size()) root = line.substr(blank + 1);
    return {ok("docker_daemon", "Docker daemon", "answers (server " + version + ")"), root};
  }
  return {
      failed("docker_daemon", "Docker daemon", why(spec, r),
             "Start the Docker daemon (sudo systemctl start docker) and let this user use it (group docker)"),
      std::nullopt};
}

Item docker_compose(Context& ctx, const WorkerPaths& paths) {
  const RunSpec spec = probe(paths, {"docker", "compose", "version"});
  RunResult r = ctx.runner.run(spec);
  if (r.ok()) return ok("docker_compose", "Docker Compose", first_line(r.out));
  return failed("docker_compose", "Docker Compose", why(spec, r),
                "Install the Docker Compose plugin (package docker-compose-plugin)");
}

std::string pair_text(unsigned long long soft, unsigned long long hard) {
  return "soft " + std::to_string(soft) + ", hard " + std::to_string(hard);
}

Item open_files(Context& ctx) {
  auto [soft, hard] = ctx.host.get_nofile();
  if (soft >= kNofileFloor && hard >= kNofileFloor)
    return ok("open_files", "Open-files limit", pair_text(soft, hard));
  return warning("open_files", "Open-files limit",
                 pair_text(soft, hard) + " (below " + std::to_string(kNofileFloor) + ")",
                 "configure sets both to the value you give it; a hard limit below " +
                     std::to_string(kNofileFloor) + " needs root (or /etc/security/limits.conf) to raise");
}

Item daemon_ulimits(Context& ctx) {
  const std::string advice =
      "configure writes default-ulimits nofile into " + std::string(kDaemonJson) + " and restarts Docker";
  std::optional<std::string> text = ctx.sysfiles.read(kDaemonJson);
  if (!text)
    return warning("daemon_ulimits", "Docker default-ulimits", std::string(kDaemonJson) + " not found",
                   advice);
  std::optional<NofilePair> nofile = daemon_default_nofile(*text);
  if (!nofile)
    return warning("daemon_ulimits", "Docker default-ulimits",
                   "no nofile entry in " + std::string(kDaemonJson), advice);
  if (nofile->soft >= kNofileFloor && nofile->hard >= kNofileFloor)
    return ok("daemon_ulimits", "Docker default-ulimits", "nofile " + pair_text(nofile->soft, nofile->hard));
  return warning(
      "daemon_ulimits", "Docker default-ulimits",
      "nofile " + pair_text(nofile->soft, nofile->hard) + " (below " + std::to_string(kNofileFloor) + ")",
      advice);
}

/// Which control plane the check looks at, and where it came from.
struct ControlPlaneChoice {
  std::optional<std::string> address;
  std::string source;   // "--control_plane" or "SERVER_IP of .env"
  std::string missing;  // why there is none to probe, when there is none
};

ControlPlaneChoice choose_control_plane(const std::optional<std::string>& option, bool env_file,
                                        const SettingsMap& settings) {
  if (option) {
    if (option->empty())
      return {.address = std::nullopt, .source = "--control_plane", .missing = "--control_plane is empty"};
    return {.address = option, .source = "--control_plane", .missing = {}};
  }
  auto it = settings.find("SERVER_IP");
  if (it != settings.end() && !it->second.empty())
    return {.address = it->second, .source = "SERVER_IP of .env", .missing = {}};
  std::string why = !env_file              ? "no control plane given and no .env here"
                    : it == settings.end() ? "no control plane given and no SERVER_IP in .env"
                                           : "no control plane given and SERVER_IP in .env is empty";
  return {.address = std::nullopt, .source = {}, .missing = why};
}

Item redis(Context& ctx, const ControlPlaneChoice& control_plane) {
  const char* id = "control_plane_redis";
  const char* name = "Control plane Redis";
  if (!control_plane.address) {
    if (control_plane.source == "--control_plane")
      return failed(id, name, control_plane.missing, "Pass the control plane's address: --control_plane IP");
    return warning(id, name, control_plane.missing, "Pass --control_plane IP, or run configure first");
  }
  const std::string& address = *control_plane.address;
  const std::string where = address + ":" + std::to_string(kRedisPort);
  RedisAnswer answer = ping_control_plane(ctx, address);
  const std::string check_redis = "Check the control plane's Redis (redis-cli -h " + address + " ping)";
  switch (answer.kind) {
    case RedisAnswer::Kind::Answers:
      return ok(id, name, where + " answers PING: " + answer.reply + " (" + control_plane.source + ")");
    case RedisAnswer::Kind::NotRedis:
      return failed(id, name, where + " " + redis_problem(answer) + " (" + control_plane.source + ")",
                    "Another program holds the port. " + check_redis);
    case RedisAnswer::Kind::Silent:
      return failed(id, name, where + " " + redis_problem(answer) + " (" + control_plane.source + ")",
                    "Something takes connections there without answering as Redis. " + check_redis);
    case RedisAnswer::Kind::Failed:
      return failed(id, name, "Cannot connect to Redis on " + where + " (" + answer.description + ")",
                    "Please check if the control plane is running and accessible.");
    case RedisAnswer::Kind::Error:
      break;
  }
  return failed(id, name, answer.description,
                "Give the control plane as an IPv4 address or a name that resolves to one");
}

struct Service {
  const char* id;
  const char* name;
  const char* setting;
};

Item https_service(Context& ctx, const Service& service, const std::string& base) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  long status = 0;
  size_t received = 0;
  bool enough = false;
  HttpRequest req{
      .url = url,
      .connect_timeout = kHttpsConnectLimit,
      .idle_timeout = kHttpsIdleLimit,
      .sink =
          [&](const char*, size_t size) {
            received += size;
            enough = received >= kHttpsBodyCap;
            return !enough;
          },
      .on_headers = [&](long s, const auto&) { status = s; },
      .total_timeout = kHttpsTotalLimit,
  };
  try {
    ctx.http.get(req);
  } catch (const Error& e) {
    if (!enough)
      return failed(
          service.id, service.name, url + ": " + e.what(),
          std::string("Check the network path (HTTPS_PROXY), the trusted CAs (SSL_CERT_FILE) and ") +
              service.setting);
  }
  return ok(service.id, service.name,
            url + " answered (HTTP " + std::to_string(status) + ") with a trusted certificate");
}

Item free_space(Context& ctx, const WorkerPaths& paths, const char* id, const char* name,
                const std::string& dir, unsigned long long fail_below, unsigned long long warn_below) {
  const RunSpec spec = probe(paths, {"df", "-P", "-k", dir});
  RunResult r = ctx.runner.run(spec);
  std::optional<unsigned long long> avail;
  if (r.ok()) avail = df_available_bytes(r.out);
  if (!avail)
    return warning(id, name, dir + ": " + (r.ok() ? "df gave no figure" : why(spec, r)),
                   "Check that " + dir + " exists and is mounted");
  const std::string detail = gib_text(*avail) + " free in " + dir;
  if (*avail < fail_below)
    return failed(id, name, detail,
                  "Free space: images, containers and results need at least " + gib_text(fail_below));
  if (*avail < warn_below)
    return warning(id, name, detail,
                   "Models and results need room; " + gib_text(warn_below) + " or more is advised");
  return ok(id, name, detail);
}

std::optional<std::string> accelerator_from_survey(const WorkerPaths& paths) {
  try {
    Record record = Record::parse(read_file(paths.work_dir / kSystemInfoDir / kSystemInfoFile));
    auto gpu = record.find("gpu");
    if (gpu == record.end() || !gpu->is_object()) return std::nullopt;
    auto platform = gpu->find("platform");
    if (platform == gpu->end() || !platform->is_string()) return "cpu";
    const std::string p = platform->get<std::string>();
    if (p == "NVIDIA") return "nvidia";
    if (p == "AMD") return "amd";
    if (p.starts_with("Habana")) return "habana";
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Item accelerator_tools(Context& ctx, const WorkerPaths& paths, const std::optional<std::string>& type,
                       const std::string& source) {
  const char* id = "accelerator_tools";
  const char* name = "Accelerator tools";
  if (!type)
    return warning(id, name, "accelerator type unknown (no option, no survey)",
                   "Pass --accelerator_type nvidia, amd, habana or cpu");
  std::vector<std::string> argv;
  if (*type == "nvidia") argv = {"nvidia-smi", "-L"};
  if (*type == "amd") argv = {"rocm-smi", "--showproductname"};
  if (*type == "habana") argv = {"hl-smi"};
  if (argv.empty()) return ok(id, name, "none needed for " + *type + " (" + source + ")");
  const RunSpec spec = probe(paths, argv);
  RunResult r = ctx.runner.run(spec);
  if (r.ok()) {
    std::string line = first_line(r.out);
    return ok(id, name, argv[0] + " answers" + (line.empty() ? "" : ": " + line) + " (" + source + ")");
  }
  return failed(id, name, why(spec, r) + " (" + *type + " from " + source + ")",
                "Install the " + *type + " driver and its tools so that " + argv[0] + " answers");
}

Item clock_offset(Context& ctx, const WorkerPaths& paths, const std::string& server) {
  const char* id = "clock_offset";
  const char* name = "Clock offset";
  // -q only queries: the clock is not changed.
  const RunSpec spec = probe(paths, {"ntpdate", "-q", "-p", "1", server});
  RunResult r = ctx.runner.run(spec);
  if (!r.started)
    return warning(id, name, why(spec, r), "Install ntpdate (provision uses it to sync the clock)");
  if (!r.ok())
    return warning(id, name, "NTP server " + server + " did not answer: " + why(spec, r),
                   "Check that UDP port 123 to " + server + " is open (FENNROW_NTP_SERVER names the server)");
  std::optional<double> offset = ntpdate_offset(r.out);
  if (!offset)
    return warning(id, name, "ntpdate -q " + server + " gave no offset",
                   "Run ntpdate -q " + server + " by hand and look at its answer");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.4f s", *offset);
  const std::string detail = std::string(buf) + " from " + server + " (ntpdate -q; the clock is not changed)";
  if (*offset > kClockTolerance || *offset < -kClockTolerance)
    return warning(id, name, detail,
                   "provision syncs the clock with ntpdate; better run an NTP client (chrony)");
  return ok(id, name, detail);
}

const char* result_word(Result r) {
  switch (r) {
    case Result::Ok:
      return "ok";
    case Result::Warning:
      return "warning";
    case Result::Failed:
      break;
  }
  return "failed";
}

}  // namespace

void run_in_threads(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (const auto& t : tasks) threads.emplace_back(t);
  for (auto& t : threads) t.join();
}

void run_in_order(const std::vector<std::function<void()>>& tasks) {
  for (const auto& t : tasks) t();
}

std::vector<Item> run_checks(Context& ctx, const WorkerPaths& paths, const Options& options,
                             const TaskRunner& run_tasks) {
  // Everything the probes need is read here, before any of them starts.
  SettingsMap settings;
  std::error_code ec;
  const bool env_file = fs::exists(paths.config_file, ec);
  if (env_file) {
    try {
      settings = read_env_file(paths.config_file);
    } catch (const Error&) {
    }
  }
  const ControlPlaneChoice control_plane = choose_control_plane(options.control_plane, env_file, settings);
  std::optional<std::string> accel = options.accelerator_type;
  std::string accel_source = "--accelerator_type";
  if (!accel) {
    accel = accelerator_from_survey(paths);
    accel_source = "survey";
  }
  if (!accel && settings.count("GPU_COUNT") && settings["GPU_COUNT"] == "0") {
    accel = "cpu";
    accel_source = ".env GPU_COUNT=0";
  }
  const Service services[] = {{"ip_echo", "IP echo service", "FENNROW_IP_ECHO_URL"},
                              {"backend", "Vendor backend", "FENNROW_BACKEND_URL"},
                              {"content_server", "Content server", "FENNROW_CONTENT_URL"}};
  std::vector<std::string> bases;
  for (const Service& s : services) bases.push_back(service_setting(ctx.env, s.setting));
  const std::string ntp_server = service_setting(ctx.env, "FENNROW_NTP_SERVER");

  std::vector<Item> items(13);
  auto guarded = [&](size_t slot, const char* id, const char* name, std::function<void()> body) {
    return [&items, slot, id, name, body] {
      try {
        body();
      } catch (const std::exception& e) {
        items[slot] = failed(id, name, e.what(), "Run the check again; report this if it persists");
      }
    };
  };
  items[10] = warning("disk_docker_root", "Free space in Docker's root directory",
                      "unknown: the Docker daemon did not say where its root directory is",
                      "Start the Docker daemon, then check again");
  items[3] = open_files(ctx);
  items[4] = daemon_ulimits(ctx);
  std::vector<std::function<void()>> tasks = {
      guarded(0, "docker_client", "Docker client", [&] { items[0] = docker_client(ctx, paths); }),
      guarded(1, "docker_daemon", "Docker daemon",
              [&] {
                DaemonAnswer d = docker_daemon(ctx, paths);
                items[1] = d.item;
                if (d.root_dir)
                  items[10] =
                      free_space(ctx, paths, "disk_docker_root", "Free space in Docker's root directory",
                                 *d.root_dir, kDockerRootFail, kDockerRootWarn);
              }),
      guarded(2, "docker_compose", "Docker Compose", [&] { items[2] = docker_compose(ctx, paths); }),
      guarded(5, "control_plane_redis", "Control plane Redis", [&] { items[5] = redis(ctx, control_plane); }),
      guarded(6, services[0].id, services[0].name,
              [&] { items[6] = https_service(ctx, services[0], bases[0]); }),
      guarded(7, services[1].id, services[1].name,
              [&] { items[7] = https_service(ctx, services[1], bases[1]); }),
      guarded(8, services[2].id, services[2].name,
              [&] { items[8] = https_service(ctx, services[2], bases[2]); }),
      guarded(9, "disk_worker_dir", "Free space in the worker directory",
              [&] {
                items[9] = free_space(ctx, paths, "disk_worker_dir", "Free space in the worker directory",
                                      paths.work_dir.string(), kWorkerDirFail, kWorkerDirWarn);
              }),
      guarded(11, "accelerator_tools", "Accelerator tools",
              [&] { items[11] = accelerator_tools(ctx, paths, accel, accel_source); }),
      guarded(12, "clock_offset", "Clock offset", [&] { items[12] = clock_offset(ctx, paths, ntp_server); }),
  };
  run_tasks(tasks);
  return items;
}

std::vector<std::string> check_lines(const std::vector<Item>& items) {
  std::vector<std::string> lines;
  for (const Item& i : items) {
    const char* mark = i.result == Result::Ok ? "✅ " : i.result == Result::Warning ? "⚠️  " : "❌ ";
    lines.push_back(mark + i.name + ": " + i.detail);
    if (i.result != Result::Ok) lines.push_back("   " + i.advice);
  }
  return lines;
}

nlohmann::ordered_json check_json(const std::vector<Item>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  int failures = 0, warnings = 0;
  for (const Item& i : items) {
    list.push_back(
        {{"id", i.id},
         {"name", i.name},
         {"result", result_word(i.result)},
         {"detail", i.detail},
         {"advice", i.result == Result::Ok ? nlohmann::ordered_json() : nlohmann::ordered_json(i.advice)}});
    failures += i.result == Result::Failed;
    warnings += i.result == Result::Warning;
  }
  return {{"checks", list}, {"failed", failures}, {"warnings", warnings}, {"ok", failures == 0}};
}

void show_check(Context& ctx, const WorkerPaths& paths, const Options& options, bool json,
                const TaskRunner& run_tasks) {
  std::vector<Item> items = run_checks(ctx, paths, options, run_tasks);
  int failures = 0, warnings = 0;
  for (const Item& i : items) {
    failures += i.result == Result::Failed;
    warnings += i.result == Result::Warning;
  }
  if (json) {
    ctx.console.line(check_json(items).dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    ctx.console.line(kHeading);
    ctx.console.line(rule(40));
    for (const std::string& line : check_lines(items)) ctx.console.line(line);
    ctx.console.line(rule(40));
    if (failures)
      ctx.console.line("❌ " + std::to_string(failures) + " of " + std::to_string(items.size()) +
                       " checks failed");
    else if (warnings)
      ctx.console.line("✅ No check failed (" + std::to_string(warnings) + " with a warning)");
    else
      ctx.console.line("✅ All checks passed");
  }
  if (failures) throw Error::report(1, {});
}

}  // namespace fennrow::check
