// Interrupts noted by the handler and acted on by the real runner (a
// supervised run among them), the real clock and the command level; the run
// lock file and its descriptor.
#include "platform/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/command.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "tests/support/interrupts.h"

namespace fennrow {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::TempDir;

class Interrupts : public testing::InterruptsCaught {
 protected:
  /// Sends `sig` to this process after `delay`, from another thread.
  std::thread signal_later(int sig, std::chrono::milliseconds delay) {
    return std::thread([sig, delay] {
      std::this_thread::sleep_for(delay);
      ::kill(::getpid(), sig);
    });
  }
};

TEST_F(Interrupts, FirstSignalIsNotedAndKept) {
  EXPECT_EQ(caught_interrupt(), 0);
  EXPECT_NO_THROW(throw_if_interrupted());
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(caught_interrupt(), SIGHUP);
  try {
    throw_if_interrupted();
    ADD_FAILURE() << "no report";
  } catch (const ExitRequest& r) {
    EXPECT_EQ(r.status, 129);
    EXPECT_EQ(r.lines, std::vector<std::string>{
                           "❌ Interrupted by SIGHUP: the run was stopped; run the command again"});
  }
}

TEST_F(Interrupts, IgnoredSignalStaysIgnored) {
  TearDown();
  ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
  catch_interrupts();
  ::kill(::getpid(), SIGHUP);
  EXPECT_EQ(caught_interrupt(), 0);
}

// The child is ended (not waited for to the end of its 30 s) and the runner
// throws the report; afterwards it starts nothing.
TEST_F(Interrupts, RunnerEndsTheChildAndStartsNoMore) {
  TempDir dir;
  RealProcessRunner runner;
  std::thread later = signal_later(SIGTERM, 300ms);
  const auto started = std::chrono::steady_clock::now();
  try {
    runner.run({.argv = {"sleep", "30"}});
    ADD_FAILURE() << "the run was not interrupted";
  } catch (const ExitRequest& r) {
    EXPECT_EQ(r.status, 143);
  }
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto marker = dir.path() / "ran";
  EXPECT_THROW(runner.run({.argv = {"touch", marker.string()}}), ExitRequest);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Interrupts, RealSleepEndsAtTheSignal) {
  RealClock clock;
  std::thread later = signal_later(SIGINT, 200ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(clock.sleep(std::chrono::seconds(30)), ExitRequest);
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(caught_interrupt(), SIGINT);
}

// ---- Supervised runs ------------------------------------------------------

RunSpec supervised_sh(const std::string& script, std::chrono::milliseconds grace = 10s) {
  return {.argv = {"sh", "-c", script}, .input = Input::Closed, .supervised = Supervised{.grace = grace}};
}

/// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  return !(stat >> id >> comm >> state) || state == "Z";
}

// A supervised run ends and fails to start as any run does, with the same
// start failure text.
TEST_F(Interrupts, SupervisedRunReportsHowItEndedAsAnyRun) {
  RealProcessRunner runner;
  RunResult e = runner.run(supervised_sh("exit 3"));
  EXPECT_TRUE(e.started);
  EXPECT_EQ(e.exit_status, 3);
  EXPECT_EQ(e.signal, 0);

  e = runner.run(supervised_sh("kill -KILL $$"));
  EXPECT_EQ(e.signal, SIGKILL);
  EXPECT_EQ(signal_name(e.signal), "KILL");

  const RunSpec missing{.argv = {"fennrow-no-such-program-x"}, .supervised = Supervised{}};
  e = runner.run(missing);
  EXPECT_FALSE(e.started);
  EXPECT_EQ(e.start_error, start_error_text("fennrow-no-such-program-x", ENOENT));
  EXPECT_EQ(e.start_error, runner.run({.argv = {"fennrow-no-such-program-x"}}).start_error);
  EXPECT_EQ(caught_interrupt(), 0);
}

// The child asks its parent (this test) to stop: its whole group is ended
// and the run returns how the child ended, without throwing.
TEST_F(Interrupts, AStopSignalEndsTheSupervisedGroupAndTheRunReturns) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  RealProcessRunner runner;
  const auto t0 = std::chrono::steady_clock::now();
  RunResult e;
  ASSERT_NO_THROW(e = runner.run(supervised_sh(
                      "sleep 30 & echo $! > '" + pid_file.string() + "'; kill -TERM $PPID; wait", 5s)));
  EXPECT_EQ(caught_interrupt(), SIGTERM);
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the child was not ended by the stop signal";
  const pid_t grandchild = std::stoi(testing::slurp(pid_file));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ended(grandchild);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the grandchild outlived the stop";
  // Nothing starts after the stop.
  EXPECT_THROW(runner.run(supervised_sh("exit 0")), ExitRequest);
}

