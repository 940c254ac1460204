// The real process runner against tiny real programs.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/e2e.h"

namespace fennrow {
namespace {

TEST(RealRunner, CapturesOutputAndStatus) {
  RealProcessRunner r;
  RunSpec s = make_run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  RunResult res = r.run(s);
  EXPECT_TRUE(res.started);
  EXPECT_EQ(res.exit_status, 3);
  EXPECT_EQ(res.out, "out");
  EXPECT_EQ(res.err, "err");
  EXPECT_FALSE(res.ok());
  EXPECT_EQ(run_failure_text(s, res), "Command 'sh -c 'printf out; printf err >&2; exit 3'' returned non-zero exit status 3.");
}

TEST(RealRunner, FeedsTextToStdin) {
  RealProcessRunner r;
  RunSpec s = make_run({"cat"});
  s.input = Input::Text;
  s.input_text = std::string(300000, 'x') + "end";  // larger than a pipe buffer
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, s.input_text);
}

TEST(RealRunner, ClosedStdinReadsNothing) {
  RealProcessRunner r;
  RunSpec s = make_run({"cat"});
  s.input = Input::Closed;
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "");
}

TEST(RealRunner, DiscardedOutputIsNotCaptured) {
  RealProcessRunner r;
  RunSpec s = make_run({"sh", "-c", "echo hidden; echo hidden >&2"});
  s.out = Output::Discard;
  s.err = Output::Discard;
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out + res.err, "");
}

TEST(RealRunner, WorkingDirectory) {
  testing::TempDir dir;
  RealProcessRunner r;
  RunSpec s = make_run({"pwd"});
  s.cwd = dir.path().string();
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, dir.path().string() + "\n");
}

TEST(RealRunner, TimeLimitKillsChildAndItsGroup) {
  RealProcessRunner r;
  // The grandchild holds the output pipe open; the limit must still end the run.
  RunSpec s = make_run({"sh", "-c", "sleep 30 & sleep 30"});
  s.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  RunResult res = r.run(s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(res.started);
  EXPECT_TRUE(res.timed_out);
  EXPECT_FALSE(res.ok());
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(run_failure_text(s, res), "Command 'sh -c 'sleep 30 & sleep 30'' timed out after 300 ms");
}

TEST(RealRunner, MissingProgramIsAStartFailureNamingIt) {
  RealProcessRunner r;
  RunSpec s = make_run({"fennrow-no-such-program", "--x"});
  RunResult res = r.run(s);
  EXPECT_FALSE(res.started);
  EXPECT_EQ(run_failure_text(s, res), "[Errno 2] No such file or directory: 'fennrow-no-such-program'");
}

TEST(RealRunner, PipelineCountsSecondStatusOnly) {
  RealProcessRunner r;
  RunSpec first = make_run({"sh", "-c", "echo hello; exit 7"});
  RunSpec second = make_run({"tr", "a-z", "A-Z"});
  RunResult res = r.run_pipeline(first, second);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "HELLO\n");

  RunSpec failing = make_run({"sh", "-c", "cat >/dev/null; exit 4"});
  res = r.run_pipeline(make_run({"echo", "x"}), failing);
  EXPECT_EQ(res.exit_status, 4);

  res = r.run_pipeline(make_run({"fennrow-missing-first"}), second);
  EXPECT_FALSE(res.started);
  EXPECT_NE(res.start_error.find("fennrow-missing-first"), std::string::npos);
  res = r.run_pipeline(make_run({"echo", "x"}), make_run({"fennrow-missing-second"}));
  EXPECT_FALSE(res.started);
  EXPECT_NE(res.start_error.find("fennrow-missing-second"), std::string::npos);
}

TEST(RealRunner, PipelineTimeLimit) {
  RealProcessRunner r;
  RunSpec second = make_run({"sleep", "30"});
  second.timeout = std::chrono::milliseconds(200);
  RunResult res = r.run_pipeline(make_run({"sleep", "30"}), second);
  EXPECT_TRUE(res.timed_out);
}

TEST(RealRunner, EnvironmentOverride) {
  RealProcessRunner r;
  RunSpec s = make_run({"/usr/bin/env"});
  s.env = {"ONLY=this"};
  RunResult res = r.run(s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.out, "ONLY=this\n");
}

}  // namespace
}  // namespace fennrow
