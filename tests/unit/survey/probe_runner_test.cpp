/*
 * Tests how one probe command is split, started and judged, using a fake runner that records each
 * run's settings. A probe ends in one of three ways: stripped text, no answer, or a thrown Error
 * that the calling probe must handle. The existence test goes through the same runner but looks at
 * the outcome of "which" and not at its text.
 */
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/unit/survey/survey_world.h"

namespace fennrow::testing {
namespace {

using namespace std::chrono_literals;

// Blanks, tabs and line ends all separate words, and runs of them make no empty arguments, so the
// scripted four-word command matches.
TEST(ProbeRunner, SplitsAtWhitespaceInheritsStdinAndDiscardsStderr) {
  SurveyWorld w;
  w.runner.answer({"sudo", "dmidecode", "-s", "system-manufacturer"}, 0, "  Acme \n\n");
  EXPECT_EQ(w.collector.run_probe(" sudo  dmidecode\t-s\nsystem-manufacturer "), "Acme");
  ASSERT_EQ(w.runner.calls.size(), 1u);
  const RunSpec& spec = w.runner.calls[0].spec;
  EXPECT_EQ(spec.input, Input::Inherit);
  EXPECT_EQ(spec.out, Output::Capture);
  EXPECT_EQ(spec.err, Output::Discard);
  EXPECT_TRUE(spec.env.empty());
  EXPECT_FALSE(spec.cwd);
}

TEST(ProbeRunner, ProbesThroughSudoGetTheLongerLimit) {
  SurveyWorld w;
  // A second collector on the same context, with two different limits, so that the recorded
  // timeouts show which one each command was given.
  SystemInfoCollector collector(w.ctx, ProbeLimits{3s, 7s});
  w.runner.answer({"lscpu"}, 0);
  w.runner.answer({"sudo", "dmidecode", "-s", "system-product-name"}, 0);
  collector.run_probe("lscpu");
  collector.run_probe("sudo dmidecode -s system-product-name");
  ASSERT_EQ(w.runner.calls.size(), 2u);
  EXPECT_EQ(w.runner.calls[0].spec.timeout, 3s);
  EXPECT_EQ(w.runner.calls[1].spec.timeout, 7s);

  // The defaults: a sudo password prompt must fit in the privileged limit.
  ProbeLimits defaults;
  EXPECT_GE(defaults.privileged, 5min);
  EXPECT_GE(defaults.plain, 1min);
}

RunResult finished(int status, std::string out) { return FakeRunner::exited(status, std::move(out)); }

// Carries partial output on purpose: text from a run that didn't finish must not be taken as an
// answer.
RunResult killed_by(int signal) {
  RunResult r = FakeRunner::exited(-1, "partial");
  r.signal = signal;
  return r;
}

RunResult cut_off() {
  RunResult r = FakeRunner::exited(-1, "partial");
  r.timed_out = true;
  return r;
}

// The error number decides the outcome: ENOENT gives no answer, while EACCES is thrown with this
// text as its message.
RunResult not_started(int err, std::string text) {
  RunResult r;
  r.start_errno = err;
  r.start_error = std::move(text);
  return r;
}

// An empty answer and no answer are different results: a program that succeeds but prints only
// whitespace gives "", not nullopt.
TEST(ProbeRunner, OutcomesOfARun) {
  struct Case {
    const char* what;
    RunResult result;
    std::optional<std::string> answer;
  };
  // U+00A0 and U+3000 take several bytes in UTF-8, so stripping has to work on characters and not
  // on single bytes.
  const Case cases[] = {
      {"output stripped of blanks and line ends", finished(0, "\t Model 7 \r\n"), "Model 7"},
      {"Unicode blanks are stripped too", finished(0, "\u00a0x\u3000\n"), "x"},
      {"whitespace only is the empty answer", finished(0, " \n\n "), ""},
      {"non-zero exit", finished(1, "text"), std::nullopt},
      {"death by a signal", killed_by(9), std::nullopt},
      {"cut off by the time limit", cut_off(), std::nullopt},
      {"no such program", not_started(ENOENT, "[Errno 2] No such file or directory: 'lscpu'"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    w.runner.handler = [&](const RunSpec&) { return std::optional<RunResult>(c.result); };
    EXPECT_EQ(w.collector.run_probe("lscpu"), c.answer);
  }
}

TEST(ProbeRunner, FailuresThatGoUpToTheProbe) {
  struct Case {
    const char* what;
    RunResult result;
    std::string error;
  };
  // Offsets count bytes from 0: "Model name: " is 12 bytes long, so 0xff stands at 12. The bytes
  // ed a0 80 would encode U+D800, a surrogate, which UTF-8 forbids.
  const Case cases[] = {
      {"found but not executable", not_started(EACCES, "[Errno 13] Permission denied: 'lscpu'"),
       "[Errno 13] Permission denied: 'lscpu'"},
      {"output that is not UTF-8", finished(0, "Model name: \xff\xfe"),
       "the output of 'lscpu' is not valid UTF-8 (byte 0xff at offset 12)"},
      {"an encoded surrogate is not UTF-8", finished(0, "a\xed\xa0\x80"),
       "the output of 'lscpu' is not valid UTF-8 (byte 0xed at offset 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SurveyWorld w;
    w.runner.handler = [&](const RunSpec&) { return std::optional<RunResult>(c.result); };
    try {
      w.collector.run_probe("lscpu");
      // Reached only if run_probe returns; without it, a run that throws nothing would pass.
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(ProbeRunner, ExistenceTestAsksWhich) {
  SurveyWorld w;
  w.runner.answer({"which", "nvidia-smi"}, 0, "");  // status 0, even with no text
  w.runner.answer({"which", "rocm-smi"}, 1);
  EXPECT_TRUE(w.collector.command_exists("nvidia-smi"));
  EXPECT_FALSE(w.collector.command_exists("rocm-smi"));
  EXPECT_EQ(w.runner.commands(), (std::vector<std::string>{"which nvidia-smi", "which rocm-smi"}));

  // A "which" that can't be found gives no answer, and that reads as "command doesn't exist" and
  // not as an error.
  SurveyWorld no_which;  // `which` itself missing
  EXPECT_FALSE(no_which.collector.command_exists("hl-smi"));
}

}  // namespace
}  // namespace fennrow::testing
