/*
 * Runs the host checks against a fake host and compares the result, detail and advice of their
 * findings. CheckWorld arranges a host on which every check passes; most tests change some of its
 * answers, run the checks through items() or the whole command through show(), and then look at
 * the findings and at what the fakes recorded: program runs, HTTP requests and TCP exchanges.
 * Checks run in table order unless a test passes its own way of running them, to show that the
 * order does not matter. The last test compares the table of checks with the schema and the
 * README.
 */
#include "check/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "check/accelerator_container.h"
#include "operate/clock_sync.h"
#include "platform/command.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::FakeRunner;
using testing::FakeWorld;
using testing::spit;
using testing::TempDir;

// Three origins that differ only in their port, so that a test can make one service fail by its
// URL and leave the other two answering.
const std::string kEcho = "https://127.0.0.1:7001", kBackend = "https://127.0.0.1:7002",
                  kContent = "https://127.0.0.1:7003";
// One query serves two checks: the first word of the answer is the server version for
// docker_daemon, the second the directory whose disk disk_docker_root measures. Answers are
// registered for the whole argument vector, so this has to equal what the check runs, word for
// word.
const std::vector<std::string> kDockerInfo = {"docker", "info", "--format",
                                              "{{.ServerVersion}} {{.DockerRootDir}}"};
const std::vector<std::string> kGpuContainer = {"docker",           "run",        "--rm", "--gpus", "all",
                                                "python:3.11-slim", "nvidia-smi", "-L"};
// The fourth column counts: 900000000 KiB available, divided by 1048576, is the 858.3 GiB that a
// later test expects in the detail line.
const std::string kDf =
    "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 999999999 1 "
    "900000000 1% /\n";

// A healthy host. Each object has its own temporary directory and fakes, so cases that build a new
// one cannot influence each other.
struct CheckWorld {
  TempDir dir;
  FakeWorld w;
  // Initialised from dir, so dir has to stay declared before it.
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path()};
  CheckWorld() {
    // The backend's address ends in a slash and the other two do not. The healthy-host test relies
    // on this to show that the request for the root goes out with one slash, not two.
    w.env.vars = {{"FENNROW_IP_ECHO_URL", kEcho},
                  {"FENNROW_BACKEND_URL", kBackend + "/"},
                  {"FENNROW_CONTENT_URL", kContent},
                  {"FENNROW_NTP_SERVER", "127.0.0.1"}};
    // The open_files case lowers the first of these numbers to 1024 and keeps the second, which is
    // enough for a warning.
    w.host.nofile = {1048576, 1048576};
    w.sysfiles.files["/etc/docker/daemon.json"] =
        R"({"default-ulimits": {"nofile": {"Name": "nofile", "Hard": 1048576, "Soft": 1048576}}})";
    w.runner.answer({"docker", "--version"}, 0, "Docker version 24.0.5, build ced0996\n");
    w.runner.answer(kDockerInfo, 0, "24.0.5 /var/lib/docker\n");
    w.runner.answer({"docker", "compose", "version"}, 0, "Docker Compose version v2.20.2\n");
    // The worker directory and Docker's root directory are answered separately, so that a test can
    // make one of them short of room and not the other.
    w.runner.answer({"df", "-P", "-k", dir.path().string()}, 0, kDf);
    w.runner.answer({"df", "-P", "-k", "/var/lib/docker"}, 0, kDf);
    w.runner.answer({"nvidia-smi", "-L"}, 0, "GPU 0: Example GPU (UUID: GPU-1)\n");
    w.runner.answer(kGpuContainer, 0, "GPU 0: Example GPU (UUID: GPU-1)\n");
    w.runner.answer(ntp::query("127.0.0.1"), 0, "server 127.0.0.1, stratum 2, offset 0.002000, delay 0.02\n");
    for (const std::string& base : {kEcho, kBackend, kContent})
      w.http.responses[base + "/"] = HttpResponse{.status = 200, .headers = {}, .body = ""};
    // The token has a recognisable value so that the command's test can search the printed output
    // for it.
    spit(paths.config_file, "SERVER_IP=10.9.8.7\nWORKER_IP=1.2.3.4\nHW_TOKEN=topsecret-1234\nGPU_COUNT=1\n");
  }
  std::vector<check::Item> items(check::Options o = {.control_plane = {}, .accelerator_type = "nvidia"}) {
    return check::run_checks(w.ctx, paths, o, check::run_in_order);
  }
  // Looks a finding up by id, so tests do not depend on its position; a misspelt id throws instead
  // of passing unnoticed. The result refers into `all`, so the vector has to outlive it.
  const check::Item& item(const std::vector<check::Item>& all, const std::string& id) {
    for (const auto& i : all)
      if (i.id == id) return i;
    throw std::runtime_error("no check " + id);
  }
  /// show_check as the command level runs it: output and exit status.
  int show(bool json, const std::string& accelerator = "cpu") {
    // The callback returns nothing to run_command, so the status of show_check leaves through this
    // variable. A non-zero value from run_command itself takes precedence over it.
    int status = 0;
    int reported = run_command(w.console, [&] {
      status = check::show_check(w.ctx, paths, {.control_plane = {}, .accelerator_type = accelerator}, json,
                                 check::run_in_order);
    });
    return reported ? reported : status;
  }
};

