// Docker presence and installation with the real process runner (pipelines
// included) against stand-ins: exact output, every command with its standard
// input, and the keyring and apt source under the sandbox's root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configure/stages.h"
#include "platform/process.h"
#include "tests/e2e/configure/host_sandbox.h"
#include "tests/support/build_paths.h"
#include "tests/support/transcripts.h"

namespace fennrow {
namespace {

using testing::HostSandbox;
using testing::kStandInDockerKeyFingerprint;
using testing::slurp;
using testing::spit;
using testing::StageRun;
using testing::tests_dir;
using Strings = std::vector<std::string>;

// These constants are initialised in the order in which they stand here, so the directory has to
// stay above the two keys read from it.
const fs::path kKeyDir = tests_dir() / "fixtures/docker_key";
const std::string kKey = slurp(kKeyDir / "stand-in-docker-key.asc");
const std::string kOtherKey = slurp(kKeyDir / "other-key.asc");

/// The key in the unarmoured form a keyring holds, as gpg itself writes it.
std::string dearmored(const std::string& armored) {
  RunResult r = RealProcessRunner().run({.argv = {"/usr/bin/gpg", "--dearmor"},
                                         .input = Input::Text,
                                         .input_text = armored,
                                         .err = Output::Discard});
  return r.out;
}
// The paths as the tool writes them in its commands. box.etc_file() gives the place in the sandbox
// where the file really ends up.
const std::string kKeyring = "/usr/share/keyrings/docker-archive-keyring.gpg";
const std::string kAptList = "/etc/apt/sources.list.d/docker.list";

// Has no newline at the end; callers add "\n" for the file's content and an escaped one for the
// recorded input.
std::string apt_line(const std::string& arch) {
  return "deb [arch=" + arch +
         " signed-by=/usr/share/keyrings/docker-archive-keyring.gpg] https://127.0.0.1:9/linux/ubuntu jammy "
         "stable";
}

// The progress messages as one text. lines(n) cuts from it what a run has printed when it stops
// early.
const std::string kLines = testing::lines_text(testing::kDockerInstallSteps);
const std::string kSuccess = testing::kDockerInstalled + "\n";

/// The first `n` lines of kLines.
std::string lines(size_t n) {
  size_t pos = 0;
  // Each step moves behind the next newline, so lines(0) is empty and lines(1) ends with the first
  // one. `n` must not exceed the number of lines: find would return npos, and npos + 1 is 0, which
  // starts again at the top.
  for (size_t k = 0; k < n; ++k) pos = kLines.find('\n', pos) + 1;
  return kLines.substr(0, pos);
}

/// Every recorded line of a successful installation.
Strings all_calls(const HostSandbox& box, const std::string& user = "tester") {
  // A command run through sudo is recorded twice, once for sudo and once for the program it
  // starts, and recorded standard input takes a line of its own. Failure tests compare against the
  // first so many entries, so inserting or removing a line here shifts the counts in StepCase and
  // in the other tests that slice this list.
  return {
      "sudo apt-get update",
      "apt-get update",
      "sudo apt-get install -y apt-transport-https ca-certificates curl gnupg lsb-release",
      "apt-get install -y apt-transport-https ca-certificates curl gnupg lsb-release",
      "sudo install -D -m 0600 /dev/stdin /var/lib/fennrow_cli/docker-apt.written",
      "  stdin: /etc/apt/sources.list.d/docker.list\\n/usr/share/keyrings/docker-archive-keyring.gpg\\n",
      "curl -fsSL https://127.0.0.1:9/linux/ubuntu/gpg",
      "gpg --batch --no-options --no-autostart --homedir GPGHOME --with-colons --show-keys",
      "sudo gpg --yes --dearmor -o " + kKeyring,
      "  stdin: " + testing::one_line(kKey),
      "gpg --yes --dearmor -o " + box.etc_file(kKeyring).string(),
      "lsb_release -cs",
      "dpkg --print-architecture",
      "echo '" + apt_line("arm64") + "'",
      "sudo tee " + kAptList,
      "  stdin: " + apt_line("arm64") + "\\n",
      "sudo apt-get update",
      "apt-get update",
      "sudo apt-get install -y docker-ce docker-ce-cli containerd.io",
      "apt-get install -y docker-ce docker-ce-cli containerd.io",
      "sudo usermod -aG docker " + user,
      "usermod -aG docker " + user,
  };
}

// Runs the installation alone, without the rest of configure. A failed step comes back as the
// status and output of the StageRun, so the tests need not catch anything.
StageRun install(const HostSandbox& box) {
  return box.run([](Context& ctx) { install_docker(ctx); });
}

TEST(InstallDockerE2E, SuccessfulInstallation) {
  HostSandbox box;
  StageRun r = install(box);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kLines + kSuccess);
  // Compares the complete list in order, so an additional command fails the test just as a missing
  // one does.
  EXPECT_EQ(box.calls(), all_calls(box));
  EXPECT_EQ(slurp(box.etc_file(kKeyring)), dearmored(kKey));
  EXPECT_EQ(slurp(box.etc_file(kAptList)), apt_line("arm64") + "\n");
  // gpg listed the key in a home of its own, removed afterwards; the
  // operator's home got nothing.
  EXPECT_TRUE(fs::is_empty(box.root() / "home"));
}

struct KeyCase {
  const char* name;
  std::string served;
  std::string reason;
};

class WrongDockerKeyE2E : public ::testing::TestWithParam<KeyCase> {};

// Whatever the server sends that is not exactly the expected key: the run
// ends as a failed step does, and neither keyring nor apt source is written.
TEST_P(WrongDockerKeyE2E, IsNeverWrittenToTheKeyring) {
  HostSandbox box;
  box.set("docker-key.asc", GetParam().served);
  StageRun r = install(box);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            lines(4) +
                "❌ Error installing Docker: the key at https://127.0.0.1:9/linux/ubuntu/gpg was refused: " +
                GetParam().reason + "; nothing was written to " + kKeyring + "\n");
  Strings all = all_calls(box);
  // The first eight entries end with gpg listing the key. The ninth would be the sudo call that
  // writes the keyring.
  EXPECT_EQ(box.calls(), Strings(all.begin(), all.begin() + 8));
  EXPECT_FALSE(fs::exists(box.etc_file(kKeyring)));
  EXPECT_FALSE(fs::exists(box.etc_file(kAptList)));
}

