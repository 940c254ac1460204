// Keeping a worker up, against fakes: the boot unit that provision enables
// and stop disables, `boot` (what that unit runs after a reboot) and the
// supervision loop of the K3s manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "operate/boot.h"
#include "operate/k3s.h"
#include "operate/status.h"
#include "operate/stop.h"
#include "operate/supervise.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "platform/interrupt.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "tests/support/interrupts.h"

namespace fennrow {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::FakeWorld;
using testing::spit;
using testing::TempDir;
using Argv = std::vector<std::string>;

// The fakes return this fixed name whatever directory they are asked about, so an expected command
// that contains it proves the code used systemd-escape's output instead of building a name itself.
const std::string kUnit = "fennrow-worker@srv-w.service";

// Shares one worker directory and one fake world per test. The table tests below build a fresh
// FakeWorld for each row, because recorded commands and console lines would otherwise pile up from
// row to row.
class BootUnitTest : public ::testing::Test {
 protected:
  // Must stay declared before `paths`, whose initializer reads `dir.path()`; members are
  // initialized in declaration order.
  TempDir dir{"keep-up"};
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path() / "bundle"};
  FakeWorld w;

  // A host counts as running systemd when /run/systemd/system exists, so the entry's content does
  // not matter. The scripted answer ends in a newline as the real tool's output does, and the
  // expected commands carry the unit name without it.
  void with_systemd() {
    w.sysfiles.files["/run/systemd/system"] = "";
    w.runner.answer(escape_argv(), 0, kUnit + "\n");
  }
  // The scripted answer is tied to this exact argument list, template and directory included; a
  // change to the call in the code under test has to be mirrored here.
  Argv escape_argv() const {
    return {"systemd-escape", "--path", "--template=fennrow-worker@.service", dir.path().string()};
  }
};

TEST_F(BootUnitTest, ProvisionEnablesTheUnitNamedBySystemdEscape) {
  with_systemd();
  enable_boot_unit(w.ctx, paths);
  const auto cmds = w.runner.commands();
  // Guards the iterator arithmetic below: with fewer commands, `begin() + 4` or `size() - 4` would
  // leave the vector, so the test has to stop here.
  ASSERT_GE(cmds.size(), 7u);
  // The unit is enabled before its drop-in directory is made, so a failed enable leaves nothing
  // behind under /etc.
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 4),
            (std::vector<std::string>{join_argv(escape_argv()), "sudo systemctl enable " + kUnit,
                                      "systemctl show -p ActiveState -p User " + kUnit,
                                      "sudo mkdir -p /etc/systemd/system/" + kUnit + ".d"}));
  // The drop-in is replaced whole, by one rename.
  const std::string dir = "/etc/systemd/system/" + kUnit + ".d/";
  // The new content is written under a temporary name in the same directory, which keeps the
  // rename within one file system and therefore atomic. With -T, mv treats the target as a plain
  // name and never moves the file into a directory of that name.
  EXPECT_EQ(cmds[cmds.size() - 4], "sudo mv -f -T " + dir + ".operator.conf." +
                                       testing::FakeRunner::kMktempSuffix + " " + dir + "operator.conf");
  // The reload has to precede the start, or systemd would start the unit without the new drop-in.
  // With --no-block the start job is only queued, so provisioning does not wait for the unit to
  // finish starting.
  EXPECT_EQ(
      std::vector<std::string>(cmds.end() - 2, cmds.end()),
      (std::vector<std::string>{"sudo systemctl daemon-reload", "sudo systemctl start --no-block " + kUnit}));
  // The drop-in's text travels on standard input and does not show in the command strings, so the
  // recorded call itself is looked up. The size check keeps one-word commands from being indexed
  // out of range.
  const auto tee = std::find_if(w.runner.calls.begin(), w.runner.calls.end(), [](const auto& c) {
    return c.spec.argv.size() > 1 && c.spec.argv[1] == "tee";
  });
  ASSERT_NE(tee, w.runner.calls.end());
  EXPECT_EQ(tee->spec.input_text,
            "# Written by fennrow_cli provision: the worker runs as the account that provisioned it.\n"
            "[Service]\nUser=op\n");
  EXPECT_EQ(w.console.lines(), (std::vector<std::string>{"✅ The worker comes back after a reboot: " + kUnit +
                                                         " enabled, running as op"}));
}

