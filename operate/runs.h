#pragma once

// The runs of outside programs that `check` and `status` make to look at
// the machine: bounded, in the worker directory, reading nothing from our
// standard input; and the one line that tells why one failed.

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "worker/paths.h"

namespace fennrow {

/// A run of `argv` in the worker directory that reads nothing from our
/// standard input and is ended after `limit`.
RunSpec bounded_run(const WorkerPaths& paths, std::vector<std::string> argv, std::chrono::milliseconds limit);

/// How much of what a failed program said on standard error follows the
/// run-failure text.
enum class Complaint {
  /// The first line that is not blank, trimmed; nothing after a time-out
  /// (the findings of `check`).
  FirstLine,
  /// The text from its first non-blank character up to its first line end
  /// (blanks and a carriage return at that end kept when more lines
  /// follow), after a time-out too (the container listing of `status`).
  UpToLineEnd,
};

/// Why a run failed, in one line: the run-failure text (the start error, the
/// time-out, the signal or the exit status), then ": " and the program's
/// complaint as `complaint` takes it, when it started and said anything.
std::string failed_run_text(const RunSpec& spec, const RunResult& r, Complaint complaint);

}  // namespace fennrow