// The second case shows that containing the expected key is not enough: it has to be the only one,
// because apt would accept signatures from any key in the keyring. The names become parts of test
// names and may therefore hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongDockerKeyE2E,
    ::testing::Values(
        KeyCase{"AnotherKey", kOtherKey,
                "it holds the key 03DC 16C7 56F4 C53E 779F 7E02 1651 416A 0123 B9EF, not 95FE A00C 4868 082E "
                "CE69 "
                "DD3A 9D52 C745 8812 6F2E (FENNROW_DOCKER_KEY_FINGERPRINT)"},
        KeyCase{
            "TheKeyAndAnother", kKey + kOtherKey,
            "it holds the keys 95FE A00C 4868 082E CE69 DD3A 9D52 C745 8812 6F2E, 03DC 16C7 56F4 C53E 779F "
            "7E02 1651 416A 0123 B9EF, not 95FE A00C 4868 082E CE69 DD3A 9D52 C745 8812 6F2E "
            "(FENNROW_DOCKER_KEY_FINGERPRINT)"},
        KeyCase{"AnErrorPage", "<html><body>502 Bad Gateway</body></html>\n",
                "it holds no OpenPGP public key"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StepCase {
  const char* name;
  std::string fail;  // recorded command line that exits 100
  // Counts from 1 and tells equal commands apart: `apt-get update` runs twice, and 2 selects the
  // run after the apt source was written.
  int occurrence;
  size_t calls;  // recorded lines up to the failure
  size_t shown;  // lines of kLines printed
  std::string failure;
};

class InstallStepFailsE2E : public ::testing::TestWithParam<StepCase> {};

// Stopping at the failed step shows in two places: the recorded calls end with it, and the output
// ends with its error line.
TEST_P(InstallStepFailsE2E, EndsWithStatusOneAndRunsNothingMore) {
  const StepCase& c = GetParam();
  HostSandbox box;
  box.fail_on(c.fail, c.occurrence);
  StageRun r = install(box);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, lines(c.shown) + "❌ Error installing Docker: " + c.failure + "\n");
  Strings all = all_calls(box);
  EXPECT_EQ(box.calls(), Strings(all.begin(), all.begin() + c.calls));
}

// In the Keyring case sudo itself fails, so the record ends with its standard input, entry 10, and
// the gpg it would have started is missing. In FirstUpdate the inner program fails at entry 2, yet
// the message names the sudo command, because that is what the tool ran and sudo passed on the
// status 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallStepFailsE2E,
    ::testing::Values(
        StepCase{"FirstUpdate", "apt-get update", 1, 2, 2,
                 "Command 'sudo apt-get update' returned non-zero exit status 100."},
        StepCase{
            "Prerequisites", "apt-get install -y apt-transport-https ca-certificates curl gnupg lsb-release",
            1, 4, 3,
            "Command 'sudo apt-get install -y apt-transport-https ca-certificates curl gnupg lsb-release' "
            "returned non-zero exit status 100."},
        StepCase{
            "Keyring", "sudo gpg --yes --dearmor -o /usr/share/keyrings/docker-archive-keyring.gpg", 1, 10, 4,
            "Command 'sudo gpg --yes --dearmor -o /usr/share/keyrings/docker-archive-keyring.gpg' returned "
            "non-zero exit status 100."},
        StepCase{"Codename", "lsb_release -cs", 1, 12, 5,
                 "Command 'lsb_release -cs' returned non-zero exit status 100."},
        StepCase{"AptSource", "sudo tee /etc/apt/sources.list.d/docker.list", 1, 16, 5,
                 "Command 'sudo tee /etc/apt/sources.list.d/docker.list' returned non-zero exit status 100."},
        StepCase{"SecondUpdate", "apt-get update", 2, 18, 6,
                 "Command 'sudo apt-get update' returned non-zero exit status 100."},
        StepCase{
            "Packages", "apt-get install -y docker-ce docker-ce-cli containerd.io", 1, 20, 6,
            "Command 'sudo apt-get install -y docker-ce docker-ce-cli containerd.io' returned non-zero exit "
            "status 100."},
        StepCase{"Group", "usermod -aG docker tester", 1, 22, 7,
                 "Command 'sudo usermod -aG docker tester' returned non-zero exit status 100."}),
    [](const auto& info) { return std::string(info.param.name); });

