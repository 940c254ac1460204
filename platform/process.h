#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fennrow {

enum class Input { Inherit, Text, Closed };
enum class Output { Terminal, Capture, Discard };

/// What sets a run apart when a supervisor keeps its program running
/// (RunSpec::supervised).
struct Supervised {
  /// After an interrupt, how long the program's process group has between
  /// SIGTERM and SIGKILL.
  std::chrono::milliseconds grace{std::chrono::seconds(10)};
};

/// One external program run: an argument list (never a shell string), looked
/// up on PATH at run time. Every member has a default (stdin inherited, output
/// captured), so a run names only what differs:
/// `RunSpec{.argv = {"docker", "info"}, .timeout = 10s}`.
struct RunSpec {
  std::vector<std::string> argv{};
  Input input = Input::Inherit;
  std::string input_text{};  // written to the child's stdin when input == Text
  Output out = Output::Capture;
  Output err = Output::Capture;
  std::optional<std::string> cwd{};                    // working directory; the tool's own when unset
  std::optional<std::chrono::milliseconds> timeout{};  // child killed when passed
  /// When non-empty, the child's whole environment ("NAME=value" entries);
  /// otherwise it inherits ours.
  std::vector<std::string> env{};
  /// Set for a program a supervisor keeps running: it gets a process group
  /// of its own even at a terminal (Ctrl-C there reaches it only through
  /// us) and SIGINT, SIGTERM and SIGHUP at their default actions; an
  /// interrupt ends its group (SIGTERM, SIGKILL after the grace time) and
  /// run() returns how it ended instead of throwing, so that the
  /// supervisor decides what comes next.
  std::optional<Supervised> supervised{};
};

struct RunResult {
  bool started = false;
  std::string start_error{};  // OS error text naming the program when !started
  int start_errno = 0;        // the OS error number when !started (ENOENT: no such program)
  int exit_status = -1;       // valid when exited normally
  int signal = 0;             // terminating signal, 0 when exited normally
  bool timed_out = false;
  std::string out{};  // captured stdout
  std::string err{};  // captured stderr

  bool ok() const { return started && !timed_out && signal == 0 && exit_status == 0; }
};

/// The argument list as one line of text, for messages.
std::string join_argv(const std::vector<std::string>& argv);

/// The start failure of `program` with the OS error `err`:
/// "[Errno 2] No such file or directory: 'program'".
std::string start_error_text(const std::string& program, int err);

/// "Command '{argv}' returned non-zero exit status {status}."
std::string exit_status_text(const std::vector<std::string>& argv, int status);

/// The one-line description of a failed run: the OS error for a program that
/// could not start, the command and its limit for a time-out, the command
/// and its exit status (or signal) otherwise.
std::string run_failure_text(const RunSpec& spec, const RunResult& result);

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  /// Runs one program to completion (or until its time limit).
  virtual RunResult run(const RunSpec& spec) = 0;
  /// Runs `first | second`: first's stdout feeds second's stdin. The result is
  /// second's; first's status is not looked at. A start failure of either is
  /// reported as a start failure. first.out and second.input are ignored.
  virtual RunResult run_pipeline(const RunSpec& first, const RunSpec& second) = 0;
};

/// posix_spawnp-based runner; each child in its own process group so a time
/// limit kills the whole group (without a terminal; at one, a child that may
/// ask on it stays in ours). The one place this program starts programs.
/// An interrupt (platform/interrupt.h) noted before or during a run ends the
/// child's group, SIGTERM then SIGKILL, and throws interrupted_report; see
/// RunSpec::supervised for the exception.
class RealProcessRunner : public ProcessRunner {
 public:
  RunResult run(const RunSpec& spec) override;
  RunResult run_pipeline(const RunSpec& first, const RunSpec& second) override;
};

}  // namespace fennrow