// Failures to set up the boot unit end in a console warning here, not in an exception: each row
// calls enable_boot_unit directly and then goes on to compare output.
TEST_F(BootUnitTest, EnableOutcomes) {
  struct Case {
    const char* name;
    bool systemd;
    std::string opt_out;  // FENNROW_NO_BOOT_UNIT
    int escape_status;    // systemd-escape's exit status
    int enable_status;    // sudo systemctl enable's
    std::vector<std::string> expected_lines;
    // Counts all commands run, which shows how far the code got: 0 means not even systemd-escape
    // was asked, 1 that it stopped after the escape, 2 that it stopped after the enable, and 14 is
    // the complete sequence.
    size_t expected_runs;
  };
  const std::string no_systemd =
      "⚠️  Warning: No systemd on this host: the worker does not come back after a reboot by itself "
      "(run 'fennrow_cli boot' in the worker directory from the host's service manager)";
  // A host without systemd gets a warning, while an opt-out is silent, as the operator chose it.
  // Both leave the runner untouched.
  const std::vector<Case> cases = {
      {"no systemd", false, "", 0, 0, {no_systemd}, 0},
      {"opted out", true, "1", 0, 0, {}, 0},
      {"empty opt-out is no opt-out",
       true,
       "",
       0,
       0,
       {"✅ The worker comes back after a reboot: " + kUnit + " enabled, running as op"},
       14},
      {"unit file missing",
       true,
       "",
       0,
       1,
       {"⚠️  Warning: The worker will not come back after a reboot: Command 'sudo systemctl enable " +
        kUnit + "' returned non-zero exit status 1."},
       2},
      {"systemd-escape fails",
       true,
       "",
       1,
       0,
       {"⚠️  Warning: The worker will not come back after a reboot: Command '" +
        join_argv({"systemd-escape", "--path", "--template=fennrow-worker@.service", "DIR"}) +
        "' returned non-zero exit status 1."},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    if (c.systemd) world.sysfiles.files["/run/systemd/system"] = "";
    world.env.vars[kNoBootUnitVariable] = c.opt_out;
    world.runner.answer(escape_argv(), c.escape_status, kUnit + "\n");
    world.runner.answer({"sudo", "systemctl", "enable", kUnit}, c.enable_status);
    enable_boot_unit(world.ctx, paths);
    std::vector<std::string> expected = c.expected_lines;
    // DIR stands in for the temporary directory, which is not known when the table's text is
    // written. Only the first occurrence is replaced, and the path goes in unquoted, so this
    // relies on a temporary path that join_argv would not quote.
    for (std::string& line : expected)
      if (auto at = line.find("DIR"); at != std::string::npos) line.replace(at, 3, dir.path().string());
    EXPECT_EQ(world.console.lines(), expected);
    EXPECT_EQ(world.runner.calls.size(), c.expected_runs);
  }
}

TEST_F(BootUnitTest, StopDisablesOnlyAnEnabledUnitAndMarksTheWorker) {
  struct Case {
    const char* name;
    std::string is_enabled;  // systemctl is-enabled's output
    int disable_status;
    std::vector<std::string> extra_lines;  // after "✅ Worker stopped successfully"
    // Tells whether the disable command is run, not whether it succeeds: the refused row is true
    // as well.
    bool disabled;
  };
  const std::vector<Case> cases = {
      {"enabled", "enabled\n", 0, {"✅ The worker stays down after a reboot: " + kUnit + " disabled"}, true},
      {"already disabled", "disabled\n", 0, {}, false},
      {"disable refused",
       "enabled\n",
       1,
       {"⚠️  Warning: Could not disable " + kUnit + ": Command 'sudo systemctl disable " + kUnit +
        "' returned non-zero exit status 1."},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    TempDir d{"keep-up-stop"};
    WorkerPaths p{d.path(), d.path() / ".env", d.path()};
    spit(p.config_file, "SERVER_IP=10.0.0.1\n");
    world.sysfiles.files["/run/systemd/system"] = "";
    // Each row has its own directory, so the fixture's escape_argv(), which names the shared one,
    // would not match the call.
    const Argv escape = {"systemd-escape", "--path", "--template=fennrow-worker@.service", d.path().string()};
    world.runner.answer(escape, 0, kUnit + "\n");
    // systemctl is-enabled exits with a nonzero status for a disabled unit, so the fake pairs
    // status and text as the real command does. A nonzero status here is an ordinary answer and
    // must not produce a warning.
    world.runner.answer({"systemctl", "is-enabled", kUnit}, c.is_enabled == "enabled\n" ? 0 : 1,
                        c.is_enabled);
    world.runner.answer({"sudo", "systemctl", "disable", kUnit}, c.disable_status);
    stop_worker(world.ctx, p);
    std::vector<std::string> expected = {"🛑 Stopping Fennrow Worker...", "✅ Worker stopped successfully"};
    expected.insert(expected.end(), c.extra_lines.begin(), c.extra_lines.end());
    EXPECT_EQ(world.console.lines(), expected);
    const auto cmds = world.runner.commands();
    // down comes first: the unit is turned off only once the containers are gone.
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), "docker compose down");
    // An already disabled unit gets no disable command at all, which spares the operator a
    // needless sudo call.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "sudo systemctl disable " + kUnit), c.disabled ? 1 : 0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "sudo systemctl disable --now " + kUnit), 0)
        << "stop leaves the manager's session running";
    // The mark is expected in every row, even where disabling was refused. That matters because
    // boot checks it: a unit that is still enabled then runs after a reboot but starts nothing.
    EXPECT_TRUE(fs::exists(d.path() / kStoppedMark));
  }
}