// What earlier steps placed stays, and the next run repeats the whole
// installation: the keyring left behind is replaced without a question.
TEST(InstallDockerE2E, RepeatAfterFailedPackagesSucceeds) {
  HostSandbox box;
  box.fail_on("apt-get install -y docker-ce docker-ce-cli containerd.io");
  ASSERT_EQ(install(box).status, 1);
  EXPECT_EQ(slurp(box.etc_file(kKeyring)), dearmored(kKey));
  EXPECT_EQ(slurp(box.etc_file(kAptList)), apt_line("arm64") + "\n");

  // Clears the planned failure and the record of the first run, so that the list below covers the
  // second run alone.
  spit(box.root() / "fail_on", "");
  spit(box.root() / "calls.log", "");
  StageRun r = install(box);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kLines + kSuccess);
  EXPECT_EQ(box.calls(), all_calls(box));
}

// A failed download is a failed step: no empty keyring is left for apt.
TEST(InstallDockerE2E, FailedDownloadEndsTheRun) {
  HostSandbox box;
  box.fail_on("curl -fsSL https://127.0.0.1:9/linux/ubuntu/gpg");
  StageRun r = install(box);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, lines(4) +
                       "❌ Error installing Docker: Command 'curl -fsSL https://127.0.0.1:9/linux/ubuntu/gpg' "
                       "returned non-zero exit status 100.\n");
  Strings all = all_calls(box);
  // Seven entries end with curl: after a failed download the key is not even listed.
  EXPECT_EQ(box.calls(), Strings(all.begin(), all.begin() + 7));
  EXPECT_FALSE(fs::exists(box.etc_file(kKeyring)));
}

TEST(InstallDockerE2E, ArchitectureAndUserFallBack) {
  HostSandbox box;
  box.fail_on("dpkg --print-architecture");
  box.env["USER"] = "";  // not set in the child
  StageRun r = install(box);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(box.etc_file(kAptList)), apt_line("amd64") + "\n");
  Strings calls = box.calls();
  ASSERT_GE(calls.size(), 2u);
  // The last entry is usermod itself, so the sudo call that started it is the one before.
  EXPECT_EQ(calls[calls.size() - 2], "sudo usermod -aG docker root");
}

TEST(InstallDockerE2E, MissingSudoIsAnErrorOfTheRun) {
  HostSandbox box;
  box.remove_program("sudo");
  StageRun r = install(box);
  EXPECT_EQ(r.status, 1);
  // The same two lines as when the first update fails, but a program that cannot be started is
  // reported on standard error and not as a failed installation step.
  EXPECT_EQ(r.out, lines(2));
  EXPECT_EQ(r.err, "Error: [Errno 2] No such file or directory: 'sudo'\n");
}

// `arrange` changes the sandbox before the check runs, and `expected` holds status, output and
// error text in that order.
struct PresenceCase {
  const char* name;
  std::function<void(HostSandbox&)> arrange;
  StageRun expected;
};

class DockerPresenceE2E : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(DockerPresenceE2E, Answer) {
  HostSandbox box;
  GetParam().arrange(box);
  // The check runs inside box.run, so its answer is passed out as a printed line. If it throws,
  // neither word appears.
  StageRun r = box.run([](Context& ctx) { ctx.console.line(check_docker_installed(ctx) ? "yes" : "no"); });
  EXPECT_EQ(r.status, GetParam().expected.status);
  EXPECT_EQ(r.out, GetParam().expected.out);
  EXPECT_EQ(r.err, GetParam().expected.err);
}

// A docker that is absent or fails counts as not installed, which is an answer with status 0. A
// file that exists but may not be executed ends the run with an error instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, DockerPresenceE2E,
    ::testing::Values(
        PresenceCase{"Works", [](HostSandbox&) {}, {0, "yes\n", ""}},
        PresenceCase{"VersionFails", [](HostSandbox& b) { b.fail_on("docker --version"); }, {0, "no\n", ""}},
        PresenceCase{"NotFound", [](HostSandbox& b) { b.remove_program("docker"); }, {0, "no\n", ""}},
        PresenceCase{"NotExecutable",
                     [](HostSandbox& b) {
                       b.remove_program("docker");
                       spit(b.bin() / "docker", "not a program\n");
                     },
                     {1, "", "Error: [Errno 13] Permission denied: 'docker'\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennrow
