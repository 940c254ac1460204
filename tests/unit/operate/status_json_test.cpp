/*
 * Checks the JSON status report and its exit status against fake docker, tmux, process list and
 * network. A shared world starts with everything up; a test breaks one part of it, runs the
 * command and parses what was printed. The exit status and the report's "up" field are expected to
 * agree: 0 with true, 1 with false.
 */
#include <gtest/gtest.h>

#include "operate/status.h"
#include "platform/command.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::FakeRunner;
using testing::FakeWorld;
using testing::spit;
using testing::TempDir;

const std::vector<std::string> kPsJson = {"docker", "compose", "ps", "--all", "--format", "json"};
// The fallback listing, which yields bare container ids for docker inspect when the JSON form is
// refused.
const std::vector<std::string> kPsIds = {"docker", "compose", "ps", "-a", "-q"};
// The leading "=" makes tmux match the session name exactly instead of accepting a name that
// merely begins with it.
const std::vector<std::string> kTmux = {"tmux", "has-session", "-t", "=fennrow_k3s:"};
// One JSON object per line, not an array. The empty Health stands for a container without a health
// check, which must still count as up.
const std::string kBothUp =
    "{\"Name\":\"fennrow_worker\",\"Service\":\"fennrow-worker\",\"State\":\"running\",\"Health\":\"\"}\n"
    "{\"Name\":\"info_worker\",\"Service\":\"info-worker\",\"State\":\"running\",\"Health\":\"healthy\"}\n";
const std::string kToken = "hw-secret-token-7f3a";

// The constructor arranges a fully working worker, so a test only states what it changes. The
// fakes' answers can be set again afterwards, and the later one counts. dir has to be declared
// before paths, which is built from it.
struct StatusWorld {
  TempDir dir;
  FakeWorld w;
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path()};
  // The token is placed in both the settings file and the survey file, so that the search for it
  // in the output covers both sources.
  StatusWorld() {
    spit(paths.config_file,
         "SERVER_IP=10.1.2.3\nWORKER_IP=203.0.113.9\nHW_TOKEN=" + kToken + "\nGPU_COUNT=2\n");
    std::filesystem::create_directories(dir.path() / "configs/hardware_info");
    spit(dir.path() / "configs/hardware_info/system_info.json",
         R"({"gpu": {"platform": "NVIDIA", "devices": [{"id": 0, "name": "G", "memory_total": "81559 MiB"},)"
         R"({"id": 1, "name": "G", "memory_total": "81559 MiB"}]}, "hw_token": ")" +
             kToken + "\"}");
    w.runner.answer(kPsJson, 0, kBothUp);
    w.runner.answer(kTmux, 0);
    // The manager process of this worker directory, under its supervisor.
    w.host.process_snapshots = {
        {{.pid = 11,
          .ppid = 1,
          .argv = {"/usr/bin/fennrow_cli", "supervise"},
          .cwd = paths.work_dir.string()},
         {.pid = 12,
          .ppid = 11,
          .argv = {(paths.work_dir / ".venv" / "bin" / "python").string(), "k3s_manager.py"}}}};
  }
  /// Runs status --json as the command level does: output and exit status.
  int run() {
    int status = 0;
    int reported = run_command(w.console, [&] { status = show_status_json(w.ctx, paths); });
    // A status from run_command wins, because the lambda may have been left before status was set,
    // and status would then still be 0.
    return reported ? reported : status;
  }
  // Parsing takes the entire output, so any stray text around the document makes this throw and
  // the test fail.
  nlohmann::json doc() const { return nlohmann::json::parse(w.console.output); }
};