TEST_F(BootUnitTest, StatusSaysWhetherTheWorkerComesBack) {
  struct Case {
    const char* name;
    bool systemd;
    std::string is_enabled;
    std::string expected;
  };
  // An unknown unit makes is-enabled print nothing and fail, and is reported just like a disabled
  // one. Without systemd the reason changes, since there is no unit to name.
  const std::vector<Case> cases = {
      {"enabled", true, "enabled\n", "   After a reboot: comes back (" + kUnit + " enabled)"},
      {"disabled", true, "disabled\n", "   After a reboot: stays down (" + kUnit + " not enabled)"},
      {"not found", true, "", "   After a reboot: stays down (" + kUnit + " not enabled)"},
      {"no systemd", false, "", "   After a reboot: stays down (no systemd on this host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    spit(paths.config_file, "SERVER_IP=10.0.0.1\nWORKER_IP=w\nHW_TOKEN=abcdef\n");
    if (c.systemd) world.sysfiles.files["/run/systemd/system"] = "";
    world.runner.answer(escape_argv(), 0, kUnit + "\n");
    world.runner.answer({"systemctl", "is-enabled", kUnit}, c.is_enabled == "enabled\n" ? 0 : 1,
                        c.is_enabled);
    show_status(world.ctx, paths);
    const auto lines = world.console.lines();
    ASSERT_GE(lines.size(), 7u);
    // Only the last four characters of the token may be shown: the six of `abcdef` become two
    // stars and `cdef`.
    EXPECT_EQ(lines[5], "   Hardware Token: **cdef");
    EXPECT_EQ(lines[6], c.expected);
  }
}

// --- boot -----------------------------------------------------------------

class BootTest : public BootUnitTest {
 protected:
  // Sets up the case where everything works at once: a configured worker, Docker answering on the
  // first try and no manager session yet. Tests override single answers. The Argv constants
  // declared further down are usable here because default member initializers run before the
  // constructor's body.
  BootTest() {
    spit(paths.config_file, "SERVER_IP=10.9.8.7\nWORKER_IP=203.0.113.2\nHW_TOKEN=abcdef\n");
    spit(dir.path() / "docker-compose.yaml",
         "services:\n  fennrow-worker:\n    image: a\n  info-worker:\n    image: b\n");
    w.runner.answer(kHasSession, 1);  // no session yet
    w.runner.answer(kDockerInfo, 0, kServerVersion);
  }
  // Goes through run_command, which turns a failure into an exit status and a console line, so
  // tests see what systemd would see.
  int boot() {
    return run_command(w.console, [&] { boot_worker(w.ctx, paths); });
  }
  const Argv kDockerInfo = {"docker", "info", "--format", "{{.ServerVersion}}"};
  const std::string kServerVersion = "26.1.5+dfsg1\n";
  const Argv kUp = {"docker", "compose", "up", "-d", "--no-build"};
  // The leading `=` makes tmux match the session name exactly; without it a session whose name
  // merely begins with this one could be taken for the manager's. The colon ends the session part
  // of the target.
  const Argv kHasSession = {"tmux", "has-session", "-t", "=fennrow_k3s:"};
};

TEST_F(BootTest, WaitsForDockerAndTheControlPlaneWithGrowingPausesThenStartsEverything) {
  int docker_tries = 0;
  // The handler is asked before the scripted answers, so it overrides the constructor's answer for
  // `docker info`. Returning nullopt passes every other command on to those answers.
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    // Tries 1 to 3 fail and the fourth succeeds. The output is the same each time, so the exit
    // status alone decides here.
    if (s.argv == kDockerInfo) return FakeRunner::exited(++docker_tries < 4 ? 1 : 0, kServerVersion);
    return std::nullopt;
  };
  int redis_tries = 0;
  struct Net : testing::FakeNetwork {
    // A pointer is needed because a local class cannot use the enclosing function's local
    // variables.
    int* tries;
    TcpProbe probe_ipv4(const std::string& h, int port, std::chrono::milliseconds l) override {
      // The base call is made for its record in `probes`, which is checked below; its result is
      // dropped in favour of the scripted one.
      testing::FakeNetwork::probe_ipv4(h, port, l);
      return ++*tries < 3 ? TcpProbe{TcpProbe::Kind::Failed, "Connection refused"}
                          : TcpProbe{TcpProbe::Kind::Connected, ""};
    }
  } net;
  net.tries = &redis_tries;
  // Shares all of the fixture's fakes except the network, so commands, sleeps and console lines
  // still land in `w`.
  Context ctx{w.runner, w.console, w.http, w.env, w.clock, w.sysfiles, w.host, net};

  ASSERT_EQ(run_command(w.console, [&] { boot_worker(ctx, paths); }), 0);
  // Three failed Docker tries, two failed Redis tries: each series starts at 1 s.
  EXPECT_EQ(w.clock.sleeps, testing::seconds_list({1, 2, 4, 1, 2}));
  ASSERT_EQ(net.probes.size(), 3u);
  EXPECT_EQ(net.probes[0].host, "10.9.8.7");
  EXPECT_EQ(net.probes[0].port, 6379);

  const auto cmds = w.runner.commands();
  const std::string cd = "cd '" + dir.path().string() + "'";
  const std::string supervise = "'" + (dir.path() / "bundle" / "fennrow_cli").string() + "' supervise";
  // The containers come up before the session is looked for, and the session is created only after
  // has-session fails. The three lines are then typed into it in order: the relative `.venv` path
  // works only after the `cd`.
  const std::vector<std::string> tail = {
      "docker compose up -d --no-build",
      "tmux has-session -t =fennrow_k3s:",
      "tmux new-session -d -s fennrow_k3s",
      join_argv({"tmux", "send-keys", "-t", "=fennrow_k3s:", cd, "C-m"}),
      "tmux send-keys -t =fennrow_k3s: 'source .venv/bin/activate' C-m",
      join_argv({"tmux", "send-keys", "-t", "=fennrow_k3s:", supervise, "C-m"}),
  };
  ASSERT_GE(cmds.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(cmds.end() - static_cast<long>(tail.size()), cmds.end()), tail);
  // Compose finds its files through the working directory, so that directory matters as much as
  // the arguments. The loop alone would pass if the command had never run; the comparison above
  // rules that out.
  for (const auto& call : w.runner.calls) {
    if (call.spec.argv == kUp) {
      EXPECT_EQ(call.spec.cwd, dir.path().string());
    }
  }

  const auto lines = w.console.lines();
  EXPECT_EQ(lines.front(), "🔁 Bringing the Fennrow Worker back up...");
  EXPECT_EQ(lines[1],
            "⏳ Docker does not answer yet (Command 'docker info --format {{.ServerVersion}}' returned "
            "non-zero exit status 1.); next try in 1 s");
  // The first wait for the control plane, whose pause is back at 1 s although the Docker series
  // had reached 4 s.
  EXPECT_EQ(lines[5],
            "⏳ Control plane 10.9.8.7:6379 not reachable yet (Connection refused); next try in 1 s");
  EXPECT_EQ(lines.back(), "🎉 Worker is back up");
  // The override that gives the containers their restart policy is in place.
  EXPECT_TRUE(fs::exists(dir.path() / "docker-compose.override.yaml"));
}

