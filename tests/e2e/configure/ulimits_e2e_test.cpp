// The open-files stage with the real process runner, console and host limit,
// against stand-ins: exact output, commands with their input, and the bytes
// of daemon.json under the sandbox's /etc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "configure/host_prep.h"
#include "configure/stages.h"
#include "tests/e2e/configure/host_sandbox.h"

namespace fennrow {
namespace {

using testing::HostSandbox;
using testing::one_line;
using testing::slurp;
using testing::spit;
using testing::StageRun;
using Strings = std::vector<std::string>;

const std::string kProbe = "docker run --rm python:3.11-slim sh -c 'ulimit -Hn'";

unsigned long long hard_limit() {
  struct rlimit rl;
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_max;
}

/// A limit the test may apply: the machine's hard limit cannot be raised.
unsigned long long chosen() { return std::min<unsigned long long>(hard_limit(), 16384); }

/// What the stage prints up to the container report, for an applied limit.
std::string head(unsigned long long applied) {
  const std::string h = std::to_string(hard_limit()), v = std::to_string(applied);
  std::string s = "Current nofile hard limit: " + h + "\nEnter nofile limit (press Enter to use " + h +
                  ", or type a value e.g. 524288, 1048576): ";
  if (applied < 65536) s += "ERROR: nofile limit " + v + " is below 65536 minimum for benchmarking\n";
  s += applied == hard_limit() ? "ulimit nofile: " + v + " (unchanged)\n"
                               : "ulimit nofile: " + h + " -> " + v + "\n";
  return s;
}

std::string limits_json(const std::string& indent, unsigned long long n) {
  const std::string v = std::to_string(n);
  return indent + "\"default-ulimits\": {\n" + indent + "  \"nofile\": {\n" + indent +
         "    \"Name\": \"nofile\",\n" + indent + "    \"Hard\": " + v + ",\n" + indent +
         "    \"Soft\": " + v + "\n" + indent + "  }\n" + indent + "}";
}

/// The calls, with the temporary file beside daemon.json (a name mktemp
/// made, under the sandbox's /etc) shown as TMP.
Strings with_tmp(const HostSandbox& box, Strings calls) {
  const std::string made = (box.sysroot() / "etc/docker/.daemon.json.").string();
  for (auto& line : calls)
    for (size_t at = line.find(made); at != std::string::npos; at = line.find(made))
      line.replace(at, made.size() + 6, "TMP");
  return calls;
}

StageRun run_setup(const HostSandbox& box, const std::string& input) {
  return box.run([](Context& ctx) { setup_ulimits(ctx); }, input);
}

class UlimitsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (hard_limit() < kMinUsableNofile) GTEST_SKIP() << "hard open-files limit too low for these tests";
  }
  HostSandbox box;
};

struct DaemonCase {
  const char* name;
  std::optional<std::string> existing;  // nothing: no daemon.json before the run
  std::optional<std::string> written;   // nothing: the file stays as it was
  std::string block_line;               // the failure line, when the block fails
};

class DaemonConfigE2E : public UlimitsE2E, public ::testing::WithParamInterface<DaemonCase> {};

