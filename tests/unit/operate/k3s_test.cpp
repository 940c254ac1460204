// The K3s manager bootstrap against a fake runner in a real temporary worker
// directory: order of runs, their modes, the venv cases and both warnings.
#include "operate/k3s.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "operate/provision.h"
#include "operate/python_packages.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "tests/support/transcripts.h"

namespace fennrow {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::FakeWorld;
using testing::spit;
using testing::TempDir;

/// What the module check prints: every module from the distribution, but
/// for the lines given instead.
std::string report(const std::map<std::string, std::string>& instead = {}) {
  // Lines come out in the fixed module order whatever the order of the map. A replacement stands
  // for the whole line, so it must bring its own tabs and final newline; a key that is none of the
  // four modules has no effect.
  std::string out;
  for (const char* m : {"psutil", "docker", "uvicorn", "fastapi"}) {
    auto it = instead.find(m);
    out += it != instead.end()
               ? it->second
               : std::string(m) + "\tok\t/usr/lib/python3/dist-packages/" + m + "/__init__.py\n";
  }
  return out;
}

// Runs the bootstrap with every command going to a fake runner, while the directories and files
// are real. A test arranges the directory and the runner's answers first, calls bootstrap(), then
// reads the console lines and the recorded calls.
class K3sTest : public ::testing::Test {
 protected:
  // Must stay the first member: paths and venv are initialised from it, in order of declaration.
  TempDir dir{"k3s-unit"};
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path() / "bundle"};
  FakeWorld w;
  std::string venv = (dir.path() / ".venv").string();

  // The module check needs an answer by default, since its printed lines decide whether the
  // packages are in order. A handler set by a test is asked before this answer, and returning
  // nullopt from it falls back to this one.
  K3sTest() {
    w.env.vars["FENNROW_NTP_SERVER"] = "ntp.test.invalid";
    w.runner.answer(check_argv(), 0, report());
  }

  /// The module check: the environment's python with the check's text.
  std::vector<std::string> check_argv() const {
    return {venv + "/bin/python", "-c", kModuleCheckScript, "psutil", "docker", "uvicorn", "fastapi"};
  }
  std::string check_command() const { return join_argv(check_argv()); }

  /// Runs the bootstrap; the exit status it asks for, or 0 when it returns
  /// (then `started` tells whether the manager started).
  int bootstrap(const std::string& control_plane = "10.1.2.3") {
    // When the bootstrap ends by an error, the assignment never happens and `started` keeps its
    // former value. A manager that could not be started is different: that gives status 0 with
    // `started` false.
    return run_command(w.console, [&] { started = start_k3s_manager(w.ctx, paths, control_plane); });
  }
  std::optional<bool> started;

  /// An environment made as provision makes it (or, `system_packages`
  /// false, as earlier versions made it).
  void make_pip(bool system_packages = true) {
    // bin/pip marks an environment whose creation was completed, and pyvenv.cfg tells whether it
    // sees the system's packages. With both in order the bootstrap reuses the environment; no
    // python is needed in it, as the runner is fake.
    fs::create_directories(dir.path() / ".venv" / "bin");
    spit(dir.path() / ".venv" / "bin" / "pip", "#!/bin/sh\n");
    spit(dir.path() / ".venv" / "pyvenv.cfg",
         std::string("home = /usr/bin\ninclude-system-site-packages = ") +
             (system_packages ? "true" : "false") + "\nversion = 3.11.2\n");
  }

  /// The third typed text: this program's supervise, which runs the manager.
  std::string supervise_text() const {
    // The quotes belong to the expected text: it is typed into a shell, which would otherwise
    // split a path with blanks.
    return "'" + (dir.path() / "bundle" / "fennrow_cli").string() + "' supervise";
  }

  /// The three send-keys runs as recorded command lines.
  std::vector<std::string> typed_texts() const {
    std::vector<std::string> out;
    // In the tmux target, "=" asks for an exact session name instead of a prefix match, and the
    // trailing ":" marks the name as a session. "C-m" is the Enter key that submits the typed
    // text.
    for (const std::string& text :
         {"cd '" + dir.path().string() + "'", std::string("source .venv/bin/activate"), supervise_text()})
      out.push_back(join_argv({"tmux", "send-keys", "-t", "=fennrow_k3s:", text, "C-m"}));
    return out;
  }
};