// Eight failures give eight pauses. After 16 s doubling would give 32 s, which is cut to 30 s and
// stays there; the ninth try succeeds without a further pause.
TEST_F(BootTest, PausesStopGrowingAtThirtySeconds) {
  int tries = 0;
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv == kDockerInfo) return FakeRunner::exited(++tries < 9 ? 1 : 0, kServerVersion);
    return std::nullopt;
  };
  ASSERT_EQ(boot(), 0);
  EXPECT_EQ(w.clock.sleeps, testing::seconds_list({1, 2, 4, 8, 16, 30, 30, 30}));
}

// Docker 26's client (Debian 13) exits 0 when the daemon does not answer,
// with nothing where the version goes: that is no answer either.
TEST_F(BootTest, AClientThatExitsZeroNamingNoServerIsNoAnswer) {
  int tries = 0;
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    // The first two tries exit 0 with a blank standard output and the explanation on standard
    // error, so a check of the exit status alone would take them for success. They cost pauses of
    // 1 s and 2 s.
    if (s.argv == kDockerInfo)
      return ++tries < 3
                 ? FakeRunner::exited(0, "\n",
                                      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
                                      "Is the docker daemon running?\n")
                 : FakeRunner::exited(0, kServerVersion);
    return std::nullopt;
  };
  ASSERT_EQ(boot(), 0);
  EXPECT_EQ(w.clock.sleeps, testing::seconds_list({1, 2}));
  // The client's own error text is carried into the message, without its trailing newline, so the
  // operator sees why there was no answer.
  EXPECT_EQ(
      w.console.lines()[1],
      "⏳ Docker does not answer yet (Command 'docker info --format {{.ServerVersion}}' named no server: "
      "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
      "running?); next try in 1 s");
}

TEST_F(BootTest, ARunningSessionIsLeftAlone) {
  // Replaces the constructor's answer for the same command: status 0 means the session exists.
  w.runner.answer(kHasSession, 0);
  ASSERT_EQ(boot(), 0);
  for (const std::string& c : w.runner.commands())
    EXPECT_EQ(c.find("tmux new-session"), std::string::npos) << c;
  EXPECT_NE(w.console.output.find("✅ K3s Manager already runs in tmux session 'fennrow_k3s'\n"),
            std::string::npos);
}

TEST_F(BootTest, StoppedOrUnconfiguredWorkerStartsNothing) {
  struct Case {
    const char* name;
    bool stopped;
    bool configured;
    int status;
    std::string last_line;
  };
  // A deliberate stop is a success with status 0, so the unit does not count as failed. A missing
  // configuration is an error with status 1.
  const std::vector<Case> cases = {
      {"stopped", true, true, 0,
       "🛑 The worker was stopped with 'fennrow_cli stop'; it stays down until 'fennrow_cli provision'"},
      {"not configured", false, false, 1, "❌ Not configured: no .env in DIR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    TempDir d{"keep-up-boot"};
    WorkerPaths p{d.path(), d.path() / ".env", d.path()};
    if (c.configured) spit(p.config_file, "SERVER_IP=10.9.8.7\n");
    if (c.stopped) spit(d.path() / kStoppedMark, "");
    EXPECT_EQ(run_command(world.console, [&] { boot_worker(world.ctx, p); }), c.status);
    std::string expected = c.last_line;
    if (auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, d.path().string());
    EXPECT_EQ(world.console.lines().back(), expected);
    // Both conditions have to be checked before any waiting starts; otherwise a stopped worker
    // would sit polling Docker and the control plane.
    EXPECT_TRUE(world.runner.calls.empty()) << ::testing::PrintToString(world.runner.commands());
    EXPECT_TRUE(world.net.probes.empty());
  }
}

TEST_F(BootTest, ASessionThatCannotStartFailsTheUnitSoSystemdTriesAgain) {
  w.runner.answer({"tmux", "new-session", "-d", "-s", "fennrow_k3s"}, 1);
  EXPECT_EQ(boot(), 1);
  EXPECT_EQ(
      w.console.lines().back(),
      "❌ Could not start K3s Manager: Command 'tmux new-session -d -s fennrow_k3s' returned non-zero exit "
      "status 1.");
  // Creating the session is tried three times in all before boot gives up with status 1.
  const auto commands = w.runner.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "tmux new-session -d -s fennrow_k3s"), 3);
}

// A single failure of new-session is absorbed: the second attempt succeeds and boot ends with
// status 0, so the whole unit need not be run again.
TEST_F(BootTest, ANewSessionThatFailsOnceIsTriedAgain) {
  int runs = 0;
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv != Argv{"tmux", "new-session", "-d", "-s", "fennrow_k3s"}) return std::nullopt;
    return FakeRunner::exited(++runs == 1 ? 1 : 0, "", "server exited unexpectedly\n");
  };
  EXPECT_EQ(boot(), 0) << w.console.output;
  EXPECT_EQ(runs, 2);
  EXPECT_NE(w.console.output.find("✅ K3s Manager started in tmux session 'fennrow_k3s'"), std::string::npos);
}

// --- supervision ------------------------------------------------------------

RunResult exited(int status) { return {.started = true, .exit_status = status}; }
// Fields not named here keep their defaults. A result with `started` false, as used below,
// describes a program that never ran and carries its reason in `start_error`.
RunResult killed(int sig) { return {.started = true, .signal = sig}; }

TEST(Supervise, PausesGrowFromOneSecondToTheCapAndResetAfterAHealthyRun) {
  using std::chrono::seconds;
  struct Case {
    seconds previous;
    seconds ran;
    seconds expected;
  };
  const RestartPolicy policy;  // 1 s, doubled, 30 s at most, reset after 120 s
  // Each row is previous pause, length of the run, next pause. A previous pause of 0 means there
  // was none yet, so the first is 1 s. After 16 s doubling gives 32 s, capped at 30 s. The healthy
  // limit is inclusive: a run of 119 s keeps the 30 s pause, one of 120 s resets it to 1 s.
  const std::vector<Case> cases = {
      {seconds(0), seconds(0), seconds(1)},    {seconds(1), seconds(3), seconds(2)},
      {seconds(8), seconds(3), seconds(16)},   {seconds(16), seconds(3), seconds(30)},
      {seconds(30), seconds(3), seconds(30)},  {seconds(30), seconds(119), seconds(30)},
      {seconds(30), seconds(120), seconds(1)}, {seconds(0), seconds(500), seconds(1)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_pause(policy, c.previous, c.ran), c.expected)
        << "previous " << c.previous.count() << " ran " << c.ran.count();
}

/// The supervisor on the fake runner and clock; the stop signals are real
/// ones, caught as main catches them.
class SuperviseTest : public testing::InterruptsCaught {
 protected:
  TempDir dir{"supervise"};
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path()};
  FakeWorld w;
  // Names the virtual environment's interpreter directly, so no activation is needed. The script
  // name is relative and depends on the working directory that the test below checks.
  Argv manager() const { return {(dir.path() / ".venv" / "bin" / "python").string(), "k3s_manager.py"}; }
  /// supervise as the command runs it: its exit status.
  int supervise() {
    return run_command(w.console, [&] { supervise_manager(w.ctx, paths); });
  }
};

