#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fennrow {

/// The project's one error type. Services and stages throw it; only the
/// command level (cli/) turns it into output and an exit status.
///
/// Two kinds:
///  - a failure: what() is a one-line description. A stage that knows how to
///    report it catches it and throws a report in its place; one that nobody
///    reports reaches main, which prints "Error: {what}" on standard error and
///    ends the process with status 1.
///  - a report (Error::report): the lines the command prints on standard
///    output for it, in order, and the exit status the process ends with.
///
/// A failure also carries its kind(), set where it is thrown, so that a
/// caller that reports kinds differently reads it rather than guessing it
/// from the text or from errno; and sys_errno(), the errno of a failed system
/// call (0 when none), so a caller can tell, say, a missing file from a
/// refused one.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    Failure,   // anything else
    System,    // a system call failed (sys_errno() says why, when it is known)
    Refusal,   // input refused as unsafe or unsupported
    Corrupt,   // input that breaks its own format
    Transfer,  // a network transfer failed
  };

  /// A failure described by one line: a System one when it carries the
  /// errno of the failed system call.
  explicit Error(const std::string& what, int sys_errno = 0)
      : Error(sys_errno != 0 ? Kind::System : Kind::Failure, what, sys_errno) {}
  /// A failure of a stated kind.
  Error(Kind kind, const std::string& what, int sys_errno = 0)
      : std::runtime_error(what), kind_(kind), errno_(sys_errno) {}

  /// Ends the command with `status` after printing `lines` on standard
  /// output. what() is the last line (or "exit status N" when there is none).
  static Error report(int status, std::vector<std::string> lines) {
    std::string what = lines.empty() ? "exit status " + std::to_string(status) : lines.back();
    Error e(what);
    e.reported_ = true;
    e.status_ = status;
    e.lines_ = std::move(lines);
    return e;
  }

  /// Whether the command prints lines() (a report) or what() on standard
  /// error (a failure nobody reported).
  bool reported() const noexcept { return reported_; }
  /// The exit status: the report's, 1 for a failure.
  int status() const noexcept { return status_; }
  /// The lines the command prints on standard output; empty for a failure.
  const std::vector<std::string>& lines() const noexcept { return lines_; }
  /// What kind of failure it is; Failure for a report.
  Kind kind() const noexcept { return kind_; }
  /// errno of the failed system call, 0 when there is none.
  int sys_errno() const noexcept { return errno_; }

 private:
  Kind kind_ = Kind::Failure;
  int errno_ = 0;
  bool reported_ = false;
  int status_ = 1;
  std::vector<std::string> lines_;
};

}  // namespace fennrow