TEST_F(K3sTest, FreshWorkerDirectoryRunsEveryStep) {
  // The survey script has to exist for its run to appear in the sequence; without it the bootstrap
  // goes from the module check to tmux.
  fs::create_directories(dir.path() / "fennrow_worker");
  spit(dir.path() / "fennrow_worker" / "sut.py", "print('hi')\n");

  ASSERT_EQ(bootstrap(), 0);
  EXPECT_EQ(started, true);

  EXPECT_EQ(w.console.lines(), testing::kBootstrapLines);

  // One run in the order it must happen. `out` is checked against both output streams, and a row
  // that leaves out `timeout` expects a run without a limit.
  struct Expected {
    std::vector<std::string> argv;
    Output out;
    fs::path cwd;
    std::optional<std::chrono::milliseconds> timeout{};  // tmux's runs have one; the others may take long
  };
  using std::chrono::seconds;
  const fs::path d = dir.path();
  const std::string cd_text = "cd '" + d.string() + "'";
  // The order matters: the probe comes before the real environment, the module check before the
  // script that runs in that environment, and the old session is killed before a new one of the
  // same name is made. The script runs in its own directory, everything else in the worker
  // directory.
  std::vector<Expected> expected = {
      {{"python3", "-m", "venv", ".test-venv"}, Output::Discard, d},
      {{"sudo", "apt", "install", "ntpdate", "-y"}, Output::Capture, d},
      {{"sudo", "ntpdate", "ntp.test.invalid"}, Output::Capture, d},
      {{"python3", "-m", "venv", "--system-site-packages", venv}, Output::Terminal, d},
      {check_argv(), Output::Capture, d},
      {{venv + "/bin/python", (d / "fennrow_worker" / "sut.py").string(), "--server-ip", "10.1.2.3"},
       Output::Terminal,
       d / "fennrow_worker"},
      {{"tmux", "kill-session", "-t", "=fennrow_k3s:"}, Output::Capture, d, seconds(5)},
      {{"tmux", "new-session", "-d", "-s", "fennrow_k3s"}, Output::Terminal, d, seconds(10)},
      {{"tmux", "send-keys", "-t", "=fennrow_k3s:", cd_text, "C-m"}, Output::Terminal, d, seconds(10)},
      {{"tmux", "send-keys", "-t", "=fennrow_k3s:", "source .venv/bin/activate", "C-m"},
       Output::Terminal,
       d,
       seconds(10)},
      {{"tmux", "send-keys", "-t", "=fennrow_k3s:", supervise_text(), "C-m"},
       Output::Terminal,
       d,
       seconds(10)},
  };
  // Stops the test on a different number of runs, so the loop below cannot index past either list.
  ASSERT_EQ(w.runner.calls.size(), expected.size()) << ::testing::PrintToString(w.runner.commands());
  for (size_t i = 0; i < expected.size(); ++i) {
    const RunSpec& s = w.runner.calls[i].spec;
    EXPECT_EQ(s.argv, expected[i].argv) << i;
    EXPECT_EQ(s.out, expected[i].out) << i;
    EXPECT_EQ(s.err, expected[i].out) << i;
    EXPECT_EQ(s.cwd, expected[i].cwd.string()) << i;
    EXPECT_EQ(s.input, Input::Inherit) << i;
    EXPECT_EQ(s.timeout, expected[i].timeout) << i;
  }
}