TEST_P(DaemonConfigE2E, FileCommandsAndOutput) {
  const DaemonCase& c = GetParam();
  const fs::path daemon = box.etc_file(kDaemonConfigPath);
  if (c.existing) {
    fs::create_directories(daemon.parent_path());
    spit(daemon, *c.existing);
    fs::permissions(daemon, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  const unsigned long long v = chosen();
  StageRun r = run_setup(box, std::to_string(v) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;

  Strings expected = {kProbe, "sudo mkdir -p /etc/docker", "sudo cat /etc/docker/daemon.json"};
  if (!c.existing) expected.push_back("sudo test '!' -e /etc/docker/daemon.json");
  if (c.written) {
    const std::string text = c.written->empty() ? "{\n" + limits_json("  ", v) + "\n}\n" : *c.written;
    EXPECT_EQ(slurp(daemon), text);
    EXPECT_EQ(testing::mode_of(daemon), c.existing ? 0640u : 0644u);
    Strings left;  // no temporary file stays beside it
    for (const auto& entry : fs::directory_iterator(daemon.parent_path()))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left,
              Strings{"daemon.json"});  // What uninstall needs: the bytes from before, and what was written.
    const std::string before = c.existing ? "fennrow_cli daemon.json before: existed\n" + *c.existing
                                          : "fennrow_cli daemon.json before: absent\n";
    const fs::path records = box.sysroot() / "var/lib/fennrow_cli";
    EXPECT_EQ(slurp(records / "daemon.json.before"), before);
    EXPECT_EQ(slurp(records / "daemon.json.written"), text);
    EXPECT_EQ(testing::mode_of(records / "daemon.json.before"), 0600u);
    expected.push_back("sudo test -e /var/lib/fennrow_cli/daemon.json.before");
    expected.push_back("sudo install -D -m 0600 /dev/stdin /var/lib/fennrow_cli/daemon.json.before");
    expected.push_back("  stdin: " + one_line(before));
    // The new bytes replace the file in one rename; an existing file keeps
    // its owner and mode.
    expected.push_back("sudo test -e /etc/docker/daemon.json");
    expected.push_back("sudo mktemp /etc/docker/.daemon.json.XXXXXX");
    expected.push_back("sudo tee TMP");
    expected.push_back("  stdin: " + one_line(text));
    if (c.existing) {
      expected.push_back("sudo chown --reference /etc/docker/daemon.json TMP");
      expected.push_back("sudo chmod --reference /etc/docker/daemon.json TMP");
    } else {
      expected.push_back("sudo chmod 0644 TMP");
    }
    expected.push_back("sudo sync TMP");
    expected.push_back("sudo mv -f -T TMP /etc/docker/daemon.json");
    expected.push_back("sudo sync /etc/docker");
    expected.push_back("sudo install -D -m 0600 /dev/stdin /var/lib/fennrow_cli/daemon.json.written");
    expected.push_back("  stdin: " + one_line(text));
    expected.push_back("docker info --format '{{.ServerVersion}}'");
    expected.push_back("docker ps --filter status=running --format '{{.Names}}'");
    expected.push_back("sudo systemctl restart docker");
    expected.push_back("systemctl restart docker");
    expected.push_back("docker info --format '{{.ServerVersion}}'");
    EXPECT_EQ(r.out, head(v) + "Docker ulimit nofile: 1048576 -> " + std::to_string(v) + "\n");
  } else {
    EXPECT_EQ(slurp(daemon), *c.existing);
    EXPECT_EQ(r.out, head(v) + c.block_line + "\nDocker ulimit nofile: 1048576\n");
  }
  expected.push_back(kProbe);
  EXPECT_EQ(with_tmp(box, box.calls()), expected);
}

// An empty `written` stands for a file holding only the limits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonConfigE2E,
    ::testing::Values(
        DaemonCase{"NoFile", std::nullopt, "", ""},
        DaemonCase{
            "OtherMembersKeepOrder",
            "{\n  \"registry-mirrors\": [\"https://mirror.example\"],\n  \"log-driver\": \"local\"\n}\n",
            "{\n  \"registry-mirrors\": [\n    \"https://mirror.example\"\n  ],\n  \"log-driver\": "
            "\"local\",\n" +
                limits_json("  ", std::min<unsigned long long>(hard_limit(), 16384)) + "\n}\n",
            ""},
        DaemonCase{
            "ExistingLimitsKeptNofileAddedLast",
            R"({"default-ulimits": {"nproc": {"Name": "nproc", "Hard": 4096, "Soft": 4096}}, "debug": true})",
            "{\n  \"default-ulimits\": {\n    \"nproc\": {\n      \"Name\": \"nproc\",\n      \"Hard\": "
            "4096,\n"
            "      \"Soft\": 4096\n    },\n    \"nofile\": {\n      \"Name\": \"nofile\",\n      \"Hard\": " +
                std::to_string(std::min<unsigned long long>(hard_limit(), 16384)) +
                ",\n      \"Soft\": " + std::to_string(std::min<unsigned long long>(hard_limit(), 16384)) +
                "\n    }\n  },\n  \"debug\": true\n}\n",
            ""},
        DaemonCase{
            "Array", "[\"not\", \"an object\"]\n", std::nullopt,
            "Could not configure Docker ulimits: /etc/docker/daemon.json holds an array, not a JSON object; "
            "the file was left unchanged"},
        DaemonCase{
            "InvalidJson", "{\n  \"log-driver\": \"local\"\n  \"debug\": true\n}\n", std::nullopt,
            "Could not configure Docker ulimits: /etc/docker/daemon.json is not valid JSON (error at line 3, "
            "column 9); the file was left unchanged"}),
    [](const auto& info) { return std::string(info.param.name); });

// When sudo cannot read the file, it must not be replaced as if absent.
TEST_F(UlimitsE2E, UnreadableFileIsNotOverwritten) {
  const fs::path daemon = box.etc_file(kDaemonConfigPath);
  fs::create_directories(daemon.parent_path());
  spit(daemon, "{\"data-root\": \"/srv/docker\"}\n");
  box.fail_on("sudo cat /etc/docker/daemon.json");
  const unsigned long long v = chosen();
  StageRun r = run_setup(box, std::to_string(v) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(daemon), "{\"data-root\": \"/srv/docker\"}\n");
  EXPECT_EQ(r.out,
            head(v) +
                "Could not configure Docker ulimits: cannot read /etc/docker/daemon.json (Command 'sudo cat "
                "/etc/docker/daemon.json' returned non-zero exit status 100.); the file was left unchanged\n"
                "Docker ulimit nofile: 1048576\n");
  EXPECT_EQ(box.calls(), (Strings{kProbe, "sudo mkdir -p /etc/docker", "sudo cat /etc/docker/daemon.json",
                                  "sudo test '!' -e /etc/docker/daemon.json", kProbe}));
}

// Before Docker is installed: no container limit, the file is written for
// the daemon to come, the restart fails, and no report line follows.
TEST_F(UlimitsE2E, HostWithoutDockerYet) {
  box.set("daemon_down", "");
  const unsigned long long v = chosen();
  StageRun r = run_setup(box, std::to_string(v) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      head(v) +
          "Could not configure Docker ulimits: Command 'sudo systemctl restart docker' returned non-zero "
          "exit status 5.\n");
  EXPECT_EQ(slurp(box.etc_file(kDaemonConfigPath)), "{\n" + limits_json("  ", v) + "\n}\n");
}

// The limit applied to the tool is what every program it starts gets: the
// Docker client reports its own soft and hard limit on each probe.
TEST_F(UlimitsE2E, LimitReachesProgramsItStarts) {
  const unsigned long long v = chosen() - 1;
  ASSERT_EQ(run_setup(box, std::to_string(v) + "\n").status, 0);
  const std::string pair = std::to_string(v) + " " + std::to_string(v) + "\n";
  EXPECT_EQ(slurp(box.root() / "limits.log"), pair + pair);
}

// Enter alone keeps the hard limit and raises the soft limit to it.
TEST_F(UlimitsE2E, EnterAloneRaisesSoftLimitToHard) {
  StageRun r = run_setup(box, "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, head(hard_limit()).size()), head(hard_limit()));
  const std::string pair = std::to_string(hard_limit()) + " " + std::to_string(hard_limit()) + "\n";
  EXPECT_EQ(slurp(box.root() / "limits.log"), pair + pair);
}

// Unattended: the answer arrives on a pipe, possibly without a line end.
TEST_F(UlimitsE2E, PipedAnswerWithoutLineEnd) {
  const unsigned long long v = chosen();
  StageRun r = run_setup(box, std::to_string(v));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head(v) + "Docker ulimit nofile: 1048576 -> " + std::to_string(v) + "\n");
}

struct PipedRefusal {
  const char* name;
  std::string input;
  std::string line;
};

class PipedRefusalE2E : public UlimitsE2E, public ::testing::WithParamInterface<PipedRefusal> {};

TEST_P(PipedRefusalE2E, EndsRunBeforeAnythingIsRunOrWritten) {
  StageRun r = run_setup(box, GetParam().input);
  EXPECT_EQ(r.status, 1);
  const std::string h = std::to_string(hard_limit());
  std::string line = GetParam().line;
  if (auto at = line.find("{hard}"); at != std::string::npos) line.replace(at, 6, h);
  EXPECT_EQ(r.out, "Current nofile hard limit: " + h + "\nEnter nofile limit (press Enter to use " + h +
                       ", or type a value e.g. 524288, 1048576): \n" + line + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(box.calls().empty());
  EXPECT_FALSE(fs::exists(box.etc_file("/etc/docker")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipedRefusalE2E,
    ::testing::Values(
        PipedRefusal{
            "NothingPiped", "",
            "❌ No nofile limit given: standard input ended before an answer was read (for an unattended run "
            "pipe the answer in, e.g. echo 1048576 | fennrow_cli configure ...)"},
        PipedRefusal{"NotANumber", "lots\n",
                     "❌ Invalid nofile limit 'lots': enter a whole number of open files, e.g. 1048576"},
        PipedRefusal{"Negative", "-4096\n", "❌ Invalid nofile limit '-4096': the limit cannot be negative"},
        PipedRefusal{
            "CripplinglySmall", "3\n",
            "❌ nofile limit 3 is too small: the tool and the programs it starts need at least 1024 open "
            "files"},
        // Above any kernel's fs.nr_open: refused even with privilege.
        PipedRefusal{
            "KernelRefuses", "99999999999\n",
            "❌ The system refused nofile limit 99999999999 (setrlimit: Operation not permitted): a limit "
            "above the current hard limit {hard} needs the privilege to raise it"}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe's time limit kills the Docker client and yields no value. The
// limit is short for the test, but long enough for the stand-in to note its
// process id even on a loaded machine.
TEST_F(UlimitsE2E, ProbeTimeLimitKillsClient) {
  box.set("probe_hang", "");
  StageRun r = box.run([](Context& ctx) {
    auto v = probe_docker_nofile(ctx, std::chrono::seconds(2));
    ctx.console.line(v ? std::to_string(*v) : "no value");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no value\n");
  ASSERT_TRUE(fs::exists(box.root() / "probe.pid"));
  const pid_t pid = std::stoi(slurp(box.root() / "probe.pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A restart command that fails says nothing of the daemon: Docker is asked
// (within the usual bounded wait, made instant here) before anything is
// rolled back. A Docker that is no systemd unit still answers: the failure
// is the block's one line, daemon.json keeps the new limit and the run goes
// on. A Docker that does not answer gets the previous file back and, still
// silent after a second failed restart, ends the run.
struct FallbackCase {
  const char* name;
  int silent_infos;  // `docker info` runs after the first that fail
  int status;
  std::string lines;  // after the "ulimit nofile" line
  bool restored;      // daemon.json holds the previous bytes again
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class RestartFallbackE2E : public UlimitsE2E, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(RestartFallbackE2E, DockerIsAskedBeforeTheRollback) {
  const FallbackCase& c = GetParam();
  const std::string previous = "{\"log-level\": \"info\"}\n";
  const fs::path daemon = box.etc_file(kDaemonConfigPath);
  fs::create_directories(daemon.parent_path());
  spit(daemon, previous);
  box.set("no_unit", "");
  box.instant_sleeps = true;
  for (int n = 2; n <= c.silent_infos + 1; ++n) box.fail_on("docker info --format '{{.ServerVersion}}'", n);
  const unsigned long long v = chosen();
  StageRun r = run_setup(box, std::to_string(v) + "\n");
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, head(v) + c.lines);
  const Strings calls = with_tmp(box, box.calls());
  const auto renames = std::count(calls.begin(), calls.end(), "sudo mv -f -T TMP /etc/docker/daemon.json");
  EXPECT_EQ(renames, c.restored ? 2 : 1);
  EXPECT_EQ(slurp(daemon),
            c.restored ? previous : "{\n  \"log-level\": \"info\",\n" + limits_json("  ", v) + "\n}\n");
}

const std::string kExit5 = "Command 'sudo systemctl restart docker' returned non-zero exit status 5.";

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartFallbackE2E,
    ::testing::Values(
        FallbackCase{"DockerAnswers", 0, 0,
                     "Could not configure Docker ulimits: " + kExit5 + "\nDocker ulimit nofile: 1048576\n",
                     false},
        FallbackCase{"DockerSilentToo", 40, 1,
                     "❌ Docker did not come back with the new settings (" + kExit5 +
                         "): they were not applied, and the previous /etc/docker/daemon.json was restored\n"
                         "❌ Docker does not answer with the previous settings either (" +
                         kExit5 +
                         "): nothing after this step can work; repair the Docker daemon and run configure "
                         "again\n",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennrow
