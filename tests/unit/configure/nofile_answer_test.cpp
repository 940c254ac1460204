// Reading the operator's open-files answer: what is accepted, what is
// refused, and how the stage asks again or ends the run.
#include <gtest/gtest.h>

#include <string>

#include "configure/host_prep.h"
#include "configure/stages.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::FakeWorld;

// In each row either value is set and problem is empty, or value is nothing and problem holds the
// full message.
struct AnswerCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  std::string answer;
  // Plays two parts: it is the result for a blank answer, and it lowers the smallest accepted
  // number when it is itself below 1024.
  unsigned long long current_hard;
  std::optional<unsigned long long> value;
  std::string problem;
};

class ParseNofileAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ParseNofileAnswer, ValueOrProblem) {
  const AnswerCase& c = GetParam();
  // A refusal comes back as text in the result, not as an exception, which lets the caller decide
  // whether to ask again.
  NofileChoice choice = parse_nofile_answer(c.answer, c.current_hard);
  EXPECT_EQ(choice.value, c.value);
  EXPECT_EQ(choice.problem, c.problem);
}

// The smallest accepted number is the lesser of 1024 and the current hard limit: with 20000 in
// force 1023 is refused and 1024 passes, while with 512 in force 600 passes and 100 is refused.
// The largest value is 2^64 - 1, and one more is reported as too large rather than wrapping to 0.
// A quoted answer is cut to 40 characters plus "...", and a control character is shown as "?", so
// that an answer cannot send escape sequences to the terminal.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNofileAnswer,
    ::testing::Values(
        AnswerCase{"EmptyKeepsCurrent", "", 20000, 20000, ""},
        AnswerCase{"BlanksKeepCurrent", " \t ", 20000, 20000, ""},
        AnswerCase{"Number", "1048576", 20000, 1048576, ""},
        AnswerCase{"NumberWithBlanks", "  524288\t", 20000, 524288, ""},
        AnswerCase{"PlusSign", "+70000", 20000, 70000, ""},
        AnswerCase{"LeadingZeros", "004096", 20000, 4096, ""},
        AnswerCase{"SmallButUsable", "1024", 20000, 1024, ""},
        AnswerCase{"Largest64Bit", "18446744073709551615", 20000, 18446744073709551615ULL, ""},
        AnswerCase{"Words", "lots", 20000, std::nullopt,
                   "Invalid nofile limit 'lots': enter a whole number of open files, e.g. 1048576"},
        AnswerCase{"Fraction", "1.5", 20000, std::nullopt,
                   "Invalid nofile limit '1.5': enter a whole number of open files, e.g. 1048576"},
        AnswerCase{"Exponent", "1e6", 20000, std::nullopt,
                   "Invalid nofile limit '1e6': enter a whole number of open files, e.g. 1048576"},
        AnswerCase{"TwoNumbers", "65536 65536", 20000, std::nullopt,
                   "Invalid nofile limit '65536 65536': enter a whole number of open files, e.g. 1048576"},
        AnswerCase{"SignAlone", "-", 20000, std::nullopt,
                   "Invalid nofile limit '-': enter a whole number of open files, e.g. 1048576"},
        AnswerCase{"ControlCharactersNotEchoed", "\x1b[2J", 20000, std::nullopt,
                   "Invalid nofile limit '?[2J': enter a whole number of open files, e.g. 1048576"},
        AnswerCase{"LongAnswerCutShort", std::string(50, 'x'), 20000, std::nullopt,
                   "Invalid nofile limit '" + std::string(40, 'x') +
                       "...': enter a whole number of open files, e.g. 1048576"},
        AnswerCase{"Negative", "-65536", 20000, std::nullopt,
                   "Invalid nofile limit '-65536': the limit cannot be negative"},
        AnswerCase{"Beyond64Bit", "18446744073709551616", 20000, std::nullopt,
                   "Invalid nofile limit '18446744073709551616': the number is too large"},
        AnswerCase{
            "Zero", "0", 20000, std::nullopt,
            "nofile limit 0 is too small: the tool and the programs it starts need at least 1024 open files"},
        AnswerCase{
            "BelowFloor", "1023", 20000, std::nullopt,
            "nofile limit 1023 is too small: the tool and the programs it starts need at least 1024 open "
            "files"},
        // A host that already runs with less than the floor keeps what it has.
        AnswerCase{"LowHostKeepsCurrent", "", 512, 512, ""},
        AnswerCase{"LowHostMayRaise", "600", 512, 600, ""},
        AnswerCase{
            "LowHostMayNotLower", "100", 512, std::nullopt,
            "nofile limit 100 is too small: the tool and the programs it starts need at least 512 open "
            "files"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text stops after the prompt without a line end, because the answer is typed on the same
// line. The 20000 is the hard limit the fake host reports, so both places here must follow it.
const std::string kHeader =
    "Current nofile hard limit: 20000\n"
    "Enter nofile limit (press Enter to use 20000, or type a value e.g. 524288, 1048576): ";

/// Runs the stage and returns the status it ended the run with, or -1.
int run_stage(FakeWorld& w) {
  // Set only when setup_ulimits comes back normally. It separates a stage that finished from one
  // that ended the run, whatever status run_command gives for a normal return.
  bool returned = false;
  const int status = run_command(w.console, [&] {
    setup_ulimits(w.ctx);
    returned = true;
  });
  return returned ? -1 : status;
}

// Off a terminal nobody can be asked again: the run ends before anything is
// applied, written or run.
struct RefusalCase {
  // Names the test, under the same rules as in AnswerCase.
  const char* name;
  std::optional<std::string> answer;  // nothing: input ends first
  // When set, the fake host refuses the new limit with this text; the answer itself is then a
  // valid one.
  std::optional<std::string> kernel_error;
  // The one line expected after the prompt, without its line end.
  std::string line;
};

class UnattendedRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UnattendedRefusal, EndsRunBeforeAnyChange) {
  FakeWorld w;
  // With no answer the input queue stays empty, which stands for standard input that has already
  // ended.
  if (GetParam().answer) w.console.input.push_back(*GetParam().answer);
  w.host.set_nofile_error = GetParam().kernel_error;
  EXPECT_EQ(run_stage(w), 1);
  // The extra line end closes the prompt's line, since no typed Enter does so off a terminal.
  EXPECT_EQ(w.console.output, kHeader + "\n" + GetParam().line + "\n");
  EXPECT_TRUE(w.runner.calls.empty());
  // This holds for KernelRefuses too: there the stage does try to set the limit, but the fake
  // lists no refused attempt.
  EXPECT_TRUE(w.host.nofile_sets.empty());
}

// The first four rows fail before the kernel is asked, on missing input or on the answer itself.
// The last one passes the parser, as 1048576 is above 1024, and fails only when the limit is
// applied.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnattendedRefusal,
    ::testing::Values(
        RefusalCase{
            "InputEnds", std::nullopt, std::nullopt,
            "❌ No nofile limit given: standard input ended before an answer was read (for an unattended "
            "run pipe the answer in, e.g. echo 1048576 | fennrow_cli configure ...)"},
        RefusalCase{"NotANumber", "many", std::nullopt,
                    "❌ Invalid nofile limit 'many': enter a whole number of open files, e.g. 1048576"},
        RefusalCase{"Negative", "-1", std::nullopt,
                    "❌ Invalid nofile limit '-1': the limit cannot be negative"},
        RefusalCase{
            "TooSmall", "16", std::nullopt,
            "❌ nofile limit 16 is too small: the tool and the programs it starts need at least 1024 open "
            "files"},
        RefusalCase{
            "KernelRefuses", "1048576", "setrlimit: Operation not permitted",
            "❌ The system refused nofile limit 1048576 (setrlimit: Operation not permitted): a limit above "
            "the current hard limit 20000 needs the privilege to raise it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalAnswer, AsksAgainUntilUsable) {
  FakeWorld w;
  // This flag turns a refused answer from the end of the run into another question.
  w.console.terminal = true;
  // The first three are refused for different reasons: not a number, negative, and below the floor
  // of 1024. The fourth ends the loop.
  w.console.input = {"lots", "-5", "100", "70000"};
  // Once the limit is accepted the stage goes on to read Docker's daemon settings, so that command
  // needs an answer here.
  w.runner.answer({"sudo", "cat", "/etc/docker/daemon.json"}, 0, "{}");
  EXPECT_EQ(run_stage(w), -1);
  const std::string prompt =
      "Enter nofile limit (press Enter to use 20000, or type a value e.g. 524288, 1048576): ";
  // The current limit is printed once and the prompt four times, once per answer. No blank line
  // comes before an error, because on a terminal the operator's own Enter has ended the line.
  EXPECT_EQ(
      w.console.output,
      "Current nofile hard limit: 20000\n" + prompt +
          "❌ Invalid nofile limit 'lots': enter a whole number of open files, e.g. 1048576\n" + prompt +
          "❌ Invalid nofile limit '-5': the limit cannot be negative\n" + prompt +
          "❌ nofile limit 100 is too small: the tool and the programs it starts need at least 1024 open "
          "files\n" +
          prompt + "ulimit nofile: 20000 -> 70000\n");
  // A single entry shows that the refused answers never reached the host.
  ASSERT_EQ(w.host.nofile_sets.size(), 1u);
  // Both numbers of the pair take the answer, not just one of them.
  EXPECT_EQ(w.host.nofile_sets[0], std::make_pair(70000ULL, 70000ULL));
}

TEST(TerminalAnswer, InputEndingOnTerminalEndsRun) {
  FakeWorld w;
  w.console.terminal = true;
  // One unusable answer and then nothing: the second prompt meets the end of the input.
  w.console.input = {"x"};
  EXPECT_EQ(run_stage(w), 1);
  // The part of kHeader from "Enter" on is the prompt alone, as the current limit is not repeated.
  // The line end after it appears even on a terminal, because input that ends brings no Enter.
  EXPECT_EQ(
      w.console.output,
      kHeader + "❌ Invalid nofile limit 'x': enter a whole number of open files, e.g. 1048576\n" +
          kHeader.substr(kHeader.find("Enter")) +
          "\n❌ No nofile limit given: standard input ended before an answer was read (for an unattended "
          "run pipe the answer in, e.g. echo 1048576 | fennrow_cli configure ...)\n");
  EXPECT_TRUE(w.runner.calls.empty());
}

}  // namespace
}  // namespace fennrow