TEST_F(K3sTest, LeftoverProbeEnvironmentIsRemovedBeforeAndAfter) {
  fs::create_directories(dir.path() / ".test-venv" / "bin");
  // Starts as true so that the test also fails if the probe never runs and the handler never sets
  // it.
  bool present_at_probe = true;
  // The handler only watches and imitates the directory a probe makes; nullopt leaves the result
  // of the run to the runner's usual answer.
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv == std::vector<std::string>{"python3", "-m", "venv", ".test-venv"}) {
      present_at_probe = fs::exists(dir.path() / ".test-venv");
      fs::create_directories(dir.path() / ".test-venv" / "bin");  // what a real probe leaves
    }
    return std::nullopt;
  };
  ASSERT_EQ(bootstrap(), 0);
  // Removal is needed on both sides: before, so that the probe does not meet an old directory, and
  // after, so that the one it made does not stay behind.
  EXPECT_FALSE(present_at_probe);
  EXPECT_FALSE(fs::exists(dir.path() / ".test-venv"));
}

TEST_F(K3sTest, InstallsPython3VenvWhenTheProbeFails) {
  int probes = 0;
  // Only the first probe fails. ++probes gives 1 and so status 1, then 2 and so status 0, which is
  // the probe repeated after the install.
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv == std::vector<std::string>{"python3", "-m", "venv", ".test-venv"})
      return FakeRunner::exited(++probes == 1 ? 1 : 0);
    return std::nullopt;
  };
  // A failed update must not stop the install, as the package lists already on the machine may be
  // enough. The second probe decides, not apt's status.
  w.runner.answer({"sudo", "apt", "update", "-y"}, 100, "", "E: failure\n");  // ignored
  ASSERT_EQ(bootstrap(), 0);
  auto lines = w.console.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"🚀 Setting up K3s Manager environment...",
                                      "📦 python3-venv is not installed. Attempting to install...",
                                      "✅ python3-venv is installed"}));
  auto commands = w.runner.commands();
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 4),
            (std::vector<std::string>{"python3 -m venv .test-venv", "sudo apt update -y",
                                      "sudo apt install python3-venv -y", "python3 -m venv .test-venv"}));
  // Calls 1 and 2 are the two apt runs. Their output is captured, so it does not appear between
  // the bootstrap's own lines.
  EXPECT_EQ(w.runner.calls[1].spec.out, Output::Capture);
  EXPECT_EQ(w.runner.calls[2].spec.out, Output::Capture);
}

TEST_F(K3sTest, Python3VenvThatCannotBeInstalledEndsWithTheErrorBlock) {
  // Every probe fails here, so the install brings no cure and the second probe ends the bootstrap.
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv == std::vector<std::string>{"python3", "-m", "venv", ".test-venv"}) {
      fs::create_directories(dir.path() / ".test-venv");  // a half-made probe environment
      return FakeRunner::exited(1);
    }
    return std::nullopt;
  };
  EXPECT_EQ(bootstrap(), 1);
  EXPECT_EQ(w.console.lines(), testing::venv_missing_lines());
  // Probe, update, install and probe again: after the second failure nothing else is run, neither
  // ntpdate nor tmux.
  EXPECT_EQ(w.runner.commands().size(), 4u);
  // The clean-up has to happen on the failing path as well, or the half-made directory would
  // remain in the worker directory.
  EXPECT_FALSE(fs::exists(dir.path() / ".test-venv"));
}

TEST_F(K3sTest, FailedInstallOfNtpdateIsIgnored) {
  w.runner.answer({"sudo", "apt", "install", "ntpdate", "-y"}, 100);
  ASSERT_EQ(bootstrap(), 0);
  auto lines = w.console.lines();
  EXPECT_EQ(lines[3], "✅ ntpdate is installed");
  EXPECT_EQ(lines[4], "📦 Creating Python virtual environment...");
  EXPECT_EQ(lines.back(), "✅ K3s Manager started in tmux session 'fennrow_k3s'");
}

