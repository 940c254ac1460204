// The K3s manager of a worker directory as the process table shows it, and
// what keeps it to one supervised manager: the supervisor's wait for other
// managers, the boot unit's watch, provision's take-over, and what status
// says of it. Against fakes.
#include "operate/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "operate/boot.h"
#include "operate/status.h"
#include "operate/supervise.h"
#include "operate/watch.h"
#include "platform/command.h"
#include "platform/interrupt.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "tests/support/interrupts.h"
#include "worker/run_lock.h"

namespace fennrow {
namespace {

namespace fs = std::filesystem;
using testing::FakeWorld;
using testing::spit;
using testing::TempDir;
using Argv = std::vector<std::string>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The take-over tests make the faked systemd-escape answer with this name for the temporary
// directory, so the instance part need not match the directory's real path. Commands and messages
// are compared against it in full.
const std::string kWorkerUnit = "fennrow-worker@srv-w.service";

/// The stop signals are real ones, caught as main catches them.
class ManagerTest : public testing::InterruptsCaught {
 protected:
  // Members are initialised in the order they are declared, and paths is built from dir.path(), so
  // dir has to stay above it.
  TempDir dir{"manager"};
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path() / "bundle"};
  FakeWorld w;

  // The virtual environment's interpreter inside this worker directory. Its full path in argv is
  // what ties a manager process to one directory, so the fake entries have to carry exactly this
  // string.
  std::string python() const { return (dir.path() / ".venv" / "bin" / "python").string(); }
  /// The shell in the session, the supervisor and the manager it runs.
  ProcessEntry shell(long pid, unsigned uid = 1000) const {
    return {.pid = pid, .ppid = 1, .uid = uid, .argv = {"-bash"}, .cwd = dir.path().string()};
  }
  // With cwd_readable false the entry has no working directory, as when another account's process
  // does not reveal it. Such a supervisor can then be tied to this worker only through the manager
  // it is the parent of.
  ProcessEntry supervisor(long pid, long parent, unsigned uid = 1000, bool cwd_readable = true) const {
    ProcessEntry p{.pid = pid, .ppid = parent, .uid = uid, .argv = {"/usr/bin/fennrow_cli", "supervise"}};
    if (cwd_readable) p.cwd = dir.path().string();
    return p;
  }
  // The entry has no cwd: interpreter path and script name are enough to recognise a manager. The
  // parent decides the rest: a supervisor's PID makes it supervised, and 1 makes it an orphan.
  ProcessEntry manager(long pid, long parent, unsigned uid = 1000) const {
    return {.pid = pid, .ppid = parent, .uid = uid, .argv = {python(), "k3s_manager.py"}};
  }
  // Replaces the whole script with a single process table, which then also serves repeated looks.
  // Tests in which processes come and go assign process_snapshots directly, one table per look.
  void table(std::vector<ProcessEntry> now) { w.host.process_snapshots = {std::move(now)}; }
};

// Runs each table through find_manager_chain and then through the text made from the chain. The
// two are checked separately because they answer different questions: whether an account has a
// supervisor here, and whether the managers found are supervised.
TEST_F(ManagerTest, ChainIsReadFromTheProcessTable) {
  const std::string other_dir = (dir.path() / "other").string();
  struct Case {
    const char* name;
    std::vector<ProcessEntry> processes;
    size_t managers;
    // What supervised_as gives for uid 1000, which the fake host calls op. It may be true with no
    // manager at all, as between two runs, and false although the text says supervised, as when
    // the supervisor belongs to uid 1001. With two managers it is true because of PID 11, yet the
    // text says "without supervision" because PID 40 has no supervisor.
    bool supervised_as_op;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nothing", {shell(10)}, 0, false, "not running"},
      {"supervised",
       {shell(10), supervisor(11, 10), manager(12, 11)},
       1,
       true,
       "running (PID 12, as op), supervised"},
      {"orphan: its supervisor was killed",
       {manager(12, 1)},
       1,
       false,
       "running (PID 12, as op) without supervision: nothing starts it again when it ends"},
      {"supervisor between two runs", {supervisor(11, 10)}, 0, true, "not running"},
      {"another directory's manager and supervisor",
       {{.pid = 20, .ppid = 1, .uid = 1000, .argv = {other_dir + "/.venv/bin/python", "k3s_manager.py"}},
        {.pid = 21, .ppid = 1, .uid = 1000, .argv = {"/usr/bin/fennrow_cli", "supervise"}, .cwd = other_dir}},
       0,
       false,
       "not running"},
      {"same interpreter, another script",
       {{.pid = 22, .ppid = 1, .argv = {python(), "sut.py"}}},
       0,
       false,
       "not running"},
      {"another account's, its supervisor's directory unreadable",
       {supervisor(31, 1, 1001, false), manager(32, 31, 1001)},
       1,
       false,
       "running (PID 32, as other), supervised"},
      {"two managers of one worker",
       {supervisor(11, 10), manager(12, 11), manager(40, 1, 0)},
       2,
       true,
       "running (PID 12, as op; PID 40, as root): 2 managers of one worker without supervision: nothing "
       "starts "
       "it again when it ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table(c.processes);
    const ManagerChain chain = find_manager_chain(w.host, paths);
    EXPECT_EQ(chain.managers.size(), c.managers);
    EXPECT_EQ(chain.supervised_as(1000), c.supervised_as_op);
    EXPECT_EQ(manager_text(manager_statuses(w.host, chain)), c.text);
  }
}

// --- the supervisor's wait for other managers --------------------------------

TEST_F(ManagerTest, SupervisorEndsAnOrphanOfItsOwnAccountTermThenKill) {
  // The orphan ignores SIGTERM for 12 s, then is gone.
  w.host.process_snapshots.clear();
  // One table per look, a second apart: the looks at 0 to 12 s still show the orphan and the one
  // at 13 s is empty. With the 10 s grace passed below, SIGTERM is sent once and SIGKILL is
  // repeated at each look from 10 s on, which makes 1 + 3 signals.
  for (int i = 0; i < 13; ++i) w.host.process_snapshots.push_back({manager(12, 1)});
  w.host.process_snapshots.push_back({});
  EXPECT_NO_THROW(wait_for_other_managers(w.ctx, paths, seconds(10)));
  ASSERT_EQ(w.host.signals.size(), 4u);  // TERM at 0 s, KILL at 10, 11 and 12 s
  EXPECT_EQ(w.host.signals[0], (std::pair<long, int>{12, SIGTERM}));
  EXPECT_EQ(w.host.signals[1], (std::pair<long, int>{12, SIGKILL}));
  EXPECT_EQ(w.console.lines(),
            (std::vector<std::string>{"🧹 Ending the K3s Manager left without supervision (PID 12)"}));
}

// Two reasons not to signal: the manager has a living supervisor, even one of the same account, or
// it belongs to another account. In both cases the wait just polls until the manager is gone, and
// the line names the supervisor's PID where there is one.
TEST_F(ManagerTest, SupervisorWaitsForAManagerItMayNotEnd) {
  struct Case {
    const char* name;
    std::vector<ProcessEntry> running;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"another supervisor's, ending after its session was killed",
       {supervisor(11, 10), manager(12, 11)},
       "⏳ The K3s Manager of this worker directory already runs (PID 12, as op, supervised by PID 11); "
       "waiting "
       "for it to end before starting another"},
      {"another account's orphan",
       {manager(12, 1, 1001)},
       "⏳ The K3s Manager of this worker directory already runs (PID 12, as other); waiting for it to end "
       "before "
       "starting another"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case, since console lines, signals and sleeps add up within one world
    // and are compared as complete lists.
    FakeWorld world;
    // Three looks find the manager and the fourth finds nothing, hence the three sleeps of one
    // second expected below.
    world.host.process_snapshots = {c.running, c.running, c.running, {}};
    EXPECT_NO_THROW(wait_for_other_managers(world.ctx, paths));
    EXPECT_TRUE(world.host.signals.empty());
    EXPECT_EQ(world.console.lines(), (std::vector<std::string>{c.line}));  // said once
    EXPECT_EQ(world.clock.sleeps, (std::vector<milliseconds>(3, milliseconds(1000))));
  }
}

TEST_F(ManagerTest, SupervisorStartsNoManagerWhileAnotherRunsAndAStopSignalEndsTheWait) {
  // The table below does not change, so the wait would go on without end; the signal arriving in
  // the second sleep is what ends it.
  w.clock.interrupt_at_sleep = 2;
  w.clock.interrupt_signal = SIGHUP;
  table({supervisor(11, 10), manager(12, 11)});
  // Supervision ended by a stop signal counts as an orderly end and gives 0, unlike the watch,
  // which gives 128 plus the signal number. The empty call list shows that no manager was started
  // before or after the signal.
  EXPECT_EQ(run_command(w.console, [&] { supervise_manager(w.ctx, paths); }), 0);
  EXPECT_TRUE(w.runner.calls.empty());
  EXPECT_EQ(w.console.lines().back(), "🛑 K3s Manager supervision ended by signal 1 (HUP)");
}

// The supervisor starts what the process table knows as the manager.
TEST_F(ManagerTest, TheSupervisorsRunIsWhatTheProcessTableCallsTheManager) {
  // Ties the command the supervisor builds to the rule that recognises it. If one changed without
  // the other, a running manager would go unseen and the waits for other managers would let a
  // second one start.
  EXPECT_TRUE(is_manager_of({.pid = 12, .ppid = 11, .uid = 1000, .argv = manager_run(paths).argv}, paths));
}

// --- the boot unit's watch ------------------------------------------------------

class WatchTest : public ManagerTest {
 protected:
  WatchTest() { w.host.process_snapshots.clear(); }
  /// The watch until a stop signal (SIGHUP) arrives during the `stop_at`'th sleep.
  int watch(size_t stop_at) {
    // A steady process table gives the watch no reason to return, so each test needs this stop.
    // With one poll per second, stop_at is also the number of seconds the fake clock runs.
    w.clock.interrupt_at_sleep = stop_at;
    w.clock.interrupt_signal = SIGHUP;
    return run_command(w.console, [&] { watch_manager(w.ctx, paths, policy); });
  }
  // Counts whole command lines with their arguments joined by blanks, so the text has to match
  // exactly.
  size_t count(const std::string& command) const {
    const auto cmds = w.runner.commands();
    return static_cast<size_t>(std::count(cmds.begin(), cmds.end(), command));
  }
  // One poll a second and a grace of five keep the arithmetic simple: the n-th sleep starts at
  // second n - 1, and a missing supervisor is tolerated for five seconds after a start.
  WatchPolicy policy{.poll = milliseconds(1000), .start_grace = seconds(5)};
  const std::string kNewSession = "tmux new-session -d -s fennrow_k3s";
  // The leading = makes tmux match the session name exactly instead of accepting a name that
  // merely begins the same way.
  const std::string kKill = "tmux kill-session -t =fennrow_k3s:";
};

TEST_F(WatchTest, LooksOnlyWhileTheSupervisorRunsAndEndsTheSessionOnAStopSignal) {
  w.host.process_snapshots = {{shell(10), supervisor(11, 10), manager(12, 11)}};
  // SIGHUP is signal 1, so run_command returns 129, the shell's convention for an end by signal.
  // The other watch tests expect the same value.
  EXPECT_EQ(watch(4), 128 + 1);
  EXPECT_EQ(w.runner.commands(), (std::vector<std::string>{kKill}));
  EXPECT_EQ(w.clock.sleeps, (std::vector<milliseconds>(4, milliseconds(1000))));
  EXPECT_NE(w.console.output.find("🛑 Ending tmux session 'fennrow_k3s' and the K3s Manager in it\n"),
            std::string::npos);
}

TEST_F(WatchTest, StartsTheSessionAgainAtOnceWhenTheSupervisorIsGone) {
  // Up at first; then the supervisor is killed (the orphaned manager is the
  // new supervisor's to end); the new one shows 3 s after the restart,
  // within the grace, so the session is started once.
  const std::vector<ProcessEntry> up = {shell(10), supervisor(11, 10), manager(12, 11)};
  const std::vector<ProcessEntry> killed = {shell(10), manager(12, 1)};
  const std::vector<ProcessEntry> again = {shell(20), supervisor(21, 20), manager(22, 21)};
  // The looks at 1, 2 and 3 s find no supervisor, and the one at 4 s finds the new one. The first
  // of them restarts the session without waiting for the grace, because a supervisor had been seen
  // before; the grace then covers the rest.
  w.host.process_snapshots = {up, killed, killed, killed, again};
  EXPECT_EQ(watch(12), 129);
  EXPECT_EQ(count(kNewSession), 1u) << ::testing::PrintToString(w.runner.commands());
  // The old session is ended before the new one is created: its shell, PID 10, is still there, and
  // tmux refuses a second session of the same name.
  EXPECT_EQ(w.runner.calls[0].spec.argv, (Argv{"tmux", "kill-session", "-t", "=fennrow_k3s:"}));
  EXPECT_EQ(w.clock.sleeps.size(), 12u);
  EXPECT_EQ(count(kKill), 2u);  // before the new session, and at the end
  EXPECT_NE(
      w.console.output.find("⚠️  The K3s Manager's supervision is not running: starting tmux session "
                            "'fennrow_k3s' again\n✅ K3s Manager started in tmux session 'fennrow_k3s'\n"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / kRunLockFile)) << "the run lock is let go";
}

TEST_F(WatchTest, LeavesTheSessionToARunThatHoldsTheWorkerDirectory) {
  w.host.process_snapshots = {{shell(10)}};
  // The test itself holds the run lock, so the PID in the message is its own. The optional has to
  // live until the watch has returned, as the lock is held through it.
  std::optional<LockFile> provision = LockFile::try_take(dir.path() / kRunLockFile).lock;
  ASSERT_TRUE(provision);
  EXPECT_EQ(watch(10), 129);
  EXPECT_EQ(count(kNewSession), 0u);
  const std::string said = "⏳ Another run holds the worker directory (PID " + std::to_string(own_pid()) +
                           "); its own session is left to it";
  const auto lines = w.console.lines();
  // Ten polls meet the held lock, but the line is said once, so a long provision does not fill the
  // log.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1);
}

TEST_F(WatchTest, BootsOwnSessionHasTheGraceToShowItsSupervisor) {
  const std::vector<ProcessEntry> starting = {shell(10)};
  // The supervisor shows at 3 s, inside the 5 s grace that runs from the start of the watch.
  // Without that grace the watch would end the session boot has just created and start another.
  w.host.process_snapshots = {starting, starting, starting, {shell(10), supervisor(11, 10)}};
  EXPECT_EQ(watch(8), 129);
  EXPECT_EQ(count(kNewSession), 0u);
}

TEST_F(WatchTest, ASessionThatCannotStartIsSaidAndTriedAgainAfterTheGrace) {
  w.host.process_snapshots = {{}};
  // Makes every attempt to create the session fail, while the other tmux commands keep their usual
  // answers.
  w.runner.answer({"tmux", "new-session", "-d", "-s", "fennrow_k3s"}, 1);
  // At 5 s three tries, a second apart; 5 s after the last (at 7 s), at
  // 12 s, three more; the stop comes at 16 s.
  EXPECT_EQ(watch(16), 129);
  EXPECT_EQ(count(kNewSession), 6u);
  EXPECT_NE(
      w.console.output.find("❌ Could not start K3s Manager: Command 'tmux new-session -d -s fennrow_k3s' "
                            "returned non-zero exit status 1.\n"),
      std::string::npos);
}

// Periodic work hangs on the watch's polls: each task when it is due, a
// failed one again after its retry time; the supervision goes on meanwhile.
TEST_F(WatchTest, RunsEachTaskWhenItIsDueAndAFailedOneAfterItsRetry) {
  w.host.process_snapshots = {{shell(10), supervisor(11, 10), manager(12, 11)}};
  std::vector<long long> every_3s, flaky;
  // Seconds on the fake clock, which starts at 0, so the recorded values can be read as seconds
  // since the watch began.
  auto at = [&] {
    return std::chrono::duration_cast<seconds>(w.clock.monotonic().time_since_epoch()).count();
  };
  // What run returns is the time until the task is due again; if it throws, retry takes that
  // place. Both tasks are due at the first poll. The first then runs at 0, 3, 6 and 9 s; the
  // second fails at 0, runs again at 4 and is next due at 104, long after the stop.
  std::vector<WatchTask> tasks = {
      {.name = "every 3 s",
       .run =
           [&](Context&) {
             every_3s.push_back(at());
             return seconds(3);
           }},
      {.name = "Renewal",
       .run =
           [&](Context&) {
             flaky.push_back(at());
             if (flaky.size() == 1) throw Error("the backend did not answer");
             return seconds(100);
           },
       .retry = seconds(4)},
  };
  w.clock.interrupt_at_sleep = 10;
  w.clock.interrupt_signal = SIGHUP;
  EXPECT_EQ(run_command(w.console, [&] { watch_manager(w.ctx, paths, policy, tasks); }), 129);
  EXPECT_EQ(every_3s, (std::vector<long long>{0, 3, 6, 9}));
  EXPECT_EQ(flaky, (std::vector<long long>{0, 4}));
  const auto lines = w.console.lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "⚠️  Renewal: the backend did not answer; next try in 4 s"),
      1);
  // An exception from a task is reported and goes no further: the watch neither ends nor takes the
  // failure for a lost supervisor.
  EXPECT_EQ(count(kNewSession), 0u);
}

