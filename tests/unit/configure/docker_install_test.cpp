// Docker presence and installation against fakes: the exact steps, their
// modes, and where a failure ends the run.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "configure/stages.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "tests/support/fakes.h"
#include "tests/support/transcripts.h"

namespace fennrow {
namespace {

using testing::FakeRunner;
using testing::FakeWorld;
using Strings = std::vector<std::string>;

struct PresenceCase {
  const char* name;
  std::function<RunResult()> result;
  bool installed;
};

class DockerPresence : public ::testing::TestWithParam<PresenceCase> {};

RunResult cannot_start(int err, const std::string& text) {
  RunResult r;
  r.start_errno = err;
  r.start_error = text;
  return r;
}

TEST_P(DockerPresence, VersionDecides) {
  FakeWorld w;
  auto result = GetParam().result;
  w.runner.handler = [result](const RunSpec&) { return std::optional<RunResult>(result()); };
  EXPECT_EQ(check_docker_installed(w.ctx), GetParam().installed);
  ASSERT_EQ(w.runner.commands(), Strings{"docker --version"});
  EXPECT_EQ(w.runner.calls[0].spec.out, Output::Capture);
  EXPECT_EQ(w.console.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockerPresence,
    ::testing::Values(
        PresenceCase{"Works", [] { return FakeRunner::exited(0, "Docker version 27.0.3\n"); }, true},
        PresenceCase{"FailsToRun", [] { return FakeRunner::exited(1, "", "broken\n"); }, false},
        PresenceCase{"NotFound",
                     [] { return cannot_start(ENOENT, "[Errno 2] No such file or directory: 'docker'"); },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DockerPresenceError, FoundButNotStartableIsAnError) {
  FakeWorld w;
  w.runner.handler = [](const RunSpec&) {
    return std::optional<RunResult>(cannot_start(EACCES, "[Errno 13] Permission denied: 'docker'"));
  };
  EXPECT_THROW(check_docker_installed(w.ctx), Error);
}

const std::string kRepo = "https://mirror.test/linux/ubuntu";
const std::string kAptLine =
    "deb [arch=arm64 signed-by=/usr/share/keyrings/docker-archive-keyring.gpg] "
    "https://mirror.test/linux/ubuntu "
    "jammy stable";

const Strings kAllCommands = {
    "sudo apt-get update",
    "sudo apt-get install -y apt-transport-https ca-certificates curl gnupg lsb-release",
    // Noted before the keyring and the apt source are written, for uninstall.
    "sudo install -D -m 0600 /dev/stdin /var/lib/fennrow_cli/docker-apt.written",
    "curl -fsSL https://mirror.test/linux/ubuntu/gpg | sudo gpg --yes --dearmor -o "
    "/usr/share/keyrings/docker-archive-keyring.gpg",
    "lsb_release -cs",
    "dpkg --print-architecture",
    "echo '" + kAptLine + "' | sudo tee /etc/apt/sources.list.d/docker.list",
    "sudo apt-get update",
    "sudo apt-get install -y docker-ce docker-ce-cli containerd.io",
    "sudo usermod -aG docker tester",
};

const std::string kAllLines = testing::lines_text(testing::kDockerInstallSteps);

/// A host where every step succeeds unless told otherwise: `fail` maps an
/// argument list to the occurrence of it that exits 100.
struct Install {
  FakeWorld w;
  std::map<Strings, int> fail;
  std::map<Strings, int> seen;
  Install() {
    w.env.vars = {{"USER", "tester"}, {"FENNROW_DOCKER_REPO_URL", kRepo + "/"}};
    w.runner.answer({"lsb_release", "-cs"}, 0, "jammy\n");
    w.runner.answer({"dpkg", "--print-architecture"}, 0, "arm64\n");
    w.runner.handler = [this](const RunSpec& s) -> std::optional<RunResult> {
      int n = ++seen[s.argv];
      auto it = fail.find(s.argv);
      if (it != fail.end() && it->second == n) return FakeRunner::exited(100, "", "E: failed\n");
      return std::nullopt;
    };
  }
  /// The status the installation ends the run with.
  int run() {
    return run_command(w.console, [&] { install_docker(w.ctx); });
  }
};

TEST(InstallDocker, AllStepsInOrderThenStatusZero) {
  Install i;
  EXPECT_EQ(i.run(), 0);
  EXPECT_EQ(i.w.console.output, kAllLines + testing::kDockerInstalled + "\n");
  EXPECT_EQ(i.w.runner.commands(), kAllCommands);

  const auto& calls = i.w.runner.calls;
  // Terminal steps: apt-get, gpg, usermod (sudo may ask for a password).
  for (size_t k : {0u, 1u, 3u, 7u, 8u, 9u}) {
    EXPECT_EQ(calls[k].spec.out, Output::Terminal) << k;
    EXPECT_EQ(calls[k].spec.err, Output::Terminal) << k;
  }
  EXPECT_EQ(calls[2].spec.input_text,
            "/etc/apt/sources.list.d/docker.list\n/usr/share/keyrings/docker-archive-keyring.gpg\n");
  EXPECT_EQ(calls[3].first->err, Output::Terminal);  // curl's errors reach the operator
  for (size_t k : {4u, 5u}) {
    EXPECT_EQ(calls[k].spec.out, Output::Capture) << k;
    EXPECT_EQ(calls[k].spec.err, Output::Capture) << k;
  }
  EXPECT_EQ(calls[6].first->argv, (Strings{"echo", kAptLine}));
  EXPECT_EQ(calls[6].spec.out, Output::Capture);  // tee's echo of the line is not shown
  EXPECT_EQ(calls[6].spec.err, Output::Terminal);
}

TEST(InstallDocker, FallbacksForArchitectureAndUser) {
  Install i;
  i.w.env.vars.erase("USER");
  i.w.runner.answer({"dpkg", "--print-architecture"}, 2, "", "dpkg: error\n");
  EXPECT_EQ(i.run(), 0);
  EXPECT_EQ(i.w.runner.calls[6].first->argv,
            (Strings{"echo",
                     "deb [arch=amd64 signed-by=/usr/share/keyrings/docker-archive-keyring.gpg] "
                     "https://mirror.test/linux/ubuntu jammy stable"}));
  EXPECT_EQ(i.w.runner.commands().back(), "sudo usermod -aG docker root");
}

TEST(InstallDocker, NotLinuxRunsNothing) {
  Install i;
  i.w.host.uname_info.sysname = "Darwin";
  EXPECT_EQ(i.run(), 1);
  EXPECT_EQ(
      i.w.console.output,
      "🐳 Docker not found. Installing Docker...\n❌ Error: Docker installation only supported on Linux\n");
  EXPECT_TRUE(i.w.runner.calls.empty());
}

struct StepFailureCase {
  const char* name;
  Strings argv;
  int occurrence;
  size_t commands_run;  // including the failed one
  size_t lines_shown;   // lines of kAllLines printed before the error
  std::string failure;  // the run-failure text
};

class InstallStepFails : public ::testing::TestWithParam<StepFailureCase> {};

TEST_P(InstallStepFails, StopsWithStatusOne) {
  const auto& c = GetParam();
  Install i;
  i.fail[c.argv] = c.occurrence;
  EXPECT_EQ(i.run(), 1);
  Strings expected(kAllCommands.begin(), kAllCommands.begin() + c.commands_run);
  EXPECT_EQ(i.w.runner.commands(), expected);
  // Every announcement up to the failed step, then the error line.
  std::string lines;
  size_t pos = 0;
  for (size_t k = 0; k < c.lines_shown; ++k) pos = kAllLines.find('\n', pos) + 1;
  lines = kAllLines.substr(0, pos);
  EXPECT_EQ(i.w.console.output, lines + "❌ Error installing Docker: " + c.failure + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallStepFails,
    ::testing::Values(
        StepFailureCase{"FirstUpdate",
                        {"sudo", "apt-get", "update"},
                        1,
                        1,
                        2,
                        "Command 'sudo apt-get update' returned non-zero exit status 100."},
        StepFailureCase{"Prerequisites",
                        {"sudo", "apt-get", "install", "-y", "apt-transport-https", "ca-certificates", "curl",
                         "gnupg", "lsb-release"},
                        1,
                        2,
                        3,
                        "Command 'sudo apt-get install -y apt-transport-https ca-certificates curl gnupg "
                        "lsb-release' returned non-zero exit status 100."},
        StepFailureCase{
            "Keyring",
            {"sudo", "gpg", "--yes", "--dearmor", "-o", "/usr/share/keyrings/docker-archive-keyring.gpg"},
            1,
            4,
            4,
            "Command 'sudo gpg --yes --dearmor -o /usr/share/keyrings/docker-archive-keyring.gpg' "
            "returned non-zero exit status 100."},
        StepFailureCase{"Codename",
                        {"lsb_release", "-cs"},
                        1,
                        5,
                        5,
                        "Command 'lsb_release -cs' returned non-zero exit status 100."},
        StepFailureCase{
            "AptSource",
            {"sudo", "tee", "/etc/apt/sources.list.d/docker.list"},
            1,
            7,
            5,
            "Command 'sudo tee /etc/apt/sources.list.d/docker.list' returned non-zero exit status 100."},
        StepFailureCase{"SecondUpdate",
                        {"sudo", "apt-get", "update"},
                        2,
                        8,
                        6,
                        "Command 'sudo apt-get update' returned non-zero exit status 100."},
        StepFailureCase{
            "Packages",
            {"sudo", "apt-get", "install", "-y", "docker-ce", "docker-ce-cli", "containerd.io"},
            1,
            9,
            6,
            "Command 'sudo apt-get install -y docker-ce docker-ce-cli containerd.io' returned non-zero "
            "exit status 100."},
        StepFailureCase{"Group",
                        {"sudo", "usermod", "-aG", "docker", "tester"},
                        1,
                        10,
                        7,
                        "Command 'sudo usermod -aG docker tester' returned non-zero exit status 100."}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty codename would leave a malformed apt source that breaks every
// later apt-get update on the host: nothing is written.
TEST(InstallDocker, EmptyCodenameWritesNoAptSource) {
  Install i;
  i.w.runner.answer({"lsb_release", "-cs"}, 0, "\n");
  EXPECT_EQ(i.run(), 1);
  EXPECT_EQ(i.w.runner.commands(), Strings(kAllCommands.begin(), kAllCommands.begin() + 5));
  EXPECT_EQ(i.w.console.lines().back(),
            "❌ Error installing Docker: lsb_release -cs gave no usable release codename");
}

class RepositoryAddress : public ::testing::TestWithParam<std::string> {};

TEST_P(RepositoryAddress, RefusedBeforeAnyStep) {
  Install i;
  i.w.env.vars["FENNROW_DOCKER_REPO_URL"] = GetParam();
  EXPECT_EQ(i.run(), 1);
  EXPECT_TRUE(i.w.runner.calls.empty());
  EXPECT_EQ(
      i.w.console.output,
      "🐳 Docker not found. Installing Docker...\n❌ Error installing Docker: the Docker repository address is "
      "not an https address without blanks (FENNROW_DOCKER_REPO_URL)\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, RepositoryAddress,
                         ::testing::Values("http://mirror.test/linux/ubuntu", "https://", "https:///",
                                           "https://mirror.test/linux ubuntu",
                                           "https://m.test/x\ndeb http://evil x y", "ftp://mirror.test"));

TEST(InstallDocker, ProgramThatCannotStartIsAnErrorOfTheRun) {
  Install i;
  i.w.runner.missing({"sudo", "apt-get", "update"});
  i.w.runner.handler = nullptr;
  EXPECT_THROW(i.run(), Error);
  EXPECT_EQ(i.w.console.output, "🐳 Docker not found. Installing Docker...\n📦 Updating package index...\n");
}

}  // namespace
}  // namespace fennrow