// No NTP server reachable: the success line stays, a warning follows, and
// the bootstrap goes on.
TEST_F(K3sTest, FailedClockSyncIsReported) {
  w.runner.answer({"sudo", "apt", "install", "ntpdate", "-y"}, 100);
  w.runner.answer({"sudo", "ntpdate", "ntp.test.invalid"}, 1, "",
                  "no server suitable for synchronization found\n");
  ASSERT_EQ(bootstrap(), 0);
  auto lines = w.console.lines();
  EXPECT_EQ(lines[3], "✅ ntpdate is installed");
  // The warning takes index 4 and moves the creation line to 5. It is built from the sync's
  // command and status, not from what ntpdate printed, and the failed install adds no line of its
  // own.
  EXPECT_EQ(
      lines[4],
      "⚠️  Warning: Could not sync the clock: Command 'sudo ntpdate ntp.test.invalid' returned non-zero "
      "exit status 1.");
  EXPECT_EQ(lines[5], "📦 Creating Python virtual environment...");
  EXPECT_EQ(lines.back(), "✅ K3s Manager started in tmux session 'fennrow_k3s'");
}

TEST_F(K3sTest, WorkingEnvironmentIsReusedAndItsPackagesChecked) {
  make_pip();
  // A marker that survives only if the directory is neither removed nor made again.
  spit(dir.path() / ".venv" / "keep", "x");
  ASSERT_EQ(bootstrap(), 0);
  EXPECT_EQ(w.console.output.find("Removing"), std::string::npos);
  EXPECT_EQ(w.console.output.find("Creating Python virtual environment"), std::string::npos);
  EXPECT_NE(w.console.output.find("📦 Installing dependencies: psutil docker uvicorn fastapi..."),
            std::string::npos);
  auto commands = w.runner.commands();
  // The probe is also a "-m venv" run and happens every time, so it is left out of the count. What
  // remains would be a creation of the real environment.
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) {
                            return c.find(" -m venv ") != std::string::npos &&
                                   c.find(".test-venv") == std::string::npos;
                          }),
            0);
  // Checked once; nothing installed, nothing from a package index.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), check_command()), 1);
  // The flag's position tells the installs apart: the module packages use "apt install -y ...",
  // while ntpdate's run is "apt install ntpdate -y" and may appear here.
  for (const auto& c : commands) {
    EXPECT_EQ(c.find("pip"), std::string::npos) << c;
    EXPECT_EQ(c.find("apt install -y"), std::string::npos) << c;
  }
  EXPECT_TRUE(fs::exists(dir.path() / ".venv" / "keep"));
}

// A broken environment (no bin/pip: an interrupted creation), and one of an
// earlier version that does not see the distribution's packages (and holds
// what pip once fetched), are removed and made again.
TEST_F(K3sTest, EnvironmentThatWillNotDoIsMadeAgain) {
  struct Case {
    std::function<void()> arrange;
    std::string removal;
  };
  const std::vector<Case> cases = {
      {[&] { fs::create_directories(dir.path() / ".venv" / "lib"); },
       "🧹 Removing broken virtual environment..."},
      {[&] { make_pip(false); },
       "🧹 Removing the virtual environment that cannot see the system's Python packages..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removal);
    // Each round starts with no environment, so the one arranged for the previous case cannot
    // influence this one.
    fs::remove_all(dir.path() / ".venv");
    w.console.output.clear();
    c.arrange();
    // Written after arrange(), which creates .venv in both cases. The file must go along with the
    // directory before the new environment is made.
    spit(dir.path() / ".venv" / "stale", "x");
    // True until the creation run proves otherwise, so a bootstrap that skips the creation fails
    // the test.
    bool stale_at_create = true;
    w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
      if (s.argv == std::vector<std::string>{"python3", "-m", "venv", "--system-site-packages", venv})
        stale_at_create = fs::exists(dir.path() / ".venv");
      return std::nullopt;
    };
    ASSERT_EQ(bootstrap(), 0);
    EXPECT_EQ(started, true);
    auto lines = w.console.lines();
    // Four lines for the setup, python3-venv and ntpdate come first, so the removal is at index 4,
    // directly followed by the creation and the package check.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 7),
              (std::vector<std::string>{c.removal, "📦 Creating Python virtual environment...",
                                        "📦 Installing dependencies: psutil docker uvicorn fastapi..."}));
    EXPECT_FALSE(stale_at_create);
  }
}

