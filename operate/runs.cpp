/*
 * Builds the bounded run and words its failure, starting from run_failure_text and appending the
 * program's own complaint.
 */
#include "operate/runs.h"

#include <string_view>

#include "platform/text.h"

namespace fennrow {

RunSpec bounded_run(const WorkerPaths& paths, std::vector<std::string> argv,
                    std::chrono::milliseconds limit) {
  return {.argv = std::move(argv), .input = Input::Closed, .cwd = paths.work_dir.string(), .timeout = limit};
}

std::string failed_run_text(const RunSpec& spec, const RunResult& r, Complaint complaint) {
  std::string text = run_failure_text(spec, r);
  // A program that never started has no standard error to quote.
  if (!r.started) return text;
  std::string said;
  switch (complaint) {
    case Complaint::FirstLine:
      if (!r.timed_out) said = first_line(r.err);
      break;
    case Complaint::UpToLineEnd: {
      // Trimming first skips leading empty lines: "\n\nno daemon\r\nhint" gives "no daemon\r".
      // Without a line end, find returns npos and substr keeps the whole text.
      const std::string_view err = trim(r.err, kBlanksAndLineEnds);
      said = err.substr(0, err.find('\n'));
      break;
    }
  }
  if (!said.empty()) text += ": " + said;
  return text;
}

}  // namespace fennrow