// --- provision's take-over and the unit's account -------------------------------

class TakeOverTest : public ManagerTest {
 protected:
  TakeOverTest() {
    // The presence of this path is how a host booted with systemd is recognised; the content does
    // not matter.
    w.sysfiles.files["/run/systemd/system"] = "";
    w.runner.answer({"systemd-escape", "--path", "--template=fennrow-worker@.service", dir.path().string()},
                    0, kWorkerUnit + "\n");
  }
  // The reply lists User before ActiveState although they are asked for the other way round, so
  // the values have to be found by key and not by position. An empty User is how systemd reports a
  // unit that sets no account and thus runs as root.
  void unit_is(const std::string& active, const std::string& user) {
    w.runner.answer({"systemctl", "show", "-p", "ActiveState", "-p", "User", kWorkerUnit}, 0,
                    "User=" + user + "\nActiveState=" + active + "\n");
  }
  bool ran(const std::string& command) const {
    const auto cmds = w.runner.commands();
    return std::find(cmds.begin(), cmds.end(), command) != cmds.end();
  }
};

// Stopping depends on both values: the unit has to be active or activating, and its account has to
// differ from op. An inactive unit is left alone whatever its account, and one of the same account
// keeps running because its watch respects the run lock.
TEST_F(TakeOverTest, AUnitRunningAsAnotherAccountIsStoppedFirst) {
  struct Case {
    const char* name;
    std::string active, user;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"running as root (no drop-in)", "active", "", true},
      {"running as another account", "activating", "other", true},
      {"running as this account: the watch defers to provision", "active", "op", false},
      {"not running", "inactive", "other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ran() searches all recorded calls, so a stop from an earlier case would otherwise count for
    // this one.
    w.runner.calls.clear();
    w.console.output.clear();
    unit_is(c.active, c.user);
    take_over_manager(w.ctx, paths);
    EXPECT_EQ(ran("sudo systemctl stop " + kWorkerUnit), c.stopped);
    if (c.stopped) {
      EXPECT_EQ(w.console.lines(),
                (std::vector<std::string>{"🔁 " + kWorkerUnit + " ran the K3s Manager as " +
                                          (c.user.empty() ? "root" : c.user) +
                                          ": stopped it; the worker runs as op from now on"}));
    }
  }
}

