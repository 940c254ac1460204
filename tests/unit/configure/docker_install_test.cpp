// Docker presence and installation against fakes: the exact steps, their
// modes, and where a failure ends the run.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "configure/docker_key.h"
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
const std::string kKeyText =
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\nkey\n-----END PGP PUBLIC KEY BLOCK-----\n";
const std::string kDockerFpr = "9DC858229FC7DD38854AE2D88D81803C0EBFCD88";
const std::string kOtherFpr = "03DC16C756F4C53E779F7E021651416A0123B9EF";
const std::string kSubFpr = "D3306A018370199E527AE7317EA0A9C3F273FCD8";

/// gpg's colon listing of one primary key with a subkey.
std::string listing(const std::string& fpr, const std::string& validity = "-") {
  return "pub:" + validity + ":4096:1:" + fpr.substr(24) +
         ":1487788586:::-:::scESA::::::23::0:\nfpr:::::::::" + fpr +
         ":\nuid:-::::1487792064::0::Docker Release (CE deb) <docker@docker.com>::::::::::0:\nsub:-:4096:1:" +
         kSubFpr.substr(24) + ":1487788586::::::s::::::23:\nfpr:::::::::" + kSubFpr + ":\n";
}
const std::string kAptLine =
    "deb [arch=arm64 signed-by=/usr/share/keyrings/docker-archive-keyring.gpg] "
    "https://mirror.test/linux/ubuntu "
    "jammy stable";

const Strings kAllCommands = {
    "sudo apt-get update",
    "sudo apt-get install -y apt-transport-https ca-certificates curl gnupg lsb-release",
    // Noted before the keyring and the apt source are written, for uninstall.
    "sudo install -D -m 0600 /dev/stdin /var/lib/fennrow_cli/docker-apt.written",
    // The key is listed in a home of its own and written only when it is the one expected.
    "curl -fsSL https://mirror.test/linux/ubuntu/gpg",
    "gpg --batch --no-options --no-autostart --homedir GPGHOME --with-colons --show-keys",
    "sudo gpg --yes --dearmor -o /usr/share/keyrings/docker-archive-keyring.gpg",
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
  /// What gpg lists for the downloaded key, and its exit status.
  std::string listed = listing(kDockerFpr);
  int list_status = 0;
  std::string gpg_home;  // the home gpg listed the key in
  bool gpg_home_existed = false;
  Install() {
    w.env.vars = {{"USER", "tester"},
                  {"FENNROW_DOCKER_REPO_URL", kRepo + "/"},
                  {"FENNROW_DOCKER_KEY_FINGERPRINT", "9dc8 5822 9fc7 dd38 854a  e2d8 8d81 803c 0ebf cd88"}};
    w.runner.answer({"lsb_release", "-cs"}, 0, "jammy\n");
    w.runner.answer({"dpkg", "--print-architecture"}, 0, "arm64\n");
    w.runner.answer({"curl", "-fsSL", kRepo + "/gpg"}, 0, kKeyText);
    w.runner.handler = [this](const RunSpec& s) -> std::optional<RunResult> {
      if (s.argv.size() == 8 && s.argv[0] == "gpg" && s.argv[7] == "--show-keys") {
        gpg_home = s.argv[5];
        gpg_home_existed = std::filesystem::is_directory(gpg_home);
        return FakeRunner::exited(list_status, listed,
                                  list_status ? "gpg: no valid OpenPGP data found.\n" : "");
      }
      int n = ++seen[s.argv];
      auto it = fail.find(s.argv);
      if (it != fail.end() && it->second == n) return FakeRunner::exited(100, "", "E: failed\n");
      return std::nullopt;
    };
  }
  /// The commands run, gpg's home of the moment written GPGHOME.
  Strings commands() const {
    Strings out = w.runner.commands();
    for (auto& c : out)
      if (!gpg_home.empty() && c.find(gpg_home) != std::string::npos)
        c.replace(c.find(gpg_home), gpg_home.size(), "GPGHOME");
    return out;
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
  EXPECT_EQ(i.commands(), kAllCommands);

  const auto& calls = i.w.runner.calls;
  // Terminal steps: apt-get, gpg, usermod (sudo may ask for a password).
  for (size_t k : {0u, 1u, 5u, 9u, 10u, 11u}) {
    EXPECT_EQ(calls[k].spec.out, Output::Terminal) << k;
    EXPECT_EQ(calls[k].spec.err, Output::Terminal) << k;
  }
  EXPECT_EQ(calls[2].spec.input_text,
            "/etc/apt/sources.list.d/docker.list\n/usr/share/keyrings/docker-archive-keyring.gpg\n");
  // curl's errors reach the operator; the key it downloaded is listed, then
  // the same bytes become the keyring.
  EXPECT_EQ(calls[3].spec.out, Output::Capture);
  EXPECT_EQ(calls[3].spec.err, Output::Terminal);
  for (size_t k : {4u, 5u}) {
    EXPECT_EQ(calls[k].spec.input, Input::Text) << k;
    EXPECT_EQ(calls[k].spec.input_text, kKeyText) << k;
  }
  EXPECT_EQ(calls[4].spec.out, Output::Capture);
  EXPECT_EQ(calls[4].spec.err, Output::Capture);
  // gpg listed it in a private home of its own, gone afterwards.
  EXPECT_TRUE(i.gpg_home_existed);
  EXPECT_FALSE(std::filesystem::exists(i.gpg_home));
  for (size_t k : {6u, 7u}) {
    EXPECT_EQ(calls[k].spec.out, Output::Capture) << k;
    EXPECT_EQ(calls[k].spec.err, Output::Capture) << k;
  }
  EXPECT_EQ(calls[8].first->argv, (Strings{"echo", kAptLine}));
  EXPECT_EQ(calls[8].spec.out, Output::Capture);  // tee's echo of the line is not shown
  EXPECT_EQ(calls[8].spec.err, Output::Terminal);
}

struct KeyCase {
  const char* name;
  std::string listed;
  int list_status;
  std::string reason;
};

class DockerKeyRefused : public ::testing::TestWithParam<KeyCase> {};

// A key file that is not exactly Docker's key never reaches the keyring:
// the run ends as a failed step does, before the apt source is written.
TEST_P(DockerKeyRefused, NothingIsWrittenAndTheRunEnds) {
  const KeyCase& c = GetParam();
  Install i;
  i.listed = c.listed;
  i.list_status = c.list_status;
  EXPECT_EQ(i.run(), 1);
  EXPECT_EQ(i.commands(), Strings(kAllCommands.begin(), kAllCommands.begin() + 5));
  EXPECT_EQ(i.w.console.lines().back(),
            "❌ Error installing Docker: the key at https://mirror.test/linux/ubuntu/gpg was refused: " +
                c.reason + "; nothing was written to /usr/share/keyrings/docker-archive-keyring.gpg");
  EXPECT_FALSE(std::filesystem::exists(i.gpg_home));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockerKeyRefused,
    ::testing::Values(
        KeyCase{"AnotherKey", listing(kOtherFpr), 0,
                "it holds the key 03DC 16C7 56F4 C53E 779F 7E02 1651 416A 0123 B9EF, not 9DC8 5822 9FC7 DD38 "
                "854A "
                "E2D8 8D81 803C 0EBF CD88 (FENNROW_DOCKER_KEY_FINGERPRINT)"},
        KeyCase{"DockersKeyAndAnother", listing(kDockerFpr) + listing(kOtherFpr), 0,
                "it holds the keys 9DC8 5822 9FC7 DD38 854A E2D8 8D81 803C 0EBF CD88, 03DC 16C7 56F4 C53E "
                "779F 7E02 "
                "1651 416A 0123 B9EF, not 9DC8 5822 9FC7 DD38 854A E2D8 8D81 803C 0EBF CD88 "
                "(FENNROW_DOCKER_KEY_FINGERPRINT)"},
        // Docker's fingerprint as a subkey of another primary key is not Docker's key.
        KeyCase{"DockersFingerprintOnlyAsASubkey",
                "pub:-:255:22:1651416A0123B9EF:1::::::scSC:::::ed25519:::0:\nfpr:::::::::" + kOtherFpr +
                    ":\nsub:-:4096:1:8D81803C0EBFCD88:1::::::s:::::::\nfpr:::::::::" + kDockerFpr + ":\n",
                0,
                "it holds the key 03DC 16C7 56F4 C53E 779F 7E02 1651 416A 0123 B9EF, not 9DC8 5822 9FC7 DD38 "
                "854A "
                "E2D8 8D81 803C 0EBF CD88 (FENNROW_DOCKER_KEY_FINGERPRINT)"},
        KeyCase{"NoKeyAtAll", "", 2, "it holds no OpenPGP public key"},
        KeyCase{"Revoked", listing(kDockerFpr, "r"), 0,
                "its key 9DC8 5822 9FC7 DD38 854A E2D8 8D81 803C 0EBF CD88 is revoked"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallDocker, AFingerprintOfTheRotationIsAccepted) {
  Install i;
  i.w.env.vars["FENNROW_DOCKER_KEY_FINGERPRINT"] = kOtherFpr + "," + kDockerFpr;
  EXPECT_EQ(i.run(), 0);
  EXPECT_EQ(i.commands(), kAllCommands);
}

TEST(DockerKeyParsing, FingerprintSettings) {
  EXPECT_EQ(parse_key_fingerprints("9DC8 5822 9FC7 DD38 854A E2D8 8D81 803C 0EBF CD88"), Strings{kDockerFpr});
  EXPECT_EQ(parse_key_fingerprints(" " + kOtherFpr + " ,\t9dc858229fc7dd38854ae2d88d81803c0ebfcd88 "),
            (Strings{kOtherFpr, kDockerFpr}));
  EXPECT_EQ(parse_key_fingerprints(""), std::nullopt);
  EXPECT_EQ(parse_key_fingerprints(kDockerFpr + ",," + kOtherFpr), std::nullopt);
}

TEST(DockerKeyParsing, PrimaryKeysOnlyWithTheirRevocation) {
  const auto keys = listed_primary_keys(listing(kDockerFpr) + listing(kOtherFpr, "r"));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].fingerprint, kDockerFpr);
  EXPECT_FALSE(keys[0].revoked);
  EXPECT_EQ(keys[1].fingerprint, kOtherFpr);
  EXPECT_TRUE(keys[1].revoked);
  EXPECT_TRUE(listed_primary_keys("gpg: garbage\nfpr:::::::::" + kDockerFpr + ":\n").empty());
}

TEST(InstallDocker, FallbacksForArchitectureAndUser) {
  Install i;
  i.w.env.vars.erase("USER");
  i.w.runner.answer({"dpkg", "--print-architecture"}, 2, "", "dpkg: error\n");
  EXPECT_EQ(i.run(), 0);
  EXPECT_EQ(i.w.runner.calls[8].first->argv,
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
  EXPECT_EQ(i.commands(), expected);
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
            "KeyDownload",
            {"curl", "-fsSL", kRepo + "/gpg"},
            1,
            4,
            4,
            "Command 'curl -fsSL https://mirror.test/linux/ubuntu/gpg' returned non-zero exit status 100."},
        StepFailureCase{
            "Keyring",
            {"sudo", "gpg", "--yes", "--dearmor", "-o", "/usr/share/keyrings/docker-archive-keyring.gpg"},
            1,
            6,
            4,
            "Command 'sudo gpg --yes --dearmor -o /usr/share/keyrings/docker-archive-keyring.gpg' "
            "returned non-zero exit status 100."},
        StepFailureCase{"Codename",
                        {"lsb_release", "-cs"},
                        1,
                        7,
                        5,
                        "Command 'lsb_release -cs' returned non-zero exit status 100."},
        StepFailureCase{
            "AptSource",
            {"sudo", "tee", "/etc/apt/sources.list.d/docker.list"},
            1,
            9,
            5,
            "Command 'sudo tee /etc/apt/sources.list.d/docker.list' returned non-zero exit status 100."},
        StepFailureCase{"SecondUpdate",
                        {"sudo", "apt-get", "update"},
                        2,
                        10,
                        6,
                        "Command 'sudo apt-get update' returned non-zero exit status 100."},
        StepFailureCase{
            "Packages",
            {"sudo", "apt-get", "install", "-y", "docker-ce", "docker-ce-cli", "containerd.io"},
            1,
            11,
            6,
            "Command 'sudo apt-get install -y docker-ce docker-ce-cli containerd.io' returned non-zero "
            "exit status 100."},
        StepFailureCase{"Group",
                        {"sudo", "usermod", "-aG", "docker", "tester"},
                        1,
                        12,
                        7,
                        "Command 'sudo usermod -aG docker tester' returned non-zero exit status 100."}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty codename would leave a malformed apt source that breaks every
// later apt-get update on the host: nothing is written.
TEST(InstallDocker, EmptyCodenameWritesNoAptSource) {
  Install i;
  i.w.runner.answer({"lsb_release", "-cs"}, 0, "\n");
  EXPECT_EQ(i.run(), 1);
  EXPECT_EQ(i.commands(), Strings(kAllCommands.begin(), kAllCommands.begin() + 7));
  EXPECT_EQ(i.w.console.lines().back(),
            "❌ Error installing Docker: lsb_release -cs gave no usable release codename");
}

struct SettingCase {
  std::string variable;
  std::string value;
};

class UnusableSetting : public ::testing::TestWithParam<SettingCase> {};

// The repository's address ends up in a root-owned apt source line, the
// key's fingerprint decides what apt trusts: either unusable, nothing runs.
TEST_P(UnusableSetting, RefusedBeforeAnyStep) {
  Install i;
  i.w.env.vars[GetParam().variable] = GetParam().value;
  EXPECT_EQ(i.run(), 1);
  EXPECT_TRUE(i.w.runner.calls.empty());
  const std::string why =
      GetParam().variable == "FENNROW_DOCKER_REPO_URL"
          ? "the Docker repository address is not an https address without blanks (FENNROW_DOCKER_REPO_URL)"
          : "the Docker key fingerprint is not one or more fingerprints of 40 hexadecimal digits, separated "
            "by "
            "commas (FENNROW_DOCKER_KEY_FINGERPRINT)";
  EXPECT_EQ(i.w.console.output,
            "🐳 Docker not found. Installing Docker...\n❌ Error installing Docker: " + why + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableSetting,
    ::testing::Values(SettingCase{"FENNROW_DOCKER_REPO_URL", "http://mirror.test/linux/ubuntu"},
                      SettingCase{"FENNROW_DOCKER_REPO_URL", "https://"},
                      SettingCase{"FENNROW_DOCKER_REPO_URL", "https:///"},
                      SettingCase{"FENNROW_DOCKER_REPO_URL", "https://mirror.test/linux ubuntu"},
                      SettingCase{"FENNROW_DOCKER_REPO_URL", "https://m.test/x\ndeb http://evil x y"},
                      SettingCase{"FENNROW_DOCKER_REPO_URL", "ftp://mirror.test"},
                      // A key ID is not a fingerprint; nor is one digit too many.
                      SettingCase{"FENNROW_DOCKER_KEY_FINGERPRINT", "8D81803C0EBFCD88"},
                      SettingCase{"FENNROW_DOCKER_KEY_FINGERPRINT", kDockerFpr + "0"},
                      SettingCase{"FENNROW_DOCKER_KEY_FINGERPRINT", kDockerFpr + ","},
                      SettingCase{"FENNROW_DOCKER_KEY_FINGERPRINT",
                                  "9DC8-5822-9FC7-DD38-854A-E2D8-8D81-803C-0EBF-CD88"},
                      SettingCase{"FENNROW_DOCKER_KEY_FINGERPRINT", "0x" + kDockerFpr.substr(2)}));

TEST(InstallDocker, ProgramThatCannotStartIsAnErrorOfTheRun) {
  Install i;
  i.w.runner.missing({"sudo", "apt-get", "update"});
  i.w.runner.handler = nullptr;
  EXPECT_THROW(i.run(), Error);
  EXPECT_EQ(i.w.console.output, "🐳 Docker not found. Installing Docker...\n📦 Updating package index...\n");
}

}  // namespace
}  // namespace fennrow