TEST_F(Interrupts, ASupervisedChildThatIgnoresSigtermIsKilledAfterTheGrace) {
  RealProcessRunner runner;
  const RunResult e =
      runner.run(supervised_sh("trap '' TERM; kill -HUP $PPID; while :; do sleep 0.05; done", 300ms));
  EXPECT_EQ(caught_interrupt(), SIGHUP);
  EXPECT_EQ(e.signal, SIGKILL);
}

// At a terminal an ordinary run shares our process group (a password prompt
// needs it) and keeps our ignored signals; a supervised one gets a group of
// its own and the stop signals' default actions.
TEST(SupervisedRun, HasAGroupOfItsOwnAndDefaultStopSignalsEvenAtATerminal) {
  TempDir dir;
  const auto report = dir.path() / "report";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(2);
    if (::open(::ptsname(master), O_RDWR) < 0) ::_exit(3);  // our controlling terminal now
    ::signal(SIGHUP, SIG_IGN);
    RealProcessRunner runner;
    // Its process group and its ignored signals' mask.
    const std::string script = "cut -d' ' -f5 /proc/$$/stat; sed -n 's/^SigIgn:\\t//p' /proc/$$/status";
    const RunResult plain = runner.run({.argv = {"sh", "-c", script}, .input = Input::Closed});
    const RunResult kept =
        runner.run({.argv = {"sh", "-c", script}, .input = Input::Closed, .supervised = Supervised{}});
    std::ofstream(report) << ::getpgrp() << "\n" << plain.out << kept.out;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  std::ifstream in(report);
  long ours = 0, plain_group = 0, kept_group = 0;
  std::string plain_ignored, kept_ignored;
  in >> ours >> plain_group >> plain_ignored >> kept_group >> kept_ignored;
  EXPECT_EQ(plain_group, ours);
  EXPECT_NE(kept_group, ours);
  EXPECT_EQ(std::stoull(plain_ignored, nullptr, 16) & 1, 1u) << plain_ignored;  // SIGHUP is bit 0
  EXPECT_EQ(std::stoull(kept_ignored, nullptr, 16) & 1, 0u) << kept_ignored;
}

// Whatever a step made of the interrupt (a failure, a report of its own,
// or nothing at all), the command ends with the one interrupted line.
TEST_F(Interrupts, CommandLevelPrintsOneLineAndTheStatus) {
  const std::function<void()> ends[] = {
      [] { throw Error("Cannot download: interrupted"); },
      [] { throw exit_with(1, {"❌ Error downloading prompt library: stopped"}); },
      [] {},
  };
  for (const auto& end : ends) {
    testing::FakeConsole console;
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(run_command(console, end), 130);
    EXPECT_EQ(console.output, "❌ Interrupted by SIGINT: the run was stopped; run the command again\n");
    clear_interrupt();
  }
}

// ---- The lock file ---------------------------------------------------------

TEST(LockFile, HeldOnceNamesItsHolderAndGoesWithIt) {
  TempDir dir;
  const auto file = dir.path() / "run.lock";
  {
    LockAttempt mine = LockFile::try_take(file);
    ASSERT_TRUE(mine.lock);
    EXPECT_EQ(testing::slurp(file), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(testing::mode_of(file), 0600u);
    // Another open description of the same file does not get it.
    LockAttempt other = LockFile::try_take(file);
    EXPECT_FALSE(other.lock);
    EXPECT_EQ(other.holder, ::getpid());
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(LockFile::try_take(file).lock);
}

// A holder that is killed (no destructor runs) leaves the file behind; the
// programs it started must not keep its lock, or no run could ever take it
// again. The first holder here starts a program that outlives it.
TEST(LockFile, ProgramsTheHolderStartsDoNotKeepIt) {
  TempDir dir;
  const auto file = dir.path() / "run.lock";
  const auto started = dir.path() / "started";
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    LockAttempt mine = LockFile::try_take(file);
    if (!mine.lock) ::_exit(2);
    RealProcessRunner runner;
    runner.run({.argv = {"sh", "-c", "sleep 20 & echo $! > '" + started.string() + "'"},
                .out = Output::Discard,
                .err = Output::Discard});
    ::_exit(0);  // as if killed: the file stays
  }
  int st = 0;
  ASSERT_EQ(::waitpid(holder, &st, 0), holder);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_TRUE(fs::exists(file));
  const pid_t outliving = std::stoi(testing::slurp(started));
  EXPECT_EQ(::kill(outliving, 0), 0);  // still running
  EXPECT_TRUE(LockFile::try_take(file).lock);
  ::kill(outliving, SIGKILL);
}

TEST(LockFile, NeverFollowsALink) {
  TempDir dir;
  testing::spit(dir.path() / "elsewhere", "keep\n");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "run.lock");
  EXPECT_THROW(LockFile::try_take(dir.path() / "run.lock"), Error);
  EXPECT_EQ(testing::slurp(dir.path() / "elsewhere"), "keep\n");
}

}  // namespace
}  // namespace fennrow
