#pragma once

// A long-lived child kept running by a supervisor: the seam through which
// `fennrow_cli supervise` starts the K3s manager, waits for its end, waits
// between runs and hears the signals that end the supervision.

#include <chrono>
#include <string>

#include "platform/process.h"

namespace fennrow {

/// How one run of the supervised program ended.
struct ChildEnd {
  bool started = false;
  std::string start_error{};  // OS error text naming the program when !started
  int exit_status = -1;       // valid when it exited
  int signal = 0;             // the signal that ended it, 0 when it exited
};

class Supervision {
 public:
  virtual ~Supervision() = default;
  /// Starts the program (spec.argv, spec.cwd; spec.input Closed gives it
  /// /dev/null, otherwise it shares our standard input; its output is ours)
  /// in a process group of its own and waits for its end. A stop signal that
  /// arrives meanwhile is passed on to that group as SIGTERM, then SIGKILL
  /// when it is still there after the grace time.
  virtual ChildEnd run(const RunSpec& spec) = 0;
  /// Waits `delay`; returns early when a stop signal arrives.
  virtual void wait(std::chrono::milliseconds delay) = 0;
  /// The stop signal received so far (SIGTERM, SIGHUP or SIGINT), or 0.
  virtual int stop_signal() = 0;
  /// Monotonic time.
  virtual std::chrono::steady_clock::time_point now() = 0;
};

/// The real seam. Construction installs handlers for SIGTERM, SIGHUP and
/// SIGINT (one object per process); destruction puts the old ones back.
class RealSupervision : public Supervision {
 public:
  explicit RealSupervision(std::chrono::milliseconds grace = std::chrono::seconds(10));
  ~RealSupervision() override;
  RealSupervision(const RealSupervision&) = delete;
  RealSupervision& operator=(const RealSupervision&) = delete;

  ChildEnd run(const RunSpec& spec) override;
  void wait(std::chrono::milliseconds delay) override;
  int stop_signal() override;
  std::chrono::steady_clock::time_point now() override;

 private:
  std::chrono::milliseconds grace_;
};

/// The signal's short name ("KILL", "TERM"), or its number as text.
std::string signal_name(int signal);

}  // namespace fennrow
