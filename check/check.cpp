// `check`: looks at Docker, the open-files limits, the control plane, the
// vendor services, free space, the accelerator tools and the clock without
// changing any of them.
#include "check/check.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "check/accelerator_container.h"
#include "check/parse.h"
#include "docker/commands.h"
#include "operate/clock_sync.h"
#include "operate/control_plane.h"
#include "operate/runs.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "survey/record.h"
#include "worker/host_record.h"
#include "worker/services.h"
#include "worker/settings.h"

namespace fennrow::check {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHeading = "🔍 Fennrow Worker Check";
// The root page's content does not matter to the check, so https_service stops reading at 65536
// bytes.
constexpr size_t kHttpsBodyCap = 64 * 1024;
// A server that drips data keeps each wait short; this bounds the whole exchange.
constexpr std::chrono::milliseconds kHttpsTotalLimit{10000};
// Applies in both directions, and an offset of exactly 0.5 still passes.
constexpr double kClockTolerance = 0.5;  // seconds

constexpr unsigned long long kGiB = 1024ULL * 1024 * 1024;
// Both limits are exclusive lower bounds: 1.9 GiB fails, 2 GiB up to just under 20 GiB warns, and
// 20 GiB passes.
constexpr unsigned long long kWorkerDirFail = 2 * kGiB, kWorkerDirWarn = 20 * kGiB;
// Read like the pair above, with more room asked for: below 10 GiB fails, below 50 GiB warns.
constexpr unsigned long long kDockerRootFail = 10 * kGiB, kDockerRootWarn = 50 * kGiB;

// The advice stays empty because check_lines and check_json show advice only for the other two
// results.
Finding ok(std::string detail) {
  return Finding{.result = Result::Ok, .detail = std::move(detail), .advice = {}};
}
Finding warning(std::string detail, std::string advice) {
  return Finding{.result = Result::Warning, .detail = std::move(detail), .advice = std::move(advice)};
}
Finding failed(std::string detail, std::string advice) {
  return Finding{.result = Result::Failed, .detail = std::move(detail), .advice = std::move(advice)};
}

}  // namespace

/// What the Docker daemon said when asked for its version and root
/// directory.
struct DaemonAnswer {
  // Kept beside the result because the failure texts are built from both.
  RunSpec spec;
  RunResult result;
  // Needs a zero exit and a non-empty first line. The client's exit status alone does not prove
  // that the daemon answered.
  std::optional<std::string> version;   // set when the daemon answered
  std::optional<std::string> root_dir;  // set when it also named its root directory
  /// What asking threw instead (an interrupt is never kept here).
  std::exception_ptr failure;
};

/// The daemon's answer, which two checks read: the daemon's own and the
/// free space in Docker's root directory. Neither passes anything to the
/// other: whichever asks first runs the query, once, and one that asks
/// while it runs waits for its answer instead of asking again. So each runs
/// correctly alone, in any order, or beside the other.
class DaemonQuery {
 public:
  // The lock is held while the command runs, which is what makes a second caller wait. The
  // reference stays valid after the lock is released: once set, the answer is not replaced, and it
  // lives as long as the Probes object.
  const DaemonAnswer& answer(Context& ctx, const WorkerPaths& paths) {
    std::lock_guard lock(mutex_);
    // An interrupt leaves no answer: it ends this probe, and the next to ask
    // meets it again.
    if (!answer_) answer_ = ask(ctx, paths);
    return *answer_;
  }

 private:
  // Fills in as much as the run allows and leaves the rest unset. The readers test version,
  // root_dir and failure, and not the raw output.
  static DaemonAnswer ask(Context& ctx, const WorkerPaths& paths) {
    DaemonAnswer a{.spec = bounded_run(paths, docker::daemon_version_and_root(), kProbeLimit),
                   .result = {},
                   .version = std::nullopt,
                   .root_dir = std::nullopt,
                   .failure = nullptr};
    try {
      a.result = ctx.runner.run(a.spec);
    } catch (const std::exception&) {
      // Kept, whichever probe asked: the daemon's check reports it, the
      // free-space check finds no root directory.
      a.failure = std::current_exception();
      return a;
    }
    // The line holds the version, a blank and the root directory. "27.1.1 /var/lib/docker" is
    // split at index 6 into "27.1.1" and "/var/lib/docker". Only the first blank splits, so a
    // directory name with blanks stays whole.
    const std::string line = first_line(a.result.out);
    if (!a.result.ok() || line.empty()) return a;
    const size_t blank = line.find(' ');
    // Without a blank, the position is npos and substr takes the whole line as the version.
    a.version = line.substr(0, blank);
    // A blank at the very end names no directory, so root_dir stays unset instead of becoming an
    // empty path for df.
    if (blank != std::string::npos && blank + 1 < line.size()) a.root_dir = line.substr(blank + 1);
    return a;
  }