// Modules that do not import: their distribution packages are installed
// with apt, once, and the check runs again.
TEST_F(K3sTest, PackagesOfModulesThatDoNotImportAreInstalledWithApt) {
  make_pip();
  int checks = 0;
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    // Other commands fall through to the runner's usual answers; only the check changes between
    // its first and second run.
    if (s.argv != check_argv()) return std::nullopt;
    if (++checks > 1) return FakeRunner::exited(0, report());
    // The status is 0 although two modules failed: the printed lines carry the failures, so the
    // reader must not rely on the exit status alone.
    return FakeRunner::exited(
        0, report({{"psutil", "psutil\tfailed\tModuleNotFoundError: No module named 'psutil'\n"},
                   {"fastapi", "fastapi\tfailed\tImportError: cannot import name 'x'\n"}}));
  };
  ASSERT_EQ(bootstrap(), 0);
  EXPECT_EQ(started, true);
  auto commands = w.runner.commands();
  auto at = std::find(commands.begin(), commands.end(), check_command());
  ASSERT_LE(at + 4, commands.end());
  // Only the two failing modules reach apt, as python3-psutil and python3-fastapi in one run. The
  // kind of import error makes no difference.
  EXPECT_EQ(
      std::vector<std::string>(at, at + 4),
      (std::vector<std::string>{check_command(), "sudo apt update -y",
                                "sudo apt install -y python3-psutil python3-fastapi", check_command()}));
  EXPECT_EQ(w.console.lines().back(), "✅ K3s Manager started in tmux session 'fennrow_k3s'");
}

// One way for the package check to fail. `status` is used for the first and the repeated check
// alike, and `second` is read only when apt is asked.
struct PackageFailure {
  const char* name;
  std::string first;   // what the first check prints
  int status;          // its exit status
  bool apt;            // whether apt is asked to install
  std::string second;  // what the check after apt prints
  std::vector<std::string> problems;
};

class PackageFailureTest : public K3sTest, public ::testing::WithParamInterface<PackageFailure> {};

// A package that fails its check ends provision with the error block:
// status 1, no manager started, no warning line.
TEST_P(PackageFailureTest, EndsWithTheErrorBlock) {
  const PackageFailure& c = GetParam();
  make_pip();
  int checks = 0;
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv != check_argv()) return std::nullopt;
    // The first check gets `first`, any later one gets `second`. Where no apt run is expected, a
    // second check would show up in the counts below.
    return FakeRunner::exited(c.status, ++checks == 1 ? c.first : c.second);
  };
  EXPECT_EQ(bootstrap(), 1);
  auto lines = w.console.lines();
  const auto block = python_packages_error_block(c.problems);
  ASSERT_GE(lines.size(), block.size());
  // The block must be the very end of the output, so a warning printed after it would fail here.
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(block.size()), lines.end()), block);
  EXPECT_EQ(lines[lines.size() - block.size() - 1],
            "📦 Installing dependencies: psutil docker uvicorn fastapi...");
  auto commands = w.runner.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "sudo apt update -y"), c.apt ? 1 : 0);
  // With the check as the last command, neither the survey script nor tmux was run after the
  // failure.
  EXPECT_EQ(commands.back(), check_command());
  EXPECT_EQ(std::count(commands.begin(), commands.end(), check_command()), c.apt ? 2 : 1);
}

