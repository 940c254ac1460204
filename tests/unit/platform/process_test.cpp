// The real process runner against tiny real programs.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/e2e.h"

namespace fennrow {
namespace {

TEST(RealRunner, CapturesOutputAndStatus) {
  RealProcessRunner r;
  RunSpec s{.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}};
  RunResult res = r.run(s);
  EXPECT_TRUE(res.started);
  EXPECT_EQ(res.exit_status, 3);
  EXPECT_EQ(res.out, "out");
  EXPECT_EQ(res.err, "err");
  EXPECT_FALSE(res.ok());
  // The expected text shows the quoting: plain words such as sh and -c stay bare, while the
  // script, which has blanks, is put in single quotes.
  EXPECT_EQ(run_failure_text(s, res),
            "Command 'sh -c 'printf out; printf err >&2; exit 3'' returned non-zero exit status 3.");
}

TEST(RealRunner, FeedsTextToStdin) {
  RealProcessRunner r;
  // cat writes back while it is still reading. A runner that wrote all the input before reading
  // any output would block once both pipes were full, with cat blocked too.
  const RunSpec s{.argv = {"cat"},
                  .input = Input::Text,
                  .input_text = std::string(300000, 'x') + "end"};  // larger than a pipe buffer
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, s.input_text);
}

TEST(RealRunner, ClosedStdinReadsNothing) {
  RealProcessRunner r;
  // cat must meet the end of input at once; with an inherited terminal it would wait for typing.
  RunSpec s{.argv = {"cat"}, .input = Input::Closed};
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "");
}

TEST(RealRunner, DiscardedOutputIsNotCaptured) {
  RealProcessRunner r;
  RunSpec s{
      .argv = {"sh", "-c", "echo hidden; echo hidden >&2"}, .out = Output::Discard, .err = Output::Discard};
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out + res.err, "");
}

TEST(RealRunner, WorkingDirectory) {
  testing::TempDir dir;
  RealProcessRunner r;
  RunSpec s{.argv = {"pwd"}, .cwd = dir.path().string()};
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, dir.path().string() + "\n");
}

/// Whether process `pid` is gone or only waits to be reaped.
bool dead(pid_t pid) {
  // The stat file disappears once the process has been reaped, so failing to read it counts as
  // dead.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state follows the command name in parentheses.
  size_t close = line.rfind(')');
  // The name may itself contain a parenthesis, hence the search from the right. In "42 (sleep) Z
  // 1" close is 9 and the state stands at 11, past the blank. A line too short to hold a state
  // counts as alive.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RealRunner, TimeLimitKillsChildAndItsGroup) {
  testing::TempDir dir;
  // Passed after the script, so sh -c hands it over as $0 and the path needs no quoting inside the
  // script text.
  const std::string pid_file = (dir.path() / "grandchild.pid").string();
  const std::string report_file = (dir.path() / "report").string();
  // The runner gives a child its own process group only when there is no
  // controlling terminal (a password prompt needs the terminal's group), so
  // the run happens in a new session, which has none.
  const pid_t runner_pid = ::fork();
  ASSERT_GE(runner_pid, 0);
  // Test failures noted in the forked child would not reach the parent, so the child only writes
  // its findings to the report file. It leaves by _exit, which runs neither the destructor of dir
  // nor the exit handlers it shares with the parent.
  if (runner_pid == 0) {
    ::setsid();
    RealProcessRunner r;
    // The grandchild holds the output pipe open; the limit must still end the run.
    RunSpec s{.argv = {"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pid_file},
              .timeout = std::chrono::milliseconds(300)};
    auto start = std::chrono::steady_clock::now();
    RunResult res = r.run(s);
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The three flags print as digits with nothing between them, so started, timed out and not ok
    // become "110", followed by the milliseconds and, on the next line, the failure text.
    std::ofstream(report_file) << res.started << res.timed_out << res.ok() << " " << took.count() << "\n"
                               << run_failure_text(s, res) << "\n";
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(runner_pid, &status, 0), runner_pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream report(report_file);
  std::string flags, text;
  long long took_ms = -1;
  report >> flags >> took_ms;
  // Skips the line end left behind by the number; without this getline would return an empty line
  // instead of the failure text.
  report.ignore();
  std::getline(report, text);
  EXPECT_EQ(flags, "110");  // started, timed out, not ok
  // Far above the 300 ms limit to allow for a slow machine, yet well below the 30 s that the sleep
  // would take if nobody ended it.
  EXPECT_LT(took_ms, 10000);
  EXPECT_EQ(text,
            "Command 'sh -c 'sleep 30 & echo $! > \"$0\"; wait' " + pid_file + "' timed out after 300 ms");

  // The grandchild went with the group.
  std::ifstream pid_in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(pid_in >> grandchild);
  // A killed process does not vanish at the instant the signal is sent, so its end is polled for
  // up to 5 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!dead(grandchild) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(dead(grandchild)) << "grandchild " << grandchild << " still runs";
  // Keeps a failed test from leaving the sleeper running.
  if (!dead(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(RealRunner, MissingProgramIsAStartFailureNamingIt) {
  RealProcessRunner r;
  RunSpec s{.argv = {"fennrow-no-such-program", "--x"}};
  RunResult res = r.run(s);
  EXPECT_FALSE(res.started);
  EXPECT_EQ(run_failure_text(s, res), "[Errno 2] No such file or directory: 'fennrow-no-such-program'");
}

TEST(RealRunner, PipelineCountsSecondStatusOnly) {
  RealProcessRunner r;
  // Exits with 7 after its output is written; the result must still be ok, because tr ends with 0.
  RunSpec first{.argv = {"sh", "-c", "echo hello; exit 7"}};
  RunSpec second{.argv = {"tr", "a-z", "A-Z"}};
  RunResult res = r.run_pipeline(first, second);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "HELLO\n");

  // Reads its input to the end before failing, so the first program is not cut off by a closed
  // pipe and 4 is the status to be seen.
  RunSpec failing{.argv = {"sh", "-c", "cat >/dev/null; exit 4"}};
  res = r.run_pipeline({.argv = {"echo", "x"}}, failing);
  EXPECT_EQ(res.exit_status, 4);

  // Whichever of the two programs cannot start, the result says not started and the error names
  // that one.
  res = r.run_pipeline({.argv = {"fennrow-missing-first"}}, second);
  EXPECT_FALSE(res.started);
  EXPECT_NE(res.start_error.find("fennrow-missing-first"), std::string::npos);
  res = r.run_pipeline({.argv = {"echo", "x"}}, {.argv = {"fennrow-missing-second"}});
  EXPECT_FALSE(res.started);
  EXPECT_NE(res.start_error.find("fennrow-missing-second"), std::string::npos);
}

TEST(RealRunner, PipelineTimeLimit) {
  RealProcessRunner r;
  // Only the second spec carries a limit, and both programs would otherwise sleep for 30 s.
  RunSpec second{.argv = {"sleep", "30"}, .timeout = std::chrono::milliseconds(200)};
  RunResult res = r.run_pipeline({.argv = {"sleep", "30"}}, second);
  EXPECT_TRUE(res.timed_out);
}

TEST(RealRunner, EnvironmentOverride) {
  RealProcessRunner r;
  // env prints the environment it was given, so a single line of output proves that the list
  // replaces the inherited variables instead of adding to them.
  RunSpec s{.argv = {"/usr/bin/env"}, .env = {"ONLY=this"}};
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "ONLY=this\n");
}

}  // namespace
}  // namespace fennrow