TEST_F(SuperviseTest, RestartsAfterEachEndSayingWhyAndEndsOnAStopSignal) {
  using std::chrono::seconds;
  // Each entry holds how a run ends and how long it lasts; the third value, where set, makes a
  // stop signal arrive during that run.
  testing::script_runs(w.runner, w.clock, manager(),
                       {{exited(1), seconds(2)},
                        {killed(9), seconds(0)},
                        {{.started = false, .start_error = start_error_text("python", ENOENT)}, seconds(0)},
                        {exited(0), seconds(600)},
                        {exited(3), seconds(5), true}});
  // A stop is how supervision ends: status 0, no interrupted line.
  EXPECT_EQ(supervise(), 0);
  // Supervision must take the caught signal off the record, or the code after it would still see
  // an interrupt and report one.
  EXPECT_EQ(caught_interrupt(), 0);

  ASSERT_EQ(w.runner.calls.size(), 5u);
  const RunSpec& spec = w.runner.calls[0].spec;
  EXPECT_EQ(spec.argv, manager());
  EXPECT_EQ(spec.cwd, dir.path().string());
  EXPECT_EQ(spec.out, Output::Terminal);
  ASSERT_TRUE(spec.supervised);
  EXPECT_EQ(spec.supervised->grace, std::chrono::seconds(10));
  // The manager is meant to run indefinitely, so a time limit on the command would end healthy
  // runs.
  EXPECT_FALSE(spec.timeout);
  using std::chrono::milliseconds;
  // Only pauses are recorded here, not the time runs take. A failed start counts as a run of 0 s
  // and lets the pause grow to 4 s; the 600 s run is past the 120 s limit and resets it to 1 s.
  // The fifth run was stopped, so no pause follows.
  EXPECT_EQ(w.clock.sleeps, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000),
                                                       milliseconds(4000), milliseconds(1000)}));
  const auto lines = w.console.lines();
  // The last run's exit status 3 appears nowhere: once a stop signal has come, the closing line
  // names the signal instead.
  const std::vector<std::string> expected = {
      "🚀 Supervising the K3s Manager: " + join_argv(spec.argv) + " in " + dir.path().string(),
      "   It is started again when it ends; SIGTERM, SIGHUP or Ctrl-C end both.",
      "⚠️  K3s Manager exited with status 1 after 2 s; starting it again in 1 s",
      "⚠️  K3s Manager was killed by signal 9 (KILL) after 0 s; starting it again in 2 s",
      "⚠️  K3s Manager could not start: [Errno 2] No such file or directory: 'python' after 0 s; "
      "starting "
      "it "
      "again in 4 s",
      "⚠️  K3s Manager exited with status 0 after 600 s; starting it again in 1 s",
      "🛑 K3s Manager supervision ended by signal 15 (TERM)",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(SuperviseTest, AStopSignalDuringThePauseStartsNoNewRun) {
  // The second run is scripted but must stay unused; it is there so that a wrong restart would
  // show up as a second call.
  testing::script_runs(w.runner, w.clock, manager(),
                       {{exited(1), std::chrono::seconds(1)}, {exited(1), std::chrono::seconds(1)}});
  // Sleeps are counted from 1, so the signal arrives in the pause after the first run.
  w.clock.interrupt_at_sleep = 1;
  w.clock.interrupt_signal = SIGHUP;
  EXPECT_EQ(supervise(), 0);
  EXPECT_EQ(w.runner.calls.size(), 1u);
  EXPECT_EQ(w.console.lines().back(), "🛑 K3s Manager supervision ended by signal 1 (HUP)");
}

// Every start and end reaches the observer, the one that a stop ended too.
TEST_F(SuperviseTest, AnObserverHearsOfEveryStartAndEnd) {
  struct Recorder : ManagerRunObserver {
    std::vector<std::string> heard;
    void started(unsigned number) override { heard.push_back("start " + std::to_string(number)); }
    // `pause` is empty when a stop signal ended the run, as no restart follows; it must be tested
    // before it is read.
    void ended(const ManagerRun& run) override {
      heard.push_back("end " + std::to_string(run.number) + ": " + end_reason(run.end) + ", " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(run.ran).count()) +
                      " s, " +
                      (run.pause ? "pause " + std::to_string(run.pause->count()) + " s" : "stopped"));
    }
  } recorder;
  using std::chrono::seconds;
  // The second run lasts 200 s, over the 120 s limit, so its pause is 1 s again and not 2 s.
  testing::script_runs(w.runner, w.clock, manager(),
                       {{exited(1), seconds(2)}, {killed(9), seconds(200)}, {exited(0), seconds(7), true}});
  EXPECT_EQ(run_command(w.console, [&] { supervise_manager(w.ctx, paths, {}, &recorder); }), 0);
  EXPECT_EQ(recorder.heard,
            (std::vector<std::string>{"start 1", "end 1: exited with status 1, 2 s, pause 1 s", "start 2",
                                      "end 2: was killed by signal 9 (KILL), 200 s, pause 1 s", "start 3",
                                      "end 3: exited with status 0, 7 s, stopped"}));
}