TEST_F(TakeOverTest, AnotherAccountsManagerIsAskedToEndThroughItsSupervisor) {
  unit_is("inactive", "");
  table({supervisor(31, 1, 1001, false), manager(32, 31, 1001), manager(40, 1, 0), supervisor(11, 10),
         manager(12, 11)});
  // Lets one of the two requests fail, to show that a refused kill becomes a warning and does not
  // abort the take-over.
  w.runner.answer({"sudo", "kill", "-TERM", "40"}, 1);
  take_over_manager(w.ctx, paths);
  // The signal goes to supervisor 31 and not to its manager 32, since a supervisor would start an
  // ended manager again. PID 40 has no supervisor and is signalled directly. The message still
  // names 32, the manager.
  EXPECT_TRUE(ran("sudo kill -TERM 31"));
  EXPECT_TRUE(ran("sudo kill -TERM 40"));
  EXPECT_FALSE(ran("sudo kill -TERM 11")) << "this account's own is provision's to replace";
  EXPECT_FALSE(ran("sudo kill -TERM 12"));
  EXPECT_EQ(
      w.console.lines(),
      (std::vector<std::string>{
          "🔁 The K3s Manager of this worker directory (PID 32, as other) was asked to end; the worker runs "
          "as op from now on",
          "⚠️  Warning: the K3s Manager of this worker directory runs as root (PID 40) and could not be "
          "ended (Command 'sudo kill -TERM 40' returned non-zero exit status 1.)"}));
}

