// status --json and check of the built binary: stand-in Docker, a real
// redis-server and tmux, a local HTTPS server with a test CA, and outputs
// validated against the JSON Schemas in docs/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/host.h"
#include "platform/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/e2e.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback.h"

namespace fennrow::testing {
namespace {

// The tests search output and requests for this value to show that it does not leak.
const std::string kToken = "fleet-e2e-token-5c1d";
const fs::path kDocs = tests_dir().parent_path() / "docs";

/// Runs the repository's validator (Debian's python3-jsonschema); "" when the
/// document matches, else the violations.
std::string schema_violations(const std::string& schema, const std::string& document,
                              const fs::path& scratch) {
  // The validator takes file paths, so the document has to be on disk first.
  spit(scratch, document);
  RunSpec spec{.argv = {"python3", tests_dir().string() + "/support/validate_json.py",
                        (kDocs / schema).string(), scratch.string()},
               .input = Input::Closed};
  RunResult r = RealProcessRunner().run(spec);
  if (r.ok()) return "";
  // A validator that fails silently must still give a non-empty text, or the callers' comparison
  // with "" would pass.
  return r.err.empty() ? run_failure_text(spec, r) : r.err;
}

/// Copies a stand-in of tests/standins into the sandbox's bin/.
void install_standin(const Sandbox& sb, const std::string& name) {
  for (const std::string& f : {name, std::string("_record.sh")})
    fs::copy_file(tests_dir() / "standins" / f, sb.bin() / f, fs::copy_options::overwrite_existing);
}

// Sets up a worker on which the parts that status reports are up: containers, Redis, the tmux
// session with its manager, .env and the saved record. A test then takes away what it wants to see
// reported as down.
class StatusJsonE2E : public ::testing::Test {
 protected:
  // Declared first because tmux_dir is initialised from it.
  Sandbox sb;
  // A socket directory of its own keeps this tmux server apart from one the user runs, so
  // kill-server in the destructor ends only the test's server.
  fs::path tmux_dir = sb.root() / "tmux";
  // The port is fixed at 6379, so it is the address that has to be free.
  std::string control_plane = free_loopback_address(6379);
  // Held by pointer so that a test can end the server early with reset().
  std::unique_ptr<BackgroundProcess> redis;

  StatusJsonE2E() {
    fs::create_directories(tmux_dir);
    fs::permissions(tmux_dir, fs::perms::owner_all);
    install_standin(sb, "docker");
    sb.link_host_program("tmux");
    sb.env["TMUX_TMPDIR"] = tmux_dir.string();
    sb.env["FENNROW_SANDBOX_ROOT"] = sb.root().string();
    // The empty --save and --appendonly no keep Redis from writing its data to disk.
    redis = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "redis-server", "--bind", control_plane, "--port", "6379", "--save", "", "--appendonly", "no"});
    // Waiting here keeps the first status run from racing the server's start. GoogleTest's ASSERT
    // macros cannot be used in a constructor, so a failure is recorded and the set-up goes on.
    EXPECT_TRUE(wait_until_accepting(control_plane, 6379, std::chrono::seconds(10)));
    spit(sb.work() / ".env",
         "SERVER_IP=" + control_plane + "\nWORKER_IP=127.0.0.1\nHW_TOKEN=" + kToken + "\n");
    fs::create_directories(sb.work() / "configs/hardware_info");
    spit(sb.work() / "configs/hardware_info/system_info.json",
         "{\n  \"gpu\": {\n    \"platform\": \"NVIDIA\",\n    \"devices\": [\n      {\n        \"id\": 0,\n"
         "        \"name\": \"Example GPU\",\n        \"memory_total\": \"81920 MiB\"\n      }\n    ]\n  },\n"
         "  \"hw_token\": \"" +
             kToken + "\"\n}");
    spit(sb.root() / "docker-state", "1700000000\n");  // the stand-in's containers run
    // The session runs a manager of this worker directory: status finds it
    // by its command line, `<work>/.venv/bin/python k3s_manager.py`.
    fs::create_directories(sb.work() / ".venv/bin");
    // The process runs the host's python3, but its argv[0] stays the path of this link, which is
    // what manager_runs compares.
    fs::create_symlink("/usr/bin/python3", sb.work() / ".venv/bin/python");
    // The manager only has to stay alive while the test runs.
    spit(sb.work() / "k3s_manager.py", "import time\ntime.sleep(600)\n");
    // The session starts detached since there is no terminal, and -c sets the directory in which
    // the relative k3s_manager.py is found.
    tmux({"new-session", "-d", "-s", "fennrow_k3s", "-c", sb.work().string(),
          (sb.work() / ".venv/bin/python").string(), "k3s_manager.py"});
    EXPECT_TRUE(manager_runs());
  }
  // The detached server would outlive the test, and the manager with it, if it were not ended
  // here.
  ~StatusJsonE2E() override { tmux({"kill-server"}); }

