#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fennrow {

enum class Input { Inherit, Text, Closed };
enum class Output { Terminal, Capture, Discard };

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
/// limit kills the whole group.
class RealProcessRunner : public ProcessRunner {
 public:
  RunResult run(const RunSpec& spec) override;
  RunResult run_pipeline(const RunSpec& first, const RunSpec& second) override;
};

}  // namespace fennrow