// Two independent decisions. The drop-in is written, and systemd reloaded, when the unit's account
// is not op, which includes the empty one. The start depends on the state alone, so a failed unit
// of the right account is started without a reload.
TEST_F(TakeOverTest, EnableRecordsTheAccountOnlyWhenItChangesAndStartsAUnitThatDoesNotRun) {
  struct Case {
    const char* name;
    std::string active, user;
    bool drop_in, start;
  };
  const std::vector<Case> cases = {
      {"first provision", "inactive", "", true, true},
      {"same account, running", "active", "op", false, false},
      {"same account, failed", "failed", "op", false, true},
      {"another account's unit, stopped by the take-over", "inactive", "other", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.runner.calls.clear();
    w.console.output.clear();
    unit_is(c.active, c.user);
    enable_boot_unit(w.ctx, paths);
    EXPECT_EQ(ran("sudo mkdir -p /etc/systemd/system/" + kWorkerUnit + ".d"), c.drop_in);
    EXPECT_EQ(ran("sudo systemctl daemon-reload"), c.drop_in);
    EXPECT_EQ(ran("sudo systemctl start --no-block " + kWorkerUnit), c.start);
    EXPECT_EQ(w.console.lines().back(),
              "✅ The worker comes back after a reboot: " + kWorkerUnit + " enabled, running as op");
  }
}

// --- what status says -------------------------------------------------------------

TEST_F(ManagerTest, StatusReportsTheManagerProcessNotTheSession) {
  spit(paths.config_file, "SERVER_IP=10.0.0.1\nWORKER_IP=w\nHW_TOKEN=abcdef\n");
  struct Case {
    const char* name;
    std::vector<ProcessEntry> processes;
    std::string line;
    bool running, supervised;
  };
  const std::vector<Case> cases = {
      {"session left, manager gone",
       {shell(10), supervisor(11, 10)},
       "   K3s Manager: not running",
       false,
       false},
      {"supervised",
       {supervisor(11, 10), manager(12, 11)},
       "   K3s Manager: running (PID 12, as op), supervised",
       true,
       true},
      {"orphan",
       {manager(12, 1)},
       "   K3s Manager: running (PID 12, as op) without supervision: nothing starts it again when it ends",
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.runner.answer({"tmux", "has-session", "-t", "=fennrow_k3s:"}, 0);  // the session exists throughout
    world.host.process_snapshots = {c.processes};
    show_status(world.ctx, paths);
    const auto lines = world.console.lines();
    ASSERT_GE(lines.size(), 8u);
    // The manager's line is the eighth of the output, so a line added or removed above it in
    // show_status shifts this index.
    EXPECT_EQ(lines[7], c.line);

    world.host.process_snapshots = {c.processes};
    const WorkerStatus st = collect_worker_status(world.ctx, paths, StatusView::Json);
    const auto k3s = status_json(st)["k3s_manager"];
    EXPECT_EQ(k3s["running"], c.running);
    EXPECT_EQ(k3s["supervised"], c.supervised);
    EXPECT_EQ(k3s["session_exists"], true);
    EXPECT_EQ(k3s["processes"].size(), c.running ? 1u : 0u);
    if (!c.running) {
      EXPECT_FALSE(worker_up(st)) << "a session without its manager is no worker that is up";
    }
  }
}

}  // namespace
}  // namespace fennrow