  // Uses the same TMUX_TMPDIR as sb.env, so these commands and the binary under test reach the
  // same server.
  void tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/tmux");
    const RunSpec spec{
        .argv = std::move(args),
        .input = Input::Closed,
        .env = {"TMUX_TMPDIR=" + tmux_dir.string(), "PATH=/usr/bin:/bin", "HOME=" + sb.home().string()}};
    // The result is ignored on purpose: kill-server may find no server, since tmux normally exits
    // with its last session.
    RealProcessRunner().run(spec);
  }

  /// Whether the manager's process has shown up (a few seconds at most).
  bool manager_runs() const {
    const std::string argv0 = (sb.work() / ".venv/bin/python").string();
    // 100 rounds with a pause of 50 ms make about 5 seconds, plus the time the scans take.
    for (int i = 0; i < 100; ++i) {
      // The size is tested first because a process can have an empty command line, as kernel
      // threads do.
      for (const ProcessEntry& p : RealHostOs().processes())
        if (p.argv.size() >= 2 && p.argv[0] == argv0 && p.argv[1] == "k3s_manager.py") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  /// Runs status --json, checks it against the schema and keeps the token out.
  nlohmann::json status_json(int want_status) {
    CliRun r = sb.run({"status", "--json"});
    EXPECT_EQ(r.status, want_status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(schema_violations("status.schema.json", r.out, sb.root() / "status.json"), "") << r.out;
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
    return nlohmann::json::parse(r.out);
  }
};

TEST_F(StatusJsonE2E, UpWorkerIsStatusZeroAndMatchesTheSchema) {
  auto d = status_json(0);
  EXPECT_EQ(d["up"], true);
  EXPECT_EQ(d["containers_source"], "compose ps");
  // The token has 20 characters: the first 16 are masked and the last four stay readable.
  EXPECT_EQ(d["hw_token"], "****************5c1d");
  // The saved record gives 81920 MiB, and 81920 / 1024 = 80.
  EXPECT_EQ(d["accelerators"]["gpu_size"], 80.0);
  EXPECT_EQ(d["control_plane_redis"]["reachable"], true);
}

TEST_F(StatusJsonE2E, ComposeV1FallsBackToDockerInspect) {
  sb.env["STANDIN_COMPOSE_V1"] = "1";
  auto d = status_json(0);
  EXPECT_EQ(d["containers_source"], "docker inspect");
  EXPECT_EQ(d["containers"].size(), 2u);
}

// The parts go down one after another and stay down, so the exit status is 1 from the first step
// on. Each step therefore also checks the member that belongs to the part just removed.
TEST_F(StatusJsonE2E, EachPartDownIsStatusOne) {
  tmux({"kill-session", "-t", "fennrow_k3s"});
  EXPECT_EQ(status_json(1)["k3s_manager"]["running"], false);
  redis.reset();
  EXPECT_EQ(status_json(1)["control_plane_redis"]["reachable"], false);
  fs::remove(sb.root() / "docker-state");
  EXPECT_EQ(status_json(1)["missing_services"].size(), 2u);
  // The saved system_info.json is still there, so this shows that the record alone does not count
  // as configured.
  fs::remove(sb.work() / ".env");
  EXPECT_EQ(status_json(1)["configured"], false);
}

TEST_F(StatusJsonE2E, PlainStatusIsUnchanged) {
  CliRun r = sb.run({"status"});
  // rfind from position 0 can match only at the very start, which makes this a prefix test. It
  // stops before the address, which can differ between runs.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(
                "📊 Fennrow Worker Status\n" + std::string(40, '=') + "\n✅ Configured\n   Control Plane: ", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\n🐳 Container Status:\nNAME "), std::string::npos) << r.out;
}

TEST(CheckE2E, ServicesAnsweringOverTrustedHttps) {
  Sandbox sb;
  HttpsServer server;
  // One route serves all three service URLs below; the body is an address, as an IP echo service
  // would return.
  server.route("/", ServedRoute{.body = "127.0.0.1\n"});
  install_standin(sb, "docker");
  install_standin(sb, "ntpdate");
  sb.link_host_program("df");
  sb.env["FENNROW_SANDBOX_ROOT"] = sb.root().string();
  // Makes the test CA trusted, so that the server's certificate can be verified.
  sb.env["SSL_CERT_FILE"] = HttpsServer::ca_file();
  for (const char* s : {"FENNROW_IP_ECHO_URL", "FENNROW_BACKEND_URL", "FENNROW_CONTENT_URL"})
    sb.env[s] = server.url();
  sb.env["FENNROW_NTP_SERVER"] = "127.0.0.1";
  // Holds a token but no SERVER_IP: the token gives the leak checks below something to find, and
  // the missing address leads to the Redis warning.
  spit(sb.work() / ".env", "HW_TOKEN=" + kToken + "\n");
  CliRun r = sb.run({"check", "--json", "--accelerator_type", "cpu"});
  EXPECT_EQ(schema_violations("check.schema.json", r.out, sb.root() / "check.json"), "") << r.out;
  auto d = nlohmann::json::parse(r.out);
  std::map<std::string, std::string> result;
  // Looking up an id that was not reported yields an empty string, so a missing check fails the
  // comparisons below too.
  for (const auto& c : d["checks"]) result[c["id"]] = c["result"];
  for (const char* id :
       {"docker_client", "docker_daemon", "docker_compose", "ip_echo", "backend", "content_server",
        "disk_worker_dir", "accelerator_tools", "accelerator_container", "clock_offset"})
    EXPECT_EQ(result[id], "ok") << id << "\n" << r.out;
  // No control plane anywhere: a warning, not a failure; nothing failed.
  EXPECT_EQ(result["control_plane_redis"], "warning");
  EXPECT_EQ(r.status, 0) << r.out;
  // The services were asked for their root with no token.
  ASSERT_EQ(server.requests().size(), 3u);
  // One request for each of the three URLs; neither the path nor a header value may carry the
  // token.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.target, "/");
    for (const auto& [name, value] : req.headers) EXPECT_EQ(value.find(kToken), std::string::npos) << name;
  }
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
}

TEST(CheckE2E, EndsInTimeWhenEveryServiceStalls) {
  Sandbox sb;
  HttpsServer stalled(HttpsServerOptions{.stall_handshake = true});
  const std::string control_plane = free_loopback_address(6379);
  Listener redis(control_plane, 6379, 1);
  redis.fill_backlog();  // connection attempts get no answer
  sb.link_host_program("sleep");
  // 300 seconds is far beyond the 30 allowed below, so the run passes only if check cuts its
  // probes off itself. With exec the sleep replaces the shell, leaving no child behind when it is
  // killed.
  for (const char* tool : {"docker", "df", "ntpdate", "nvidia-smi"}) sb.standin(tool, "exec sleep 300");
  for (const char* s : {"FENNROW_IP_ECHO_URL", "FENNROW_BACKEND_URL", "FENNROW_CONTENT_URL"})
    sb.env[s] = stalled.url();
  sb.env["SSL_CERT_FILE"] = HttpsServer::ca_file();

  // A steady clock is not moved by changes to the system time.
  const auto t0 = std::chrono::steady_clock::now();
  CliRun r =
      sb.run({"check", "--control_plane", control_plane, "--accelerator_type", "nvidia"}, std::nullopt, 60);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("check with every service stalled ended after %.1f s\n", seconds);
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(r.status, 1) << r.out;
  // Each text is searched with a line break before it, so it must begin a line; the order of the
  // lines is not tested.
  for (const char* line :
       {"❌ Docker client: ", "❌ Docker daemon: ", "❌ Docker Compose: ",
        "❌ Control plane Redis: Cannot connect to Redis on ", "❌ IP echo service: ", "❌ Vendor backend: ",
        "❌ Content server: ", "⚠️  Free space in the worker directory: ", "❌ Accelerator tools: ",
        "❌ Accelerators in a container: ", "⚠️  Clock offset: "})
    EXPECT_NE(r.out.find(std::string("\n") + line), std::string::npos) << line << "\n" << r.out;
  // The nine failures are the nine lines marked ❌ above; the two marked ⚠️ are warnings and do not
  // add to that number.
  EXPECT_NE(r.out.find("\n❌ 9 of 14 checks failed\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace fennrow::testing