// Why a run ended and the interrupted line name a signal alike.
TEST(Supervise, EndReasonsAndTheInterruptedLineNameSignalsAlike) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string name = signal_name(sig);
    EXPECT_EQ(end_reason(killed(sig)), "was killed by signal " + std::to_string(sig) + " (" + name + ")");
    // signal_name gives the name without its prefix, such as TERM, and the interrupted line adds
    // SIG itself. at(0) throws on an empty report where plain indexing would be undefined.
    EXPECT_NE(interrupted_report(sig).lines.at(0).find("Interrupted by SIG" + name + ":"), std::string::npos);
  }
  // Checked outside the loop because SIGKILL cannot be caught, so no interrupted line can exist
  // for it.
  EXPECT_EQ(end_reason(killed(SIGKILL)), "was killed by signal 9 (KILL)");
  EXPECT_EQ(end_reason({.started = false, .start_error = start_error_text("python", ENOENT)}),
            "could not start: [Errno 2] No such file or directory: 'python'");
}

TEST(Supervise, TheSessionStartsTheSupervisorFromTheRunningExecutable) {
  // The fourth member is the executable's path, and it wins over the bundle directory. The boot
  // tests leave it out and expect `fennrow_cli` inside the bundle. Both paths contain characters
  // that the shell would split or misread without quoting.
  WorkerPaths paths{"/srv/it's here", "/srv/it's here/.env", "/opt/b", "/opt/my tools/fennrow_cli"};
  // A single quote cannot appear inside a single-quoted shell string, so the quoting closes the
  // string, adds an escaped quote and opens it again: `it's` becomes `'it'\''s'`.
  EXPECT_EQ(session_commands(paths),
            (std::vector<std::string>{"cd '/srv/it'\\''s here'", "source .venv/bin/activate",
                                      "'/opt/my tools/fennrow_cli' supervise"}));
}

}  // namespace
}  // namespace fennrow