// In the second case the problems follow the module order, psutil before docker, and apt is not
// asked because both modules do import. In the third there are no lines to read, so the exit
// status becomes the reason for each of the four modules.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageFailureTest,
    ::testing::Values(
        PackageFailure{
            "StillMissingAfterApt",
            report({{"uvicorn", "uvicorn\tfailed\tModuleNotFoundError: No module named 'uvicorn'\n"}}),
            0,
            true,
            report({{"uvicorn", "uvicorn\tfailed\tModuleNotFoundError: No module named 'uvicorn'\n"}}),
            {"uvicorn: not importable (ModuleNotFoundError: No module named 'uvicorn')"}},
        // A copy fetched into the environment, or the user's own, shadows the
        // distribution's: apt cannot help, the operator must remove it.
        PackageFailure{
            "LoadedFromElsewhere",
            report({{"docker", "docker\tok\t/w/.venv/lib/python3.11/site-packages/docker/__init__.py\n"},
                    {"psutil", "psutil\tok\t/usr/local/lib/python3.11/dist-packages/psutil/__init__.py\n"}}),
            0,
            false,
            "",
            {"psutil: loaded from /usr/local/lib/python3.11/dist-packages/psutil/__init__.py, not from "
             "the distribution's python3-psutil",
             "docker: loaded from /w/.venv/lib/python3.11/site-packages/docker/__init__.py, not from the "
             "distribution's python3-docker"}},
        PackageFailure{"TheCheckItselfFails",
                       "",
                       1,
                       true,
                       "",
                       {"psutil: not importable (the environment's python ended with status 1)",
                        "docker: not importable (the environment's python ended with status 1)",
                        "uvicorn: not importable (the environment's python ended with status 1)",
                        "fastapi: not importable (the environment's python ended with status 1)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The key is found with or without blanks around "=", in any line, and "True" counts like "true".
// A missing key means no, and so does a commented-out one.
TEST(PythonPackages, WhetherAnEnvironmentSeesTheSystemsPackages) {
  EXPECT_TRUE(
      venv_sees_system_packages("home = /usr/bin\ninclude-system-site-packages = true\nversion = 3.11\n"));
  EXPECT_TRUE(venv_sees_system_packages("include-system-site-packages=True"));
  EXPECT_FALSE(venv_sees_system_packages("home = /usr/bin\ninclude-system-site-packages = false\n"));
  EXPECT_FALSE(venv_sees_system_packages(""));
  EXPECT_FALSE(venv_sees_system_packages("# include-system-site-packages = true\n"));
}

TEST(PythonPackages, OnlyTheDistributionsDirectoryCounts) {
  // Only psutil's path varies; the other three modules are in order, so a single problem in the
  // result must be psutil's.
  auto problems = [](const std::string& file) {
    return module_problems(read_module_checks(
        "psutil\tok\t" + file + "\n" +
        std::string("docker\tok\t/usr/lib/python3/dist-packages/docker/__init__.py\nuvicorn\tok\t/usr/lib/"
                    "python3/dist-packages/uvicorn/__init__.py\nfastapi\tok\t/usr/lib/python3/dist-packages/"
                    "fastapi/__init__.py\n")));
  };
  EXPECT_TRUE(problems("/usr/lib/python3/dist-packages/psutil/__init__.py").empty());
  // A plain prefix test would accept this path, yet its ".." parts lead to /usr/home/op. The next
  // one shares the prefix as text but is a sibling directory, so the match must end at a path
  // separator.
  EXPECT_EQ(problems("/usr/lib/python3/dist-packages/../../../home/op/psutil/__init__.py").size(), 1u);
  EXPECT_EQ(problems("/usr/lib/python3/dist-packages-evil/psutil/__init__.py").size(), 1u);
  EXPECT_EQ(problems("").size(), 1u);
}

TEST_F(K3sTest, WithoutSurveyScriptGoesStraightToTmux) {
  make_pip();
  ASSERT_EQ(bootstrap(), 0);
  auto commands = w.runner.commands();
  auto check = std::find(commands.begin(), commands.end(), check_command());
  // The iterator is dereferenced one step further on, so the check must have been found first.
  ASSERT_NE(check, commands.end());
  // Nothing may run between the module check and tmux when there is no sut.py, and the console
  // does not mention the missing script either.
  EXPECT_EQ(*(check + 1), "tmux kill-session -t =fennrow_k3s:");
  EXPECT_EQ(w.console.output.find("sut.py"), std::string::npos);
}

TEST_F(K3sTest, OldSessionIsKilledFirstAndItsAbsenceIsNoFailure) {
  w.runner.answer({"tmux", "kill-session", "-t", "=fennrow_k3s:"}, 1, "",
                  "can't find session: fennrow_k3s\n");
  ASSERT_EQ(bootstrap(), 0);
  auto commands = w.runner.commands();
  // The last five runs are the kill, the new session and the three typed texts. The kill's status
  // 1 only says that there was no session to end.
  std::vector<std::string> tail(commands.end() - 5, commands.end());
  EXPECT_EQ(tail[0], "tmux kill-session -t =fennrow_k3s:");
  EXPECT_EQ(tail[1], "tmux new-session -d -s fennrow_k3s");
  EXPECT_EQ(std::vector<std::string>(tail.begin() + 2, tail.end()), typed_texts());
}

// The killed session was its server's last: that server is still ending
// when the next client reaches it. new-session is tried again, a second
// apart, three times in all; the failure of the last try is the warning.
TEST_F(K3sTest, NewSessionIsTriedAgainWhileTheOldServerEnds) {
  const std::vector<std::string> new_session = {"tmux", "new-session", "-d", "-s", "fennrow_k3s"};
  struct Case {
    int failures;
    bool started;
    int runs;
  };
  // Two failures lead to a third, successful run; three failures use up all the tries, so there is
  // no fourth run and the manager counts as not started.
  for (const Case c : {Case{1, true, 2}, Case{2, true, 3}, Case{3, false, 3}}) {
    SCOPED_TRACE(c.failures);
    // The fixture is shared by the rounds, so the recorded runs, sleeps and output are emptied to
    // keep the counts below to one round.
    w.runner.calls.clear();
    w.clock.sleeps.clear();
    w.console.output.clear();
    int runs = 0;
    w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
      if (s.argv != new_session) return std::nullopt;
      // With two failures, runs 1 and 2 give status 1 and run 3 gives status 0.
      return FakeRunner::exited(++runs <= c.failures ? 1 : 0, "", "server exited unexpectedly\n");
    };
    ASSERT_EQ(bootstrap(), 0);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(runs, c.runs);
    // The wait lies between tries only: three runs mean two sleeps, and no time is spent after the
    // last failure.
    EXPECT_EQ(w.clock.sleeps, std::vector<std::chrono::milliseconds>(static_cast<size_t>(c.runs - 1),
                                                                     std::chrono::seconds(1)));
    const auto commands = w.runner.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "tmux new-session -d -s fennrow_k3s"), c.runs);
    if (c.started) {
      EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()), typed_texts());
    } else {
      EXPECT_EQ(w.console.lines().back(),
                "⚠️  Warning: Could not start K3s Manager: Command 'tmux new-session -d -s fennrow_k3s' "
                "returned non-zero exit status 1.");
      // No text may be typed when there is no session to receive it.
      EXPECT_EQ(commands.back(), "tmux new-session -d -s fennrow_k3s");
    }
  }
}

