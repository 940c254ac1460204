/*
 * Checks the text that describes a failed command, built from the run's specification and its
 * result. Each row is rendered in both styles from one shared specification, so differences come
 * from the result and the style alone. No command is executed; the results are written out by
 * hand.
 */
#include "operate/runs.h"

#include <gtest/gtest.h>

namespace fennrow {
namespace {

// The two ways a failed run's complaint is told differ only in edge cases;
// each row pins both, so neither caller's text drifts.
TEST(FailedRunText, ComplaintByStyle) {
  struct Case {
    const char* what;
    RunResult result;
    // Takes the first line that is not blank and trims both ends: "boom  \nmore\n" gives "boom".
    std::string first_line;      // Complaint::FirstLine (check)
    // Skips leading blanks too, but keeps what stands before the line end, so the same input gives
    // "boom  " and a carriage return survives.
    std::string up_to_line_end;  // Complaint::UpToLineEnd (status's container listing)
  };
  const std::string exit1 = "Command 'docker compose ps' returned non-zero exit status 1.";
  // After a timeout only UpToLineEnd adds what the command had said.
  const std::string timed_out = "Command 'docker compose ps' timed out after 8 seconds";
  const Case cases[] = {
      {"did not start: only the start error",
       {.started = false, .start_error = "docker: No such file or directory", .err = "ignored\n"},
       "docker: No such file or directory",
       "docker: No such file or directory"},
      {"said nothing", {.started = true, .exit_status = 1}, exit1, exit1},
      {"said only blank lines", {.started = true, .exit_status = 1, .err = " \t\n\r\n  \n"}, exit1, exit1},
      {"one line with blanks around it",
       {.started = true, .exit_status = 1, .err = "  no such service  \n"},
       exit1 + ": no such service",
       exit1 + ": no such service"},
      {"blank lines before the first",
       {.started = true, .exit_status = 1, .err = "\n \n  boom\nmore\n"},
       exit1 + ": boom",
       exit1 + ": boom"},
      {"blanks at the first line's end, more lines after",
       {.started = true, .exit_status = 1, .err = "boom  \nmore\n"},
       exit1 + ": boom",
       exit1 + ": boom  "},
      {"carriage return at the first line's end",
       {.started = true, .exit_status = 1, .err = "boom\r\nmore\r\n"},
       exit1 + ": boom",
       exit1 + ": boom\r"},
      {"timed out after saying something",
       {.started = true, .timed_out = true, .err = "waiting for the daemon\n"},
       timed_out,
       timed_out + ": waiting for the daemon"},
      {"killed by a signal",
       {.started = true, .signal = 9, .err = "killed\n"},
       "Command 'docker compose ps' died with signal 9: killed",
       "Command 'docker compose ps' died with signal 9: killed"},
  };
  const WorkerPaths paths{"/home/w/fennrow", "/home/w/fennrow/.env", "/opt/fennrow"};
  // The command and the limit of 8 seconds supply the wording in exit1 and timed_out, so they must
  // change together.
  const RunSpec spec = bounded_run(paths, {"docker", "compose", "ps"}, std::chrono::seconds(8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failed_run_text(spec, c.result, Complaint::FirstLine), c.first_line);
    EXPECT_EQ(failed_run_text(spec, c.result, Complaint::UpToLineEnd), c.up_to_line_end);
  }
}

}  // namespace
}  // namespace fennrow