  std::mutex mutex_;
  std::optional<DaemonAnswer> answer_;
};

/// Which control plane the check looks at, and where it came from.
struct ControlPlaneChoice {
  std::optional<std::string> address;
  std::string source;  // "--control_plane" or "SERVER_IP of .env"
  // Read only when address is empty; with an address it is left at its default.
  Finding none;        // the finding when there is no address to probe: why, and what to do
};

/// What the probes read: gathered before any of them starts, apart from the
/// daemon's answer, asked once by the first probe that needs it.
struct Probes {
  // The context and the paths are references, so both must outlive every probe.
  Context& ctx;
  const WorkerPaths& paths;
  ControlPlaneChoice control_plane;
  std::optional<std::string> accelerator;
  std::string accelerator_source;
  std::string ip_echo_url, backend_url, content_url, ntp_server;
  // The one member that changes while probes run, possibly in several threads; it does its own
  // locking.
  DaemonQuery daemon;
};

namespace {

// Asks the client alone, so a stopped daemon shows up in the next row and not here.
Finding docker_client(Probes& p) {
  const RunSpec spec = bounded_run(p.paths, docker::version(), kProbeLimit);
  RunResult r = p.ctx.runner.run(spec);
  if (r.ok()) return ok(first_line(r.out));
  return failed(failed_run_text(spec, r, Complaint::FirstLine),
                "Install Docker: configure installs it from Docker's apt repository");
}

// Any version is enough. An answer that names no root directory still passes here and only affects
// the free-space row.
Finding docker_daemon(Probes& p) {
  const DaemonAnswer& a = p.daemon.answer(p.ctx, p.paths);
  if (a.failure) std::rethrow_exception(a.failure);  // its row says what any probe's failure says
  if (a.version) return ok("answers (server " + *a.version + ")");
  // A client that exited 0 and named no server did not hear the daemon.
  return failed(
      a.result.ok() ? docker::daemon_silence_text(a.spec, a.result)
                    : failed_run_text(a.spec, a.result, Complaint::FirstLine),
      "Start the Docker daemon (sudo systemctl start docker) and let this user use it (group docker)");
}

Finding docker_compose(Probes& p) {
  const RunSpec spec = bounded_run(p.paths, docker::compose_version(), kProbeLimit);
  RunResult r = p.ctx.runner.run(spec);
  if (r.ok()) return ok(first_line(r.out));
  return failed(failed_run_text(spec, r, Complaint::FirstLine),
                "Install the Docker Compose plugin (package docker-compose-plugin)");
}

std::string pair_text(unsigned long long soft, unsigned long long hard) {
  return "soft " + std::to_string(soft) + ", hard " + std::to_string(hard);
}

// Both limits have to reach the minimum. Falling short is a warning and not a failure, so it does
// not change the exit status.
Finding open_files(Probes& p) {
  auto [soft, hard] = p.ctx.host.get_nofile();
  if (soft >= kBenchmarkNofileMinimum && hard >= kBenchmarkNofileMinimum) return ok(pair_text(soft, hard));
  return warning(pair_text(soft, hard) + " (below " + std::to_string(kBenchmarkNofileMinimum) + ")",
                 "configure sets both to the value you give it; a hard limit below " +
                     std::to_string(kBenchmarkNofileMinimum) +
                     " needs root (or /etc/security/limits.conf) to raise");
}

// Distinguishes three shortcomings: no file, no nofile entry, and values too low. Each is a
// warning with the same advice, since configure remedies all of them.
Finding daemon_ulimits(Probes& p) {
  const std::string advice = "configure writes default-ulimits nofile into " +
                             std::string(host_record::kDaemonJson) + " and restarts Docker";
  std::optional<std::string> text = p.ctx.sysfiles.read(host_record::kDaemonJson);
  if (!text) return warning(std::string(host_record::kDaemonJson) + " not found", advice);
  std::optional<NofilePair> nofile = daemon_default_nofile(*text);
  if (!nofile) return warning("no nofile entry in " + std::string(host_record::kDaemonJson), advice);
  if (nofile->soft >= kBenchmarkNofileMinimum && nofile->hard >= kBenchmarkNofileMinimum)
    return ok("nofile " + pair_text(nofile->soft, nofile->hard));
  return warning("nofile " + pair_text(nofile->soft, nofile->hard) + " (below " +
                     std::to_string(kBenchmarkNofileMinimum) + ")",
                 advice);
}

/// .env as the check finds it: absent, unreadable, or read.
struct EnvFile {
  bool exists = false;
  std::optional<std::string> unreadable;  // why it cannot be read, when it exists but cannot
  SettingsMap settings;
};

// An Error while reading is kept as text and not thrown, so an unreadable .env costs one row its
// address and the other checks still run.
EnvFile read_env_for_check(const fs::path& path) {
  EnvFile env;
  std::error_code ec;
  env.exists = fs::exists(path, ec);
  if (ec) {
    // Treating it as existing keeps choose_control_plane from claiming that there is no .env.
    env.exists = true;  // perhaps: a directory on the way that this user may not search
    env.unreadable = "Cannot read '" + path.string() + "': " + ec.message();
  } else if (env.exists) {
    try {
      env.settings = read_env_file(path);
    } catch (const Error& e) {
      env.unreadable = e.what();
    }
  }
  return env;
}

// The option wins over .env. An option given but empty is a failure and does not fall back to
// .env, because the caller did ask for a particular address. Having no address from either place
// is only a warning.
ControlPlaneChoice choose_control_plane(const std::optional<std::string>& option, const EnvFile& env) {
  if (option) {
    if (option->empty())
      return {
          .address = std::nullopt,
          .source = "--control_plane",
          .none = failed("--control_plane is empty", "Pass the control plane's address: --control_plane IP")};
    return {.address = option, .source = "--control_plane", .none = {}};
  }
  // Has to come before the lookup: the settings of an unreadable file are empty, and the row would
  // wrongly say that SERVER_IP is missing.
  if (env.unreadable)
    return {.address = std::nullopt,
            .source = {},
            .none = warning("no control plane given and .env cannot be read (" + *env.unreadable + ")",
                            "Pass --control_plane IP, or make .env a file this user can read")};
  auto it = env.settings.find(kServerIpKey);
  if (it != env.settings.end() && !it->second.empty())
    return {.address = it->second, .source = "SERVER_IP of .env", .none = {}};
  // The order matters: a missing file also has no SERVER_IP entry, so its absence is tested first
  // to give the more exact reason.
  std::string why = !env.exists                ? "no control plane given and no .env here"
                    : it == env.settings.end() ? "no control plane given and no SERVER_IP in .env"
                                               : "no control plane given and SERVER_IP in .env is empty";
  return {.address = std::nullopt,
          .source = {},
          .none = warning(why, "Pass --control_plane IP, or run configure first")};
}

/// Redis must answer PING: a port that only accepts connections is not a
/// control plane the worker can use.
Finding control_plane_redis(Probes& p) {
  const ControlPlaneChoice& cp = p.control_plane;
  // Without an address nothing is contacted, and the finding prepared by choose_control_plane
  // becomes the row.
  if (!cp.address) return cp.none;
  const std::string& address = *cp.address;
  const std::string where = address + ":" + std::to_string(kRedisPort);
  RedisAnswer answer = ping_control_plane(p.ctx, address);
  const std::string check_redis = "Check the control plane's Redis (redis-cli -h " + address + " ping)";
  switch (answer.kind) {
    case RedisAnswer::Kind::Answers:
      return ok(where + " answers PING: " + answer.reply + " (" + cp.source + ")");
    case RedisAnswer::Kind::NotRedis:
      return failed(where + " " + redis_problem(answer) + " (" + cp.source + ")",
                    "Another program holds the port. " + check_redis);
    case RedisAnswer::Kind::Silent:
      return failed(where + " " + redis_problem(answer) + " (" + cp.source + ")",
                    "Something takes connections there without answering as Redis. " + check_redis);
    case RedisAnswer::Kind::Failed:
      return failed("Cannot connect to Redis on " + where + " (" + answer.description + ")",
                    "Please check if the control plane is running and accessible.");
    // Leaves the switch for the final return, whose advice is about the form of the address and
    // not about the Redis server.
    case RedisAnswer::Kind::Error:
      break;
  }
  return failed(answer.description,
                "Give the control plane as an IPv4 address or a name that resolves to one");
}

/// GET of a service's root over verified HTTPS; `setting` names the
/// variable that moves the service.
Finding https_service(Probes& p, const std::string& base, const char* setting) {
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  // Filled in when the headers arrive. Any HTTP status counts as an answer, so a 404 passes: the
  // row is about reachability and the certificate, not about the page.
  long status = 0;
  size_t received = 0;
  // Tells the probe's own stop apart from a real failure, since both can surface as an Error from
  // get.
  bool enough = false;
  HttpRequest req{
      .url = url,
      .connect_timeout = kHttpsConnectLimit,
      .idle_timeout = kHttpsIdleLimit,
      .sink =
          [&](const char*, size_t size) {
            // Returning false asks the client to stop. With pieces of 16384 bytes, the fourth
            // brings the total to 65536 and ends the transfer.
            received += size;
            enough = received >= kHttpsBodyCap;
            return !enough;
          },
      .on_headers = [&](long s, const auto&) { status = s; },
      .total_timeout = kHttpsTotalLimit,
  };
  try {
    p.ctx.http.get(req);
  } catch (const Error& e) {
    // Once the cap is reached the server has proved that it answers, so the Error from stopping
    // early is ignored. Any other Error, such as a timeout before that point, fails the row.
    if (!enough)
      return failed(
          url + ": " + e.what(),
          std::string("Check the network path (HTTPS_PROXY), the trusted CAs (SSL_CERT_FILE) and ") +
              setting);
  }
  return ok(url + " answered (HTTP " + std::to_string(status) + ") with a trusted certificate");
}

Finding ip_echo(Probes& p) { return https_service(p, p.ip_echo_url, "FENNROW_IP_ECHO_URL"); }
Finding backend(Probes& p) { return https_service(p, p.backend_url, "FENNROW_BACKEND_URL"); }
Finding content_server(Probes& p) { return https_service(p, p.content_url, "FENNROW_CONTENT_URL"); }

// Shared by the two disk rows, which differ in directory and limits. A missing figure is a
// warning, because it does not show that space is short.
Finding free_space(Probes& p, const std::string& dir, unsigned long long fail_below,
                   unsigned long long warn_below) {
  // -P keeps each file system on one line and -k fixes the unit at 1024 bytes, so the parser meets
  // the same layout whatever the local defaults are.
  const RunSpec spec = bounded_run(p.paths, {"df", "-P", "-k", dir}, kProbeLimit);
  RunResult r = p.ctx.runner.run(spec);
  std::optional<unsigned long long> avail;
  if (r.ok()) avail = df_available_bytes(r.out);
  if (!avail)
    return warning(
        dir + ": " + (r.ok() ? "df gave no figure" : failed_run_text(spec, r, Complaint::FirstLine)),
        "Check that " + dir + " exists and is mounted");
  const std::string detail = gib_text(*avail) + " free in " + dir;
  // The lower limit is tested first; an amount below it is also below the warning limit and would
  // otherwise only warn.
  if (*avail < fail_below)
    return failed(detail, "Free space: images, containers and results need at least " + gib_text(fail_below));
  if (*avail < warn_below)
    return warning(detail, "Models and results need room; " + gib_text(warn_below) + " or more is advised");
  return ok(detail);
}

Finding disk_worker_dir(Probes& p) {
  return free_space(p, p.paths.work_dir.string(), kWorkerDirFail, kWorkerDirWarn);
}

// May be the first to ask the daemon or may wait for docker_daemon's query, depending on how the
// tasks are scheduled.
Finding disk_docker_root(Probes& p) {
  // Why the daemon gave no answer is the daemon check's to report.
  const std::optional<std::string>& root = p.daemon.answer(p.ctx, p.paths).root_dir;
  if (!root)
    return warning("unknown: the Docker daemon did not say where its root directory is",
                   "Start the Docker daemon, then check again");
  return free_space(p, *root, kDockerRootFail, kDockerRootWarn);
}

// Gives nothing for a survey that is absent, malformed or of another shape; run_checks then looks
// at GPU_COUNT. Reading and parsing share one try block so that no such problem ends the check.
std::optional<std::string> accelerator_from_survey(const WorkerPaths& paths) {
  try {
    Record record = Record::parse(read_file(paths.work_dir / kSystemInfoDir / kSystemInfoFile));
    auto gpu = record.find("gpu");
    if (gpu == record.end() || !gpu->is_object()) return std::nullopt;
    auto platform = gpu->find("platform");
    // A gpu object without a platform string is taken as a machine without accelerators. A missing
    // gpu object, tested above, leaves the type unknown instead.
    if (platform == gpu->end() || !platform->is_string()) return "cpu";
    const std::string p = platform->get<std::string>();
    if (p == "NVIDIA") return "nvidia";
    if (p == "AMD") return "amd";
    // Matched by prefix, so a longer name that begins with Habana is accepted too.
    if (p.starts_with("Habana")) return "habana";
    // A platform with another name is reported as unknown and not as cpu, since cpu would make
    // both accelerator rows pass without a probe.
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs the vendor's tool on the host only; the next row covers containers.
Finding accelerator_tools(Probes& p) {
  const std::optional<std::string>& type = p.accelerator;
  const std::string& source = p.accelerator_source;
  if (!type)
    return warning("accelerator type unknown (no option, no survey)",
                   "Pass --accelerator_type nvidia, amd, habana or cpu");
  std::vector<std::string> argv;
  if (*type == "nvidia") argv = {"nvidia-smi", "-L"};
  if (*type == "amd") argv = {"rocm-smi", "--showproductname"};
  if (*type == "habana") argv = {"hl-smi"};
  // The list is still empty for any type other than the three above, cpu among them, and then
  // there is nothing to run.
  if (argv.empty()) return ok("none needed for " + *type + " (" + source + ")");
  const RunSpec spec = bounded_run(p.paths, argv, kProbeLimit);
  RunResult r = p.ctx.runner.run(spec);
  // The exit status decides alone. A tool that succeeds but prints nothing still passes, and the
  // row leaves out the colon and the text.
  if (r.ok()) {
    std::string line = first_line(r.out);
    return ok(argv[0] + " answers" + (line.empty() ? "" : ": " + line) + " (" + source + ")");
  }
  return failed(failed_run_text(spec, r, Complaint::FirstLine) + " (" + *type + " from " + source + ")",
                "Install the " + *type + " driver and its tools so that " + argv[0] + " answers");
}

Finding accelerator_container(Probes& p) {
  return accelerator_in_container(p.ctx, p.paths, p.accelerator, p.accelerator_source);
}

// Each shortcoming is a warning, so a clock that is off or cannot be compared does not fail the
// check.
Finding clock_offset(Probes& p) {
  const std::string& server = p.ntp_server;
  // -q only queries: the clock is not changed.
  const RunSpec spec = bounded_run(p.paths, ntp::query(server), kProbeLimit);
  RunResult r = p.ctx.runner.run(spec);
  // Kept apart from a failed query: a program that cannot start needs installing, while one that
  // ran and failed points to the network or the server.
  if (!r.started)
    return warning(failed_run_text(spec, r, Complaint::FirstLine),
                   "Install ntpdate (provision uses it to sync the clock)");
  if (!r.ok())
    return warning(
        "NTP server " + server + " did not answer: " + failed_run_text(spec, r, Complaint::FirstLine),
        "Check that UDP port 123 to " + server + " is open (FENNROW_NTP_SERVER names the server)");
  std::optional<double> offset = ntpdate_offset(r.out);
  if (!offset)
    return warning("ntpdate -q " + server + " gave no offset",
                   "Run ntpdate -q " + server + " by hand and look at its answer");
  char buf[64];
  // The sign is always printed, so 0.0123 becomes "+0.0123 s" and the direction of the offset can
  // be seen.
  std::snprintf(buf, sizeof buf, "%+.4f s", *offset);
  const std::string detail = std::string(buf) + " from " + server + " (ntpdate -q; the clock is not changed)";
  if (*offset > kClockTolerance || *offset < -kClockTolerance)
    return warning(detail, "provision syncs the clock with ntpdate; better run an NTP client (chrony)");
  return ok(detail);
}

/// Every check, in the order they are shown.
constexpr CheckRow kChecks[] = {
    {"docker_client", "Docker client", docker_client},
    {"docker_daemon", "Docker daemon", docker_daemon},
    {"docker_compose", "Docker Compose", docker_compose},
    {"open_files", "Open-files limit", open_files},
    {"daemon_ulimits", "Docker default-ulimits", daemon_ulimits},
    {"control_plane_redis", "Control plane Redis", control_plane_redis},
    {"ip_echo", "IP echo service", ip_echo},
    {"backend", "Vendor backend", backend},
    {"content_server", "Content server", content_server},
    {"disk_worker_dir", "Free space in the worker directory", disk_worker_dir},
    {"disk_docker_root", "Free space in Docker's root directory", disk_docker_root},
    {"accelerator_tools", "Accelerator tools", accelerator_tools},
    {"accelerator_container", "Accelerators in a container", accelerator_container},
    {"clock_offset", "Clock offset", clock_offset},
};

// These words are the values of "result" in the JSON output, so changing one changes what its
// readers see.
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

// The table has static storage, so the span stays valid for the whole run.
std::span<const CheckRow> check_table() { return kChecks; }

// Starts one thread for each task and returns only after all have ended. A task must not let an
// exception escape, because that would terminate the program; the tasks of run_checks catch both
// kinds they expect.
void run_in_threads(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (const auto& t : tasks) threads.emplace_back(t);
  for (auto& t : threads) t.join();
}

// The serial counterpart: the same tasks one after another on the caller's thread. Results do not
// depend on which is used, since each task writes to its own slot.
void run_in_order(const std::vector<std::function<void()>>& tasks) {
  for (const auto& t : tasks) t();
}

// Gathers the inputs, runs one task per table row through run_tasks and returns the items in table
// order, whichever probe finishes first. run_tasks must not return before every task has ended,
// because the tasks refer to local variables of this function.
std::vector<Item> run_checks(Context& ctx, const WorkerPaths& paths, const Options& options,
                             const TaskRunner& run_tasks) {
  // Everything the probes need is read here, before any of them starts.
  const EnvFile env = read_env_for_check(paths.config_file);
  Probes probes{.ctx = ctx,
                .paths = paths,
                .control_plane = choose_control_plane(options.control_plane, env),
                .accelerator = options.accelerator_type,
                .accelerator_source = "--accelerator_type",
                .ip_echo_url = service_setting(ctx.env, "FENNROW_IP_ECHO_URL"),
                .backend_url = service_setting(ctx.env, "FENNROW_BACKEND_URL"),
                .content_url = service_setting(ctx.env, "FENNROW_CONTENT_URL"),
                .ntp_server = service_setting(ctx.env, "FENNROW_NTP_SERVER"),
                .daemon = {}};
  // The survey is read only when no option was given, so an explicit type always wins.
  if (!probes.accelerator) {
    probes.accelerator = accelerator_from_survey(paths);
    probes.accelerator_source = "survey";
  }
  // The last resort. Only the exact text "0" says something about the type; any other count leaves
  // the vendor open, so the type stays unknown.
  if (!probes.accelerator && env.settings.count(kGpuCountKey) && env.settings.at(kGpuCountKey) == "0") {
    probes.accelerator = "cpu";
    probes.accelerator_source = ".env GPU_COUNT=0";
  }

  // Sized before the tasks start and not resized while they run. Each task touches only its own
  // element, so no lock is needed.
  std::vector<Item> items(std::size(kChecks));
  // A probe that ends the command (an interrupt) cannot leave its thread:
  // the request is kept and thrown here once every probe has ended.
  std::vector<std::optional<ExitRequest>> ended(items.size());
  std::vector<std::function<void()>> tasks;
  for (size_t slot = 0; slot < items.size(); ++slot) {
    // slot is captured by value because the loop variable changes before the task runs; the rest
    // is shared by reference.
    tasks.push_back([&items, &ended, &probes, slot] {
      const CheckRow& row = kChecks[slot];
      Finding f;
      try {
        f = row.probe(probes);
      } catch (const std::exception& e) {
        // A probe that throws fails its own row only, and the others still report.
        f = failed(e.what(), "Run the check again; report this if it persists");
      } catch (const ExitRequest& request) {
        // The row keeps a default finding, which nobody sees: the request is thrown below before
        // the items are returned.
        ended[slot] = request;
      }
      items[slot] = Item{.id = row.id,
                         .name = row.name,
                         .result = f.result,
                         .detail = std::move(f.detail),
                         .advice = std::move(f.advice)};
    });
  }
  run_tasks(tasks);
  // If several probes were interrupted, the first in table order is thrown and the others are
  // dropped.
  for (std::optional<ExitRequest>& request : ended)
    if (request) throw std::move(*request);
  return items;
}
// Gives one line for an Ok item and two for the others, the second being the indented advice.
std::vector<std::string> check_lines(const std::vector<Item>& items) {
  std::vector<std::string> lines;
  for (const Item& i : items) {
    const char* mark = i.result == Result::Ok ? "✅ " : i.result == Result::Warning ? "⚠️  " : "❌ ";
    lines.push_back(mark + i.name + ": " + i.detail);
    if (i.result != Result::Ok) lines.push_back("   " + i.advice);
  }
  return lines;
}

// The ordered type keeps the keys in the order written here, where the plain json type would sort
// them by name.
nlohmann::ordered_json check_json(const std::vector<Item>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  int failures = 0, warnings = 0;
  for (const Item& i : items) {
    // An Ok item gets a null advice instead of no key, so every entry has the same five keys.
    list.push_back(
        {{"id", i.id},
         {"name", i.name},
         {"result", result_word(i.result)},
         {"detail", i.detail},
         {"advice", i.result == Result::Ok ? nlohmann::ordered_json() : nlohmann::ordered_json(i.advice)}});
    // The comparison adds 1 or 0.
    failures += i.result == Result::Failed;
    warnings += i.result == Result::Warning;
  }
  // "ok" speaks of failures only, so it is true even when there are warnings, in line with the
  // exit status of show_check.
  return {{"checks", list}, {"failed", failures}, {"warnings", warnings}, {"ok", failures == 0}};
}

int show_check(Context& ctx, const WorkerPaths& paths, const Options& options, bool json,
               const TaskRunner& run_tasks) {
  // All probes end before the first line is printed, so an interrupt thrown from here leaves no
  // partial report.
  std::vector<Item> items = run_checks(ctx, paths, options, run_tasks);
  int failures = 0, warnings = 0;
  for (const Item& i : items) {
    failures += i.result == Result::Failed;
    warnings += i.result == Result::Warning;
  }
  if (json) {
    // Indents by two and escapes everything outside ASCII. The details can hold raw output of
    // other programs, and the replace handler turns invalid UTF-8 into a replacement character
    // where the default would throw.
    ctx.console.line(check_json(items).dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    ctx.console.line(kHeading);
    ctx.console.line(rule(40));
    for (const std::string& line : check_lines(items)) ctx.console.line(line);
    ctx.console.line(rule(40));
    // Failures take precedence: with 2 failures and 3 warnings the closing line mentions the
    // failures alone.
    if (failures)
      ctx.console.line("❌ " + std::to_string(failures) + " of " + std::to_string(items.size()) +
                       " checks failed");
    else if (warnings)
      ctx.console.line("✅ No check failed (" + std::to_string(warnings) + " with a warning)");
    else
      ctx.console.line("✅ All checks passed");
  }
  // Warnings alone still give 0, so a script that calls the command stops only on failures.
  return failures ? 1 : 0;
}

}  // namespace fennrow::check