/// A checked run that exits non-zero: the first warning, nothing after it.
class CheckedFailureTest : public K3sTest, public ::testing::WithParamInterface<int> {};

TEST_P(CheckedFailureTest, WarnsAndSkipsTheRest) {
  fs::create_directories(dir.path() / "fennrow_worker");
  // The script may be empty, since it is never executed, but it must exist or the second checked
  // run would not take place.
  spit(dir.path() / "fennrow_worker" / "sut.py", "");
  // The checked runs in order; the parameter picks the one that fails.
  std::vector<std::vector<std::string>> checked = {
      {"python3", "-m", "venv", "--system-site-packages", venv},
      {venv + "/bin/python", (dir.path() / "fennrow_worker" / "sut.py").string(), "--server-ip", "10.1.2.3"},
      {"tmux", "new-session", "-d", "-s", "fennrow_k3s"},
      {"tmux", "send-keys", "-t", "=fennrow_k3s:", "cd '" + dir.path().string() + "'", "C-m"},
      {"tmux", "send-keys", "-t", "=fennrow_k3s:", "source .venv/bin/activate", "C-m"},
      {"tmux", "send-keys", "-t", "=fennrow_k3s:", supervise_text(), "C-m"},
  };
  const auto& failing = checked[static_cast<size_t>(GetParam())];
  // The answer holds for every run of this command. For new-session that means all three tries
  // fail, and the last recorded run is still the failing one.
  w.runner.answer(failing, 2);

  ASSERT_EQ(bootstrap(), 0);
  EXPECT_EQ(started, false);

  EXPECT_EQ(w.console.lines().back(), "⚠️  Warning: Could not start K3s Manager: Command '" +
                                          join_argv(failing) + "' returned non-zero exit status 2.");
  EXPECT_EQ(w.runner.calls.back().spec.argv, failing);
  EXPECT_EQ(w.console.output.find("✅ K3s Manager started"), std::string::npos);
}