namespace fennrow {
namespace {

/// Like the real runner: starts nothing once an interrupt has been noted.
struct InterruptMindingRunner : ProcessRunner {
  // Keeps a reference, so the wrapped runner has to outlive this one.
  explicit InterruptMindingRunner(ProcessRunner& inner) : inner(inner) {}
  RunResult run(const RunSpec& spec) override {
    throw_if_interrupted();
    return inner.run(spec);
  }
  RunResult run_pipeline(const RunSpec& first, const RunSpec& second) override {
    throw_if_interrupted();
    return inner.run_pipeline(first, second);
  }
  ProcessRunner& inner;
};

// A stop signal noted before the unit stops (while boot was still bringing
// the worker up, or earlier) must not keep the session alive: the next boot
// would adopt the old binary's supervisor.
TEST(EndManagerSession, EndsTheSessionThoughAnInterruptWasNoted) {
  FakeWorld w;
  InterruptMindingRunner runner(w.runner);
  // The fake world's parts with the runner exchanged: commands pass the interrupt check first and
  // are then recorded by w.runner, where the test looks for them.
  Context ctx{runner, w.console, w.http, w.env, w.clock, w.sysfiles, w.host, w.net};
  catch_interrupts();
  ::raise(SIGTERM);
  // Makes sure the signal really was noted; otherwise the runner would refuse nothing and the test
  // would prove nothing.
  ASSERT_EQ(caught_interrupt(), SIGTERM);
  end_manager_session(ctx);
  // Signal handlers and the noted interrupt belong to the whole process, so both are put back
  // before later tests run.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  clear_interrupt();
  EXPECT_EQ(w.runner.commands(), (std::vector<std::string>{"tmux kill-session -t =fennrow_k3s:"}));
}

// systemd's stop may kill the tmux client that ends the session: it is asked
// again; a client that answered is not; a session that stays is said.
TEST(EndManagerSession, AKilledClientIsStartedAgain) {
  // Three outcomes to tell apart: ended by a signal, which calls for another try; success; and an
  // exit status of 1 because there is no such session, which is an answer and is not retried.
  const RunResult killed{.started = true, .signal = SIGTERM};
  const RunResult done{.started = true, .exit_status = 0};
  const RunResult no_session{.started = true, .exit_status = 1, .err = "can't find session: fennrow_k3s\n"};
  struct Case {
    const char* name;
    std::vector<RunResult> kills;  // what each kill-session run gives, in turn
    bool session_stays;
    size_t runs;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"first try", {done}, false, 1, false},
      {"killed, then done", {killed, done}, false, 2, false},
      {"no session", {no_session}, false, 1, false},
      {"killed three times", {killed, killed, killed}, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    size_t kills = 0;
    w.runner.handler = [&](const RunSpec& spec) -> std::optional<RunResult> {
      // The last result repeats once the list is used up, so a surplus try shows as a wrong count
      // below and not as an exception from at().
      if (spec.argv.at(1) == "kill-session") return c.kills.at(std::min(kills++, c.kills.size() - 1));
      if (spec.argv.at(1) == "has-session")
        return RunResult{.started = true, .exit_status = c.session_stays ? 0 : 1};
      return std::nullopt;
    };
    end_manager_session(w.ctx);
    EXPECT_EQ(kills, c.runs);
    EXPECT_EQ(w.console.output.find("could not be ended") != std::string::npos, c.warned) << w.console.output;
  }
}

}  // namespace
}  // namespace fennrow
