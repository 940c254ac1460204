#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fennrow {

/// The project's one failure type. Services and stages throw it; only the
/// command level (cli/) turns it into output and an exit status.
///
/// what() is a one-line description. A stage that knows how to report a
/// failure catches it and throws an ExitRequest in its place; one that nobody
/// reports reaches main, which prints "Error: {what}" on standard error and
/// ends the process with status 1.
///
/// A failure carries its kind(), set where it is thrown, so that a caller
/// that reports kinds differently reads it rather than guessing it from the
/// text or from errno; and sys_errno(), the errno of a failed system call (0
/// when none), so a caller can tell, say, a missing file from a refused one.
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

  /// What kind of failure it is.
  Kind kind() const noexcept { return kind_; }
  /// errno of the failed system call, 0 when there is none.
  int sys_errno() const noexcept { return errno_; }

 private:
  Kind kind_ = Kind::Failure;
  int errno_ = 0;
};

/// Not a failure but the end of the command: print `lines` on standard
/// output, in order, and end the process with `status`. A stage throws it
/// (by value, made by exit_with()) when the run can go no further, and an
/// interrupt travels as one (platform/interrupt.h). It is deliberately no
/// std::exception: a handler of Error or std::exception on the way cannot
/// swallow it, so it reaches the command level (run_command in cli/), the
/// only place that catches it. A `catch (...)` sees it too, and must
/// rethrow it.
struct ExitRequest {
  int status = 1;
  std::vector<std::string> lines;
};

/// The request that ends the command with `status` after printing `lines`.
[[nodiscard]] inline ExitRequest exit_with(int status, std::vector<std::string> lines) {
  return ExitRequest{status, std::move(lines)};
}

}  // namespace fennrow