TEST(Check, HealthyHostPassesEveryCheck) {
  CheckWorld c;
  auto all = c.items();
  const auto table = check::check_table();
  // Has to stop the test on a mismatch, because the loop below uses the same index for both lists:
  // the finding at position k must belong to row k of the table.
  ASSERT_EQ(all.size(), table.size());
  for (size_t k = 0; k < all.size(); ++k) {
    const auto& i = all[k];
    EXPECT_EQ(i.result, check::Result::Ok) << i.id << ": " << i.detail;
    EXPECT_EQ(i.id, table[k].id);
    EXPECT_EQ(i.name, table[k].name);
    EXPECT_FALSE(i.name.empty());
  }
  // Redis is asked PING, towards .env's control plane, with provision's
  // connection limit and a bounded wait for the reply.
  EXPECT_TRUE(c.w.net.probes.empty());
  // Exactly one exchange, and an assertion that ends the test, since the next lines read element
  // 0.
  ASSERT_EQ(c.w.net.exchanges.size(), 1u);
  EXPECT_EQ(c.w.net.exchanges[0].host, "10.9.8.7");
  EXPECT_EQ(c.w.net.exchanges[0].port, 6379);
  // PING in Redis's own protocol: an array of one element (*1), which is a string of four bytes
  // ($4). Changing the word means changing the length with it.
  EXPECT_EQ(c.w.net.exchanges[0].request, "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(c.w.net.exchanges[0].connect_limit, std::chrono::milliseconds(5000));
  EXPECT_EQ(c.w.net.exchanges[0].reply_limit, std::chrono::milliseconds(5000));
  EXPECT_EQ(c.item(all, "control_plane_redis").detail,
            "10.9.8.7:6379 answers PING: +PONG (SERVER_IP of .env)");
  // Every program run is bounded and reads nothing from our standard input;
  // ntpdate only queries.
  for (const auto& call : c.w.runner.calls) {
    // The limit is optional, so its presence is asserted before the next line dereferences it. A
    // program run without one could keep the whole command waiting.
    ASSERT_TRUE(call.spec.timeout) << join_argv(call.spec.argv);
    EXPECT_LE(*call.spec.timeout, std::chrono::milliseconds(8000));
    EXPECT_EQ(call.spec.input, Input::Closed);
    if (call.spec.argv[0] == "ntpdate") {
      EXPECT_EQ(call.spec.argv[1], "-q");
    }
  }
  // Each service is asked for its root, bounded, with no header of ours (no token).
  ASSERT_EQ(c.w.http.requests.size(), 3u);
  for (const auto& r : c.w.http.requests) {
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.connect_timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(r.idle_timeout, std::chrono::milliseconds(5000));
  }
  // The checks ran in table order, which puts the backend second. Its configured address already
  // ended in a slash, and the URL asked still ends in just one.
  EXPECT_EQ(c.w.http.requests[1].url, kBackend + "/");
}

// Each case spoils a fresh healthy world in one place, then expects the named check to report it
// with one line of advice and the unrelated checks to stay ok. An id may appear several times,
// once for each way its check can go wrong.
TEST(Check, EachProblemIsNamedWithAdvice) {
  struct Case {
    const char* id;
    check::Result result;
    std::function<void(CheckWorld&)> arrange;
  };
  using check::Result;
  // In the docker_daemon case the query fails altogether. In the first disk_docker_root case it
  // succeeds but its answer, "24.0.5", lacks the second word: the daemon check stays ok and only
  // the disk check, left without a directory to measure, gives a warning.
  const std::vector<Case> cases = {
      {"docker_client", Result::Failed,
       [](CheckWorld& c) {
         // Only this command line goes missing. The other docker commands still have their
         // answers, which is why the loop at the end can expect their checks to stay ok.
         c.w.runner.missing({"docker", "--version"});
       }},
      {"docker_daemon", Result::Failed,
       [](CheckWorld& c) { c.w.runner.answer(kDockerInfo, 1, "", "Cannot connect to the Docker daemon\n"); }},
      {"disk_docker_root", Result::Warning,
       [](CheckWorld& c) { c.w.runner.answer(kDockerInfo, 0, "24.0.5\n"); }},
      {"docker_compose", Result::Failed,
       [](CheckWorld& c) {
         c.w.runner.answer({"docker", "compose", "version"}, 125, "", "unknown command\n");
       }},
      {"open_files", Result::Warning,
       [](CheckWorld& c) {
         c.w.host.nofile = {1024, 1048576};
       }},
      {"daemon_ulimits", Result::Warning, [](CheckWorld& c) { c.w.sysfiles.files.clear(); }},
      {"daemon_ulimits", Result::Warning,
       [](CheckWorld& c) {
         // Here the file exists and sets a limit, but 4096 instead of the healthy world's 1048576;
         // the case before has no file at all. Both give a warning.
         c.w.sysfiles.files["/etc/docker/daemon.json"] =
             R"({"default-ulimits": {"nofile": {"Name": "nofile", "Hard": 4096, "Soft": 4096}}})";
       }},
      {"control_plane_redis", Result::Failed,
       [](CheckWorld& c) {
         // This case and the next three cover the kinds of bad exchange: no connection, an address
         // that cannot be used, a connection without a reply, and a reply in another protocol. All
         // are failures, while having no SERVER_IP to ask is just a warning.
         c.w.net.reply = {TcpExchange::Kind::Failed, "", "no answer within 5 s"};
       }},
      {"control_plane_redis", Result::Failed,
       [](CheckWorld& c) {
         c.w.net.reply = {TcpExchange::Kind::Error, "", "no IPv4 address for bad..name"};
       }},
      {"control_plane_redis", Result::Failed,
       [](CheckWorld& c) {
         c.w.net.reply = {TcpExchange::Kind::Silent, "", "no reply within 5 s"};
       }},
      {"control_plane_redis", Result::Failed,
       [](CheckWorld& c) {
         c.w.net.reply = {TcpExchange::Kind::Answered, "HTTP/1.1 400 Bad Request\r", ""};
       }},
      {"control_plane_redis", Result::Warning,
       [](CheckWorld& c) { spit(c.paths.config_file, "GPU_COUNT=1\n"); }},
      {"ip_echo", Result::Failed,
       [](CheckWorld& c) {
         c.w.http.failures[kEcho + "/"] = "SSL certificate problem: unable to get local issuer";
       }},
      {"backend", Result::Failed,
       [](CheckWorld& c) {
         c.w.http.failures[kBackend + "/"] = "time limit passed: no data received for 5 s";
       }},
      {"content_server", Result::Failed,
       [](CheckWorld& c) { c.w.http.failures[kContent + "/"] = "Could not resolve host"; }},
      {"disk_worker_dir", Result::Failed,
       [](CheckWorld& c) {
         // 1000 KiB, less than 1 MiB, is available here, which is a failure. The next case has
         // 20000000 KiB, about 19.1 GiB, in Docker's root directory and gets a warning.
         c.w.runner.answer(
             {"df", "-P", "-k", c.dir.path().string()}, 0,
             "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 9 8 1000 99% /\n");
       }},
      {"disk_docker_root", Result::Warning,
       [](CheckWorld& c) {
         c.w.runner.answer(
             {"df", "-P", "-k", "/var/lib/docker"}, 0,
             "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 9 8 20000000 9% /\n");
       }},
      {"accelerator_tools", Result::Failed,
       [](CheckWorld& c) {
         c.w.runner.answer({"nvidia-smi", "-L"}, 9, "", "NVIDIA-SMI has failed\n");
       }},
      {"clock_offset", Result::Warning,
       [](CheckWorld& c) {
         // The offset is negative, so this also shows that its size counts and not its sign: 3.25
         // s is reported, the healthy world's 0.002 s is not. A clock that could not be measured,
         // as in the two cases after this one, is a warning too.
         c.w.runner.answer(ntp::query("127.0.0.1"), 0, "server 127.0.0.1, offset -3.25, delay 0\n");
       }},
      {"clock_offset", Result::Warning, [](CheckWorld& c) { c.w.runner.missing(ntp::query("127.0.0.1")); }},
      {"clock_offset", Result::Warning,
       [](CheckWorld& c) { c.w.runner.answer(ntp::query("127.0.0.1"), 1, "no server suitable\n"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    CheckWorld c;
    k.arrange(c);
    auto all = c.items();
    const check::Item& i = c.item(all, k.id);
    EXPECT_EQ(i.result, k.result) << i.detail;
    EXPECT_FALSE(i.advice.empty());
    // The console shows advice as one indented line below its check, so it must not contain a line
    // feed.
    EXPECT_EQ(i.advice.find('\n'), std::string::npos);
    for (const auto& other : all) {
      // A host without its accelerator tools has no accelerators for a container either.
      const bool follows = k.id == std::string("accelerator_tools") && other.id == "accelerator_container";
      // disk_docker_root is left out in all cases because it depends on the daemon's answer: when
      // the docker_daemon case takes that answer away, the disk check has no directory to look at
      // and cannot be ok.
      if (other.id != k.id && other.id != "disk_docker_root" && !follows) {
        EXPECT_EQ(other.result, check::Result::Ok) << other.id;
      }
    }
  }
}

// The type comes from the option first, then from the platform in the survey file, and last from
// GPU_COUNT. Which vendor program was run shows which source was used.
TEST(Check, AcceleratorTypeFromOptionSurveyOrSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> survey_platform;  // nothing: no survey file
    std::string settings;
    std::optional<std::string> tool;  // the program asked, nothing when none
    check::Result result;
  };
  using check::Result;
  // The first case sets the sources against each other: amd as the option beats the survey's
  // NVIDIA, so rocm-smi is asked. GPU_COUNT alone can say that there is nothing to check (0), but
  // with 4 the kind of accelerator stays unknown, which gives a warning and no tool run.
  const std::vector<Case> cases = {
      {"option wins", "amd", "NVIDIA", "GPU_COUNT=1\n", "rocm-smi", Result::Ok},
      {"survey", std::nullopt, "Habana Labs", "GPU_COUNT=1\n", "hl-smi", Result::Ok},
      {"cpu needs none", "cpu", std::nullopt, "", std::nullopt, Result::Ok},
      {"settings say none", std::nullopt, std::nullopt, "GPU_COUNT=0\n", std::nullopt, Result::Ok},
      {"unknown", std::nullopt, std::nullopt, "GPU_COUNT=4\n", std::nullopt, Result::Warning},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckWorld c;
    // Replaces the .env of CheckWorld, and SERVER_IP goes with it, so the control plane is passed
    // as an option below.
    spit(c.paths.config_file, k.settings);
    if (k.survey_platform) {
      std::filesystem::create_directories(c.dir.path() / "configs/hardware_info");
      // The platform is pasted into the JSON text unescaped, so a value in the table must not
      // contain quotes or backslashes.
      spit(c.dir.path() / "configs/hardware_info/system_info.json",
           R"({"gpu": {"platform": ")" + *k.survey_platform + R"(", "devices": []}})");
    }
    auto all = c.items({.control_plane = "10.0.0.1", .accelerator_type = k.option});
    EXPECT_EQ(c.item(all, "accelerator_tools").result, k.result);
    std::optional<std::string> asked;
    // Looks at the program's own name only. A container run that has nvidia-smi among its
    // arguments starts with docker and is not taken for the host's tool. If several tools ran, the
    // last one is kept.
    for (const auto& call : c.w.runner.calls)
      for (const char* tool : {"nvidia-smi", "rocm-smi", "hl-smi"})
        if (call.spec.argv[0] == tool) asked = tool;
    EXPECT_EQ(asked, k.tool);
  }
}

// Calls the container check directly, without the table. It lists the accelerators on the host and
// again inside a container, and is ok when both counts agree; otherwise the detail has to name the
// trouble and the advice has to fit it.
TEST(Check, AcceleratorsInAContainer) {
  // The same listing is used outside and inside the container for amd, and likewise for habana
  // below, so both outputs have one format and their counts can be compared.
  const std::vector<std::string> amd_host = {"ls", "-1", "/dev/kfd", "/dev/dri"};
  const std::vector<std::string> amd_container = {"docker",   "run",      "--rm",     "--device",
                                                  "/dev/kfd", "--device", "/dev/dri", "python:3.11-slim",
                                                  "ls",       "-1",       "/dev/kfd", "/dev/dri"};
  const std::vector<std::string> habana_host = {"ls", "-1", "/dev/accel"};
  const std::vector<std::string> habana_container = {
      "docker",           "run", "--rm", "--runtime=habana", "-e", "HABANA_VISIBLE_DEVICES=all",
      "python:3.11-slim", "ls",  "-1",   "/dev/accel"};
  const std::string two_gpus = "GPU 0: A (UUID: GPU-1)\nGPU 1: A (UUID: GPU-2)\n";
  const std::string four_gpus = two_gpus + "GPU 2: A (UUID: GPU-3)\nGPU 3: A (UUID: GPU-4)\n";
  // What ls prints for a file and a directory: the file first, then the directory's entries under
  // its heading. Of the four entries only renderD128 and renderD129 count, so this stands for 2
  // render nodes.
  const std::string amd_devices = "/dev/kfd\n\n/dev/dri:\ncard0\ncard1\nrenderD128\nrenderD129\n";
  // Two accelerators, not four: accel0 and accel1 count, their accel_controlD companions do not.
  const std::string gaudi_nodes = "accel0\naccel1\naccel_controlD0\naccel_controlD1\n";
  using testing::FakeRunner;
  struct Case {
    const char* name;
    const char* type;
    std::function<void(FakeRunner&)> arrange;
    check::Result result;
    // Only a part is compared, so the rest of a message may be reworded without touching this
    // table.
    const char* detail;  // a part of the detail line
    const char* advice;  // a part of the advice line; "" when the result is ok
  };
  using check::Result;
  const std::vector<Case> cases = {
      {"nvidia: as many GPUs inside as outside", "nvidia",
       [&](FakeRunner& r) {
         r.answer({"nvidia-smi", "-L"}, 0, two_gpus);
         r.answer(kGpuContainer, 0, two_gpus);
       },
       Result::Ok, "a container sees 2 of the host's 2 GPUs", ""},
      {"nvidia: no container toolkit", "nvidia",
       [&](FakeRunner& r) {
         r.answer({"nvidia-smi", "-L"}, 0, two_gpus);
         // docker run exits with 125 when Docker itself could not start the container. The message
         // from its error output has to reach the detail line, because the advice alone does not
         // show what Docker said.
         r.answer(kGpuContainer, 125, "",
                  "docker: Error response from daemon: could not select device driver \"\" with "
                  "capabilities: [[gpu]].\n");
       },
       Result::Failed, "could not select device driver", "install nvidia-container-toolkit"},
      {"nvidia: runtime not configured, nothing injected", "nvidia",
       [&](FakeRunner& r) {
         r.answer({"nvidia-smi", "-L"}, 0, two_gpus);
         // Status 127 means that the command was not found inside the container: Docker accepted
         // --gpus, but nvidia-smi was not put there. The advice is therefore to configure the
         // runtime, not to install the toolkit as in the case above.
         r.answer(kGpuContainer, 127, "",
                  "docker: Error response from daemon: failed to create task: exec: \"nvidia-smi\": "
                  "executable file not found in $PATH: unknown.\n");
       },
       Result::Failed, "returned non-zero exit status 127", "nvidia-ctk runtime configure"},
      {"nvidia: fewer GPUs inside", "nvidia",
       [&](FakeRunner& r) {
         // Both commands succeed here; only the counts, 4 outside and 2 inside, tell that
         // something is wrong. Exit statuses are not enough for this check.
         r.answer({"nvidia-smi", "-L"}, 0, four_gpus);
         r.answer(kGpuContainer, 0, two_gpus);
       },
       Result::Failed, "a container sees 2 of the host's 4 GPUs", "The counts differ"},
      {"nvidia: the container run times out", "nvidia",
       [&](FakeRunner& r) {
         r.answer({"nvidia-smi", "-L"}, 0, two_gpus);
         // Returning nothing leaves a run to the registered answers, so the host's nvidia-smi
         // still reports two GPUs and just the container run times out. The handler is called
         // after arrange has returned, so it must not use arrange's local variables; kGpuContainer
         // lives at namespace level.
         r.handler = [&](const RunSpec& spec) -> std::optional<RunResult> {
           if (spec.argv != kGpuContainer) return std::nullopt;
           RunResult t;
           // Started and then timed out, as opposed to a program that could not be started at all.
           t.started = true;
           t.timed_out = true;
           return t;
         };
       },
       Result::Failed, "python:3.11-slim", "starts containers promptly"},
      {"nvidia: the host shows no GPU", "nvidia",
       [&](FakeRunner& r) {
         r.answer({"nvidia-smi", "-L"}, 9, "", "NVIDIA-SMI has failed\n");
       },
       Result::Failed, "the host shows no GPU", "Install the nvidia driver first"},
      {"amd: kfd and every render node inside", "amd",
       [&](FakeRunner& r) {
         r.answer(amd_host, 0, amd_devices);
         r.answer(amd_container, 0, amd_devices);
       },
       Result::Ok, "a container sees 2 of the host's 2 render nodes", ""},
      {"amd: the host has no /dev/kfd", "amd",
       [&](FakeRunner& r) {
         // ls exits with 2 but still lists renderD128. The finding nevertheless says that the host
         // shows no render node, so a node without /dev/kfd does not count.
         r.answer(amd_host, 2, "/dev/dri:\ncard0\nrenderD128\n",
                  "ls: cannot access '/dev/kfd': No such file or directory\n");
       },
       Result::Failed, "the host shows no render node", "Install the amd driver first"},
      {"amd: docker cannot pass the devices", "amd",
       [&](FakeRunner& r) {
         r.answer(amd_host, 0, amd_devices);
         r.answer(amd_container, 125, "",
                  "docker: Error response from daemon: error gathering device information while adding "
                  "custom device \"/dev/kfd\": no such file or directory.\n");
       },
       Result::Failed, "error gathering device information", "amdgpu"},
      {"amd: a render node missing inside", "amd",
       [&](FakeRunner& r) {
         r.answer(amd_host, 0, amd_devices);
         // One of the two render nodes is missing in the container's listing, while /dev/kfd is
         // there and the command succeeds: 1 against 2 is a failure.
         r.answer(amd_container, 0, "/dev/kfd\n\n/dev/dri:\ncard0\nrenderD128\n");
       },
       Result::Failed, "a container sees 1 of the host's 2 render nodes", "The counts differ"},
      {"habana: every accelerator inside", "habana",
       [&](FakeRunner& r) {
         r.answer(habana_host, 0, gaudi_nodes);
         r.answer(habana_container, 0, gaudi_nodes);
       },
       Result::Ok, "a container sees 2 of the host's 2 accelerator nodes", ""},
      {"habana: no runtime in daemon.json", "habana",
       [&](FakeRunner& r) {
         r.answer(habana_host, 0, gaudi_nodes);
         r.answer(habana_container, 125, "",
                  "docker: Error response from daemon: unknown or invalid runtime name: habana.\n");
       },
       Result::Failed, "unknown or invalid runtime name", "not in /etc/docker/daemon.json"},
      {"cpu: nothing to run", "cpu", [](FakeRunner&) {}, Result::Ok, "none needed for cpu", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckWorld c;
    // Drops the healthy nvidia answers of CheckWorld, so that a case rests on what it arranges
    // itself.
    c.w.runner.answers.clear();
    k.arrange(c.w.runner);
    const check::Finding i =
        check::accelerator_in_container(c.w.ctx, c.paths, std::string(k.type), "--accelerator_type");
    EXPECT_EQ(i.result, k.result) << i.detail;
    EXPECT_NE(i.detail.find(k.detail), std::string::npos) << i.detail;
    // An ok finding must have no advice at all. This needs its own branch, because searching for
    // the table's "" would succeed in any text.
    if (k.result == Result::Ok) {
      EXPECT_EQ(i.advice, "");
    } else {
      EXPECT_NE(i.advice.find(k.advice), std::string::npos) << i.advice;
    }
    // Every run is bounded like the other probes and reads nothing of ours.
    for (const auto& call : c.w.runner.calls) {
      ASSERT_TRUE(call.spec.timeout);
      EXPECT_LE(*call.spec.timeout, check::kProbeLimit);
      EXPECT_EQ(call.spec.input, Input::Closed);
    }
    // For cpu the result must come without starting a program, not even a listing on the host.
    if (std::string(k.type) == "cpu") {
      EXPECT_TRUE(c.w.runner.calls.empty());
    }
  }
}

TEST(Check, OptionControlPlaneOverridesSettings) {
  CheckWorld c;
  auto all = c.items({.control_plane = "127.0.0.9", .accelerator_type = "cpu"});
  ASSERT_EQ(c.w.net.exchanges.size(), 1u);
  EXPECT_EQ(c.w.net.exchanges[0].host, "127.0.0.9");
  EXPECT_EQ(c.item(all, "control_plane_redis").detail,
            "127.0.0.9:6379 answers PING: +PONG (--control_plane)");
}

// What the Redis line says about where the control plane came from, or why
// there is none: an empty --control_plane is the operator's mistake, never
// "none in .env" while .env holds one.
TEST(Check, ControlPlaneSourceOrWhyThereIsNone) {
  struct Case {
    const char* name;
    // No value means that the option was not given; "" means that it was given empty. The two have
    // different results below, so they must not be merged.
    std::optional<std::string> option;
    std::optional<std::string> settings;  // nothing: no .env
    check::Result result;
    std::string detail;
  };
  using check::Result;
  const std::vector<Case> cases = {
      {"empty option, .env has one", "", "SERVER_IP=10.9.8.7\n", Result::Failed, "--control_plane is empty"},
      {"empty option, no .env", "", std::nullopt, Result::Failed, "--control_plane is empty"},
      {"no option, no .env", std::nullopt, std::nullopt, Result::Warning,
       "no control plane given and no .env here"},
      {"no option, no SERVER_IP", std::nullopt, "GPU_COUNT=1\n", Result::Warning,
       "no control plane given and no SERVER_IP in .env"},
      {"no option, empty SERVER_IP", std::nullopt, "SERVER_IP=\n", Result::Warning,
       "no control plane given and SERVER_IP in .env is empty"},
      {"option wins over .env", "127.0.0.3", "SERVER_IP=10.9.8.7\n", Result::Ok,
       "127.0.0.3:6379 answers PING: +PONG (--control_plane)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckWorld c;
    // Removes the .env written by CheckWorld, so that a case without settings really has no file.
    std::filesystem::remove(c.paths.config_file);
    if (k.settings) spit(c.paths.config_file, *k.settings);
    auto all = c.items({.control_plane = k.option, .accelerator_type = "cpu"});
    const check::Item& i = c.item(all, "control_plane_redis");
    EXPECT_EQ(i.result, k.result);
    EXPECT_EQ(i.detail, k.detail);
    // In this table a case is ok exactly when there is an address to ask, so the result also tells
    // the number of exchanges: one, or none when the check stops before the network.
    EXPECT_EQ(c.w.net.exchanges.size(), k.result == Result::Ok ? 1u : 0u);
  }
}

// An .env that is there but cannot be read is named as such, never taken
// for one without SERVER_IP; --control_plane does without it.
struct UnreadableEnv {
  const char* name;
  // Gets a path at which nothing exists yet and puts something there that cannot be read as
  // settings.
  std::function<void(const std::filesystem::path& env)> make;
  std::string why;  // after "Cannot read '{path}': "
};

// Checks one kind of unreadable .env in two worlds: without the option the finding is a warning
// that carries the reason, and with the option the same file does no harm.
void expect_named_unreadable(const UnreadableEnv& k) {
  SCOPED_TRACE(k.name);
  CheckWorld c;
  // The healthy .env has to go first: neither a directory nor a link can be created over an
  // existing file.
  std::filesystem::remove(c.paths.config_file);
  k.make(c.paths.config_file);
  const std::string cannot_read = "Cannot read '" + c.paths.config_file.string() + "': " + k.why;
  auto all = c.items({.control_plane = {}, .accelerator_type = "cpu"});
  const check::Item& i = c.item(all, "control_plane_redis");
  EXPECT_EQ(i.result, check::Result::Warning);
  EXPECT_EQ(i.detail, "no control plane given and .env cannot be read (" + cannot_read + ")");
  EXPECT_EQ(i.advice, "Pass --control_plane IP, or make .env a file this user can read");
  // No address could be read, so nothing may have been contacted.
  EXPECT_TRUE(c.w.net.exchanges.empty());

  // A new world has its own directory, so the unreadable .env has to be made again here.
  CheckWorld given;
  std::filesystem::remove(given.paths.config_file);
  k.make(given.paths.config_file);
  all = given.items({.control_plane = "127.0.0.3", .accelerator_type = "cpu"});
  EXPECT_EQ(given.item(all, "control_plane_redis").detail,
            "127.0.0.3:6379 answers PING: +PONG (--control_plane)");
}

TEST(Check, UnreadableSettingsFileIsNamedAsUnreadable) {
  const std::vector<UnreadableEnv> cases = {
      {"a directory", [](const std::filesystem::path& env) { std::filesystem::create_directory(env); },
       "Is a directory"},
      {"a link, which is not followed",
       [](const std::filesystem::path& env) {
         // The link leads to a readable file with a valid SERVER_IP, so the link itself is the one
         // thing that can be objected to.
         spit(env.string() + ".real", "SERVER_IP=10.9.8.7\n");
         std::filesystem::create_symlink(env.string() + ".real", env);
       },
       "it is a symbolic link, which is not followed"},
  };
  for (const UnreadableEnv& k : cases) expect_named_unreadable(k);
}

// Kept apart from the cases above because the skip ends the whole test, and those cases have to
// run for root too.
TEST(Check, SettingsFileOfMode000IsNamedAsUnreadable) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads a file of mode 000 (the directory and link cases run as root)";
  expect_named_unreadable({"mode 000",
                           [](const std::filesystem::path& env) {
                             // Written first and closed to reading afterwards; with mode 000
                             // already set, an ordinary user could not fill the file.
                             spit(env, "SERVER_IP=10.9.8.7\n");
                             ASSERT_EQ(::chmod(env.c_str(), 0), 0);
                           },
                           "Permission denied"});
}

// No probe relies on another having run: each gives the same finding run
// alone or in another order (a probe that waited for another would hang
// here until ctest's time limit), and the two that read the Docker daemon's
// answer share one query, so they never disagree about it.
TEST(Check, ProbesGiveTheSameFindingsAloneOrInAnyOrder) {
  // 1000 KiB is about 0.001 GiB, which the detail line rounds to "0.0 GiB free".
  const std::string little_room =
      "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 9 8 1000 99% /srv\n";
  struct Case {
    const char* name;
    std::function<void(CheckWorld&)> arrange;
    std::string daemon, docker_root;  // the findings' details in table order
  };
  const std::vector<Case> cases = {
      {"healthy", [](CheckWorld&) {}, "answers (server 24.0.5)", "858.3 GiB free in /var/lib/docker"},
      {"root elsewhere, short of room",
       [&](CheckWorld& c) {
         // The daemon now names another root directory, and df is answered for that one. The
         // detail must follow to /srv/docker, where a fixed /var/lib/docker would still show 858.3
         // GiB.
         c.w.runner.answer(kDockerInfo, 0, "25.0.1 /srv/docker\n");
         c.w.runner.answer({"df", "-P", "-k", "/srv/docker"}, 0, little_room);
       },
       "answers (server 25.0.1)", "0.0 GiB free in /srv/docker"},
      {"root not named", [](CheckWorld& c) { c.w.runner.answer(kDockerInfo, 0, "24.0.5\n"); },
       "answers (server 24.0.5)", "unknown: the Docker daemon did not say where its root directory is"},
      {"daemon down",
       [](CheckWorld& c) { c.w.runner.answer(kDockerInfo, 1, "", "Cannot connect to the Docker daemon\n"); },
       "Command 'docker info --format '{{.ServerVersion}} {{.DockerRootDir}}'' returned non-zero exit "
       "status 1.: Cannot connect to the Docker daemon",
       "unknown: the Docker daemon did not say where its root directory is"},
      // Docker 26's client exits 0 then, the template's blank its output
      // (captured on Debian 13).
      {"daemon down, a client that exits 0",
       [](CheckWorld& c) {
         // The lone space is the one between the template's two fields, both empty. Since the
         // status is 0, the check can tell the failure only from the missing server version, and
         // it takes the reason from the error output.
         c.w.runner.answer(
             kDockerInfo, 0, " \n",
             "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
             "daemon running?\n");
       },
       "Command 'docker info --format '{{.ServerVersion}} {{.DockerRootDir}}'' named no server: Cannot "
       "connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?",
       "unknown: the Docker daemon did not say where its root directory is"},
  };
  // The finding as text, with the world's own worker directory named alike.
  auto text = [](const CheckWorld& c, const check::Item& i) {
    // Joins all that a finding reports except its name into one string, so that a single
    // comparison covers it and a mismatch prints it whole.
    std::string t = i.id + "|" + std::to_string(static_cast<int>(i.result)) + "|" + i.detail + "|" + i.advice;
    const std::string dir = c.dir.path().string();
    // Worlds have different temporary directories, which would make equal findings differ in text.
    // The search goes on from the replaced place, and as "{dir}" does not contain the directory's
    // path the loop comes to an end.
    for (size_t at = t.find(dir); at != std::string::npos; at = t.find(dir, at))
      t.replace(at, dir.size(), "{dir}");
    return t;
  };
  auto daemon_queries = [](const CheckWorld& c) {
    return std::count_if(c.w.runner.calls.begin(), c.w.runner.calls.end(),
                         [](const FakeRunner::Call& call) { return call.spec.argv == kDockerInfo; });
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckWorld in_order;
    k.arrange(in_order);
    const auto want = in_order.items();
    EXPECT_EQ(in_order.item(want, "docker_daemon").detail, k.daemon);
    EXPECT_EQ(in_order.item(want, "disk_docker_root").detail, k.docker_root);
    // Two checks need the daemon's answer and one query is made, also when that query fails. The
    // reversed run below must keep to the same count.
    EXPECT_EQ(daemon_queries(in_order), 1);

    CheckWorld reversed;
    k.arrange(reversed);
    const auto got =
        check::run_checks(reversed.w.ctx, reversed.paths, {.control_plane = {}, .accelerator_type = "nvidia"},
                          [](const std::vector<std::function<void()>>& tasks) {
                            // run_checks hands over one task per check and leaves the running to
                            // this function. Going backwards makes disk_docker_root and
                            // docker_daemon run in the opposite order.
                            for (auto t = tasks.rbegin(); t != tasks.rend(); ++t) (*t)();
                          });
    ASSERT_EQ(got.size(), want.size());
    // Findings are compared by position, so they have to be stored in table order, whatever order
    // the tasks ran in.
    for (size_t slot = 0; slot < want.size(); ++slot)
      EXPECT_EQ(text(reversed, got[slot]), text(in_order, want[slot]));
    EXPECT_EQ(daemon_queries(reversed), 1);

    // One new world per check, so that nothing learned by another check can help. Just tasks[slot]
    // runs, so just that finding is compared; the others were never filled in by a task.
    for (size_t slot = 0; slot < want.size(); ++slot) {
      CheckWorld alone;
      k.arrange(alone);
      const auto one =
          check::run_checks(alone.w.ctx, alone.paths, {.control_plane = {}, .accelerator_type = "nvidia"},
                            [slot](const std::vector<std::function<void()>>& tasks) { tasks[slot](); });
      EXPECT_EQ(text(alone, one[slot]), text(in_order, want[slot])) << "alone";
    }
  }
}

// Redis answers PING with +PONG, or with an error when it wants a password
// or is loading: both mean Redis is there. A port that takes connections and
// says nothing, or speaks another protocol, is no control plane.
TEST(Check, RedisMustAnswerPing) {
  struct Case {
    TcpExchange reply;
    check::Result result;
    std::string detail;
  };
  using check::Result;
  using K = TcpExchange::Kind;
  // Replies still end in the carriage return of Redis's line ending, and the expected details show
  // none. A bare "+" is not enough to pass for Redis. The binary reply is built with an explicit
  // length because it contains a zero byte, which would otherwise end the string; its four
  // unprintable bytes appear as four question marks, \? being an ordinary one, followed by the x.
  const std::vector<Case> cases = {
      {{K::Answered, "+PONG\r", ""}, Result::Ok, "10.9.8.7:6379 answers PING: +PONG (SERVER_IP of .env)"},
      {{K::Answered, "-NOAUTH Authentication required.\r", ""},
       Result::Ok,
       "10.9.8.7:6379 answers PING: -NOAUTH Authentication required. (SERVER_IP of .env)"},
      {{K::Answered, "-LOADING Redis is loading the dataset in memory\r", ""},
       Result::Ok,
       "10.9.8.7:6379 answers PING: -LOADING Redis is loading the dataset in memory (SERVER_IP of .env)"},
      {{K::Silent, "", "no reply within 5 s"},
       Result::Failed,
       "10.9.8.7:6379 accepts connections but Redis does not answer: no reply within 5 s (SERVER_IP of "
       ".env)"},
      {{K::Silent, "", "the connection was closed without a reply"},
       Result::Failed,
       "10.9.8.7:6379 accepts connections but Redis does not answer: the connection was closed without a "
       "reply (SERVER_IP of .env)"},
      {{K::Answered, "SSH-2.0-OpenSSH_9.2p1\r", ""},
       Result::Failed,
       "10.9.8.7:6379 answered PING with 'SSH-2.0-OpenSSH_9.2p1', which is not Redis (SERVER_IP of .env)"},
      {{K::Answered, "+", ""},
       Result::Failed,
       "10.9.8.7:6379 answered PING with '+', which is not Redis (SERVER_IP of .env)"},
      {{K::Answered, std::string("\x16\x03\x01\x00", 4) + "x", ""},
       Result::Failed,
       "10.9.8.7:6379 answered PING with '???\?x', which is not Redis (SERVER_IP of .env)"},
      {{K::Failed, "", "Connection refused"},
       Result::Failed,
       "Cannot connect to Redis on 10.9.8.7:6379 (Connection refused)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.detail);
    CheckWorld c;
    c.w.net.reply = k.reply;
    auto all = c.items();
    const check::Item& i = c.item(all, "control_plane_redis");
    EXPECT_EQ(i.result, k.result);
    // Compared whole, so the address, the reply and the source of the address all have to be there
    // in these words.
    EXPECT_EQ(i.detail, k.detail);
    if (k.result != Result::Ok) {
      EXPECT_FALSE(i.advice.empty());
    }
  }
}

// Runs the command twice: as text with one failing check, which must give status 1, and as JSON on
// a healthy host, which must give 0.
TEST(Check, CommandPrintsOneLinePerCheckAndFailsOnFailure) {
  CheckWorld c;
  c.w.net.reply = {TcpExchange::Kind::Failed, "", "Connection refused"};
  EXPECT_EQ(c.show(false), 1);
  const size_t count = check::check_table().size();
  auto lines = c.w.console.lines();
  // Ends the test if the output is too short for the fixed positions read below. Two lines come
  // before the checks, so lines[2] belongs to the first check in the table, and the failed Redis
  // check adds a line of advice.
  ASSERT_GE(lines.size(), 2u + count + 1 + 2);
  EXPECT_EQ(lines[0], "🔍 Fennrow Worker Check");
  EXPECT_EQ(lines[2], "✅ Docker client: Docker version 24.0.5, build ced0996");
  bool seen = false;
  // Stops one line before the end, because the advice is expected on the line after the match.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].starts_with("❌ Control plane Redis: Cannot connect to Redis on 10.9.8.7:6379")) {
      EXPECT_EQ(lines[i + 1], "   Please check if the control plane is running and accessible.");
      seen = true;
    }
  // Without this the test would pass if the Redis line were missing, since the comparison inside
  // the loop would never run.
  EXPECT_TRUE(seen) << c.w.console.output;
  EXPECT_EQ(lines.back(), "❌ 1 of " + std::to_string(count) + " checks failed");
  // The .env of this world contains the token topsecret-1234, and no part of the report may show
  // it.
  EXPECT_EQ(c.w.console.output.find("topsecret"), std::string::npos);

  CheckWorld fine;
  EXPECT_EQ(fine.show(true), 0);
  // Parses the entire console output, so with json set the command must print one document and
  // nothing around it.
  auto doc = nlohmann::json::parse(fine.w.console.output);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["checks"].size(), count);
  // An ok check has no advice, and the document says so with null, not with an empty string.
  EXPECT_EQ(doc["checks"][0]["advice"], nullptr);
}

// docs/check.schema.json lists every id of the table, in its order, and
// their number; the README's example run shows one line per check, in the
// table's order, and the count of checks.
TEST(Check, SchemaAndReadmeFollowTheTableOfChecks) {
  // The table is the reference here: a check that is added, renamed or moved there has to be
  // changed in the schema and the README as well, or this test fails.
  std::vector<std::string> ids, names;
  for (const check::CheckRow& row : check::check_table()) {
    ids.push_back(row.id);
    names.push_back(row.name);
  }
  const std::filesystem::path root = testing::tests_dir().parent_path();
  const auto schema = nlohmann::json::parse(testing::slurp(root / "docs/check.schema.json"));
  const auto& checks = schema["properties"]["checks"];
  EXPECT_EQ(checks["items"]["properties"]["id"]["enum"].get<std::vector<std::string>>(), ids);
  // Equal lower and upper bounds fix the array's length to the number of checks.
  EXPECT_EQ(checks["minItems"], ids.size());
  EXPECT_EQ(checks["maxItems"], ids.size());

  const std::string readme = testing::slurp(root / "README.md");
  const size_t start = readme.find("$ fennrow_cli check ");
  ASSERT_NE(start, std::string::npos);
  // The example reaches from its command line to the end of the code block, so other marked lines
  // in the README are not counted.
  const std::string example = readme.substr(start, readme.find("```", start) - start);
  std::vector<std::string> shown;
  std::istringstream in(example);
  for (std::string line; std::getline(in, line);) {
    // The marks include their spacing, two spaces after the warning sign and one after the others,
    // because the check's name starts right behind it.
    for (const char* mark : {"✅ ", "⚠️  ", "❌ "}) {
      // The name lies between the mark and the first ": ": "✅ Docker client: Docker version
      // 24.0.5" gives "Docker client". A closing line such as "❌ 1 of 9 checks failed" has no ": "
      // and is passed over. Sizes and positions are both in bytes, so the multi-byte marks are cut
      // off correctly.
      const size_t colon = line.find(": ");
      if (line.starts_with(mark) && colon != std::string::npos)
        shown.push_back(line.substr(std::string(mark).size(), colon - std::string(mark).size()));
    }
  }
  EXPECT_EQ(shown, names);
  // The closing line has to state the current number of checks, and the example has to show a run
  // with a failure, since a run without one would not contain this text.
  EXPECT_NE(example.find(" of " + std::to_string(ids.size()) + " checks failed\n"), std::string::npos);
}

}  // namespace
}  // namespace fennrow