TEST(StatusJson, EverythingUpIsStatusZero) {
  StatusWorld s;
  EXPECT_EQ(s.run(), 0);
  auto d = s.doc();
  EXPECT_EQ(d["configured"], true);
  EXPECT_EQ(d["control_plane"], "10.1.2.3");
  EXPECT_EQ(d["worker_ip"], "203.0.113.9");
  // The token has 20 characters: 16 stars and the last four.
  EXPECT_EQ(d["hw_token"], "****************7f3a");
  EXPECT_EQ(d["containers_source"], "compose ps");
  EXPECT_EQ(d["containers"].size(), 2u);
  EXPECT_EQ(d["missing_services"].size(), 0u);
  EXPECT_EQ(d["k3s_manager"]["running"], true);
  EXPECT_EQ(d["control_plane_redis"]["reachable"], true);
  EXPECT_EQ(d["accelerators"]["platform"], "NVIDIA");
  EXPECT_EQ(d["accelerators"]["gpu_count"], 2);
  // The survey gives 81559 MiB per device, and 81559 / 1024 = 79.6474609375. The division by a
  // power of two is exact, so comparing for equality works.
  EXPECT_EQ(d["accelerators"]["gpu_size"], 79.6474609375);
  EXPECT_EQ(d["up"], true);
  // The token (in .env and in the survey file) never appears in clear.
  EXPECT_EQ(s.w.console.output.find(kToken), std::string::npos);
  // Redis is asked PING on port 6379: provision's 5 s to connect, 5 s for the reply.
  EXPECT_TRUE(s.w.net.probes.empty());
  // Asserted because the first exchange is indexed below; one entry also shows that Redis is asked
  // only once.
  ASSERT_EQ(s.w.net.exchanges.size(), 1u);
  EXPECT_EQ(s.w.net.exchanges[0].host, "10.1.2.3");
  EXPECT_EQ(s.w.net.exchanges[0].port, 6379);
  // PING in the Redis protocol: an array of one element, then a string of four bytes.
  EXPECT_EQ(s.w.net.exchanges[0].request, "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(s.w.net.exchanges[0].connect_limit, std::chrono::milliseconds(5000));
  EXPECT_EQ(s.w.net.exchanges[0].reply_limit, std::chrono::milliseconds(5000));
  // Every run is bounded and reads nothing from our standard input.
  for (const auto& c : s.w.runner.calls) {
    // Without a limit, a docker daemon that hangs would hang the status command too.
    EXPECT_TRUE(c.spec.timeout.has_value()) << join_argv(c.spec.argv);
    EXPECT_EQ(c.spec.input, Input::Closed) << join_argv(c.spec.argv);
  }
}

TEST(StatusJson, APartDownIsStatusOne) {
  struct Case {
    const char* name;
    std::function<void(StatusWorld&)> arrange;
    std::function<void(const nlohmann::json&)> expect;
  };
  const std::vector<Case> cases = {
      {"manager process gone, its session left", [](StatusWorld& s) { s.w.host.process_snapshots = {{}}; },
       [](const nlohmann::json& d) {
         // The tmux session alone does not prove that the manager runs; the process list decides,
         // and the session is reported separately.
         EXPECT_EQ(d["k3s_manager"]["running"], false);
         EXPECT_EQ(d["k3s_manager"]["session_exists"], true);
       }},
      {"redis refused",
       [](StatusWorld& s) {
         s.w.net.reply = {TcpExchange::Kind::Failed, "", "Connection refused"};
       },
       [](const nlohmann::json& d) { EXPECT_EQ(d["control_plane_redis"]["error"], "Connection refused"); }},
      {"redis port accepts but stays silent",
       [](StatusWorld& s) {
         s.w.net.reply = {TcpExchange::Kind::Silent, "", "no reply within 5 s"};
       },
       [](const nlohmann::json& d) {
         // An open port is not enough: without a reply to PING, Redis counts as unreachable.
         EXPECT_EQ(d["control_plane_redis"]["reachable"], false);
         EXPECT_EQ(d["control_plane_redis"]["error"],
                   "accepts connections but Redis does not answer: no reply within 5 s");
       }},
      {"redis port held by another protocol",
       [](StatusWorld& s) {
         // The carriage return at the end of the reply must not appear in the quoted text.
         s.w.net.reply = {TcpExchange::Kind::Answered, "HTTP/1.1 400 Bad Request\r", ""};
       },
       [](const nlohmann::json& d) {
         EXPECT_EQ(d["control_plane_redis"]["error"],
                   "answered PING with 'HTTP/1.1 400 Bad Request', which is not Redis");
       }},
      {"one container exited",
       [](StatusWorld& s) {
         s.w.runner.answer(
             kPsJson, 0,
             "{\"Name\":\"fennrow_worker\",\"Service\":\"fennrow-worker\",\"State\":\"running\"}\n"
             "{\"Name\":\"info_worker\",\"Service\":\"info-worker\",\"State\":\"exited\"}\n");
       },
       [](const nlohmann::json& d) {
         // A container that exists but has exited counts as a missing service.
         EXPECT_EQ(d["missing_services"], nlohmann::json::array({"info-worker"}));
       }},
      {"unhealthy container",
       [](StatusWorld& s) {
         s.w.runner.answer(
             kPsJson, 0,
             "{\"Name\":\"fennrow_worker\",\"Service\":\"fennrow-worker\",\"State\":\"running\",\"Health\":"
             "\"unhealthy\"}\n{\"Name\":\"info_worker\",\"Service\":\"info-worker\",\"State\":\"running\"}"
             "\n");
       },
       [](const nlohmann::json& d) { EXPECT_EQ(d["containers"][0]["up"], false); }},
      {"no containers", [](StatusWorld& s) { s.w.runner.answer(kPsJson, 0, ""); },
       [](const nlohmann::json& d) { EXPECT_EQ(d["missing_services"].size(), 2u); }},
      {"docker missing", [](StatusWorld& s) { s.w.runner.missing(kPsJson); },
       [](const nlohmann::json& d) { EXPECT_TRUE(d["containers_error"].is_string()); }},
      {"no SERVER_IP", [](StatusWorld& s) { spit(s.paths.config_file, "WORKER_IP=1.2.3.4\n"); },
       [](const nlohmann::json& d) {
         // The settings file written for this row holds only WORKER_IP, so the token is null as
         // well as the control plane.
         EXPECT_EQ(d["control_plane"], nullptr);
         EXPECT_EQ(d["hw_token"], nullptr);
         EXPECT_EQ(d["control_plane_redis"]["error"], "no SERVER_IP in .env");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row, so one row's broken part cannot affect the next.
    StatusWorld s;
    c.arrange(s);
    EXPECT_EQ(s.run(), 1);
    auto d = s.doc();
    EXPECT_EQ(d["up"], false);
    c.expect(d);
  }
}

TEST(StatusJson, ComposeV1FallsBackToDockerInspect) {
  // How Compose without JSON output refuses the option: an error status, or
  // (Debian's docker-compose 1.29) its usage on standard error and status 0.
  struct Case {
    const char* name;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"error status", 1, "No such command: --format\n"},
      {"usage and status 0", 0, "List containers.\n\nUsage: ps [options] [--] [SERVICE...]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusWorld s;
    // Standard output is empty in both rows. With status 0 that resembles a worker without
    // containers, which must not fall back; the usage text on standard error is the difference.
    s.w.runner.answer(kPsJson, c.status, "", c.err);
    s.w.runner.answer(kPsIds, 0, "aaa111\nbbb222\n");
    // The ids from the listing become arguments in the order printed. Docker puts a slash before
    // container names, and the service is found through the compose label.
    s.w.runner.answer({"docker", "inspect", "aaa111", "bbb222"}, 0,
                      R"([{"Name":"/fennrow_worker","State":{"Status":"running"},)"
                      R"("Config":{"Labels":{"com.docker.compose.service":"fennrow-worker"}}},)"
                      R"({"Name":"/info_worker","State":{"Status":"running","Health":{"Status":"healthy"}},)"
                      R"("Config":{"Labels":{"com.docker.compose.service":"info-worker"}}}])");
    EXPECT_EQ(s.run(), 0);
    auto d = s.doc();
    EXPECT_EQ(d["containers_source"], "docker inspect");
    EXPECT_EQ(d["containers"].size(), 2u);
    EXPECT_EQ(d["containers"][1]["health"], "healthy");
    // Every compose line ran in the worker directory.
    for (const auto& call : s.w.runner.calls)
      if (call.spec.argv[0] == "docker") {
        EXPECT_EQ(call.spec.cwd, s.dir.path().string());
      }
  }
}

// Everything else in this world is up, so the missing settings file alone causes the result. A
// valid document is still printed, but no command is run and no connection made.
TEST(StatusJson, NotConfiguredRunsNothing) {
  StatusWorld s;
  std::filesystem::remove(s.paths.config_file);
  EXPECT_EQ(s.run(), 1);
  auto d = s.doc();
  EXPECT_EQ(d["configured"], false);
  EXPECT_EQ(d["up"], false);
  EXPECT_TRUE(s.w.runner.calls.empty());
  EXPECT_TRUE(s.w.net.probes.empty());
  EXPECT_TRUE(s.w.net.exchanges.empty());
}

TEST(StatusJson, SurveyFailureFormGivesZeroFigures) {
  StatusWorld s;
  spit(s.dir.path() / "configs/hardware_info/system_info.json",
       R"({"error": "Failed to collect system info: x", "hw_token": ")" + kToken + "\"}");
  // Accelerator figures do not decide whether the worker is up, so a failed survey leaves the
  // status at 0.
  EXPECT_EQ(s.run(), 0);
  auto d = s.doc();
  EXPECT_EQ(d["accelerators"]["platform"], nullptr);
  // The settings file says GPU_COUNT=2, so this zero shows that the figure comes from the survey
  // file.
  EXPECT_EQ(d["accelerators"]["gpu_count"], 0);
  EXPECT_EQ(d["accelerators"]["gpu_size"], 0);
  EXPECT_EQ(s.w.console.output.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace fennrow