// The range excludes its end, giving 0 to 5, one index for each entry of `checked`. Adding an
// entry there means raising the 6 here.
INSTANTIATE_TEST_SUITE_P(EachCheckedRun, CheckedFailureTest, ::testing::Range(0, 6));

struct MissingProgramCase {
  std::string name;
  std::vector<std::string> argv;
  std::string program;
};

class MissingProgramTest : public K3sTest, public ::testing::WithParamInterface<MissingProgramCase> {};

TEST_P(MissingProgramTest, GivesTheSecondWarning) {
  const auto& c = GetParam();
  // A program that cannot be started differs from one that exits non-zero: the failures of the
  // ntpdate install and of kill-session are ignored as statuses, but a missing sudo or tmux ends
  // the bootstrap at that run.
  w.runner.missing(c.argv);
  ASSERT_EQ(bootstrap(), 0);
  EXPECT_EQ(started, false);
  EXPECT_EQ(w.console.lines().back(),
            "⚠️  Warning: Error starting K3s Manager: [Errno 2] No such file or directory: '" +
                c.program + "'");
  EXPECT_EQ(w.runner.calls.back().spec.argv, c.argv);
  // A missing python3 must not be taken for a missing python3-venv, which would lead to apt and
  // the error block.
  EXPECT_EQ(w.console.output.find("ERROR: Failed to install"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingProgramTest,
    ::testing::Values(MissingProgramCase{"Python3", {"python3", "-m", "venv", ".test-venv"}, "python3"},
                      MissingProgramCase{"Sudo", {"sudo", "apt", "install", "ntpdate", "-y"}, "sudo"},
                      MissingProgramCase{"Tmux", {"tmux", "kill-session", "-t", "=fennrow_k3s:"}, "tmux"}),
    [](const ::testing::TestParamInfo<MissingProgramCase>& i) { return i.param.name; });

TEST(SessionCommands, CdTextQuotesTheDirectoryForAPosixShell) {
  const WorkerPaths paths{
      .work_dir = "/srv/fennrow worker/it's $HOME\\x", .config_file = "/srv/.env", .bundle_dir = "/opt/f"};
  // A single quote cannot stand inside single quotes, so it's becomes it'\''s: close, an escaped
  // quote, open again. The blank, $HOME and the backslash need nothing more, as the shell leaves
  // them alone between single quotes.
  EXPECT_EQ(session_commands(paths),
            (std::vector<std::string>{"cd '/srv/fennrow worker/it'\\''s $HOME\\x'",
                                      "source .venv/bin/activate", "'/opt/f/fennrow_cli' supervise"}));
}

/// The quoted text must come back unchanged through a real POSIX shell.
TEST(PosixShellQuote, RoundTripsThroughSh) {
  const std::vector<std::string> texts = {
      "/plain/path",
      "/with blanks/ and  two",
      "/it's/o''clock",
      "'",
      "''",
      "/$HOME/${PATH}/$(id)/`id`",
      "/back\\slash\\",
      "-leading-dash",
      "/tab\there",
      "/new\nline",
      "/glob*/?/[a]",
      "/semi;colon&amp|pipe",
      "/ünïcödé",
      "",
  };
  // A real sh is the judge here, since a fake runner could only confirm what the test already
  // assumes about quoting.
  RealProcessRunner runner;
  for (const auto& text : texts) {
    // printf '%s' writes its argument without a final newline and without reading backslashes in
    // it, so the output can be compared with the text byte for byte.
    RunSpec spec{.argv = {"sh", "-c", "printf '%s' " + posix_shell_quote(text)}};
    RunResult r = runner.run(spec);
    ASSERT_TRUE(r.ok()) << text << ": " << r.err;
    EXPECT_EQ(r.out, text);
  }
}

}  // namespace
}  // namespace fennrow
