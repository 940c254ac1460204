#pragma once

// End-to-end harness: runs the built fennrow_cli in a throw-away worker
// directory with a private HOME and stand-in programs first on PATH.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"

namespace fennrow::testing {

namespace fs = std::filesystem;

/// A temporary directory removed (with everything in it) on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "fennrow-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

/// root/ with work/ (the worker directory), home/, bin/ (stand-ins, first on
/// PATH) and calls.log, where every stand-in records "name arg..." (args
/// quoted with bash's printf %q) one line per run.
class Sandbox {
 public:
  Sandbox();
  /// Ends, with SIGKILL, every process still working in the sandbox or
  /// carrying its paths in its environment (a supervisor or manager that a
  /// tmux session started, say), before the directory goes.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  fs::path root() const { return dir_.path(); }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path log() const { return dir_.path() / "calls.log"; }

  /// Writes an executable bash stand-in `name` into bin/: it first appends
  /// its name and arguments to calls.log, then runs `body`. In the body,
  /// $STANDIN_DIR is root/ and $STANDIN_LOG is calls.log.
  void standin(const std::string& name, const std::string& body = "exit 0");
  /// Makes a real host program reachable from bin/ (PATH holds only bin/).
  void link_host_program(const std::string& name);
  /// The lines of calls.log.
  std::vector<std::string> calls() const;

  /// Extra environment for runs; service addresses default to a closed
  /// loopback port so no run can reach outside the machine.
  std::map<std::string, std::string> env;

  /// The program that run() and run_in() start: the built fennrow_cli, or a
  /// copy of it placed beside another resource tree.
  fs::path binary = built_binary();

  /// Runs the built binary in work/ with the given arguments; stdin gets
  /// `input` or is closed when nothing is given.
  CliRun run(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
             int timeout_seconds = 120) const;
  /// Like run(), with `dir` as the current (worker) directory instead of work/.
  CliRun run_in(const fs::path& dir, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt, int timeout_seconds = 120) const;

  /// The whole environment of a run ("NAME=value" entries).
  std::vector<std::string> run_environment() const;

 private:
  TempDir dir_;
};

/// A run of the built binary in work/ that goes on while the test acts on
/// it: in a session of its own (no controlling terminal, as under a service
/// manager or Ansible), standard output and error going to files named after
/// `name` under the sandbox root, standard input from `input` (or empty), or
/// from the descriptor `stdin_fd` when one is given.
class BackgroundRun {
 public:
  BackgroundRun(const Sandbox& sandbox, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt,
                const std::string& name = "background", int stdin_fd = -1);
  /// Kills (SIGKILL) and reaps a run still going.
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  /// Standard output so far.
  std::string out() const;
  /// Waits up to `limit` for the run to end; status -1 when it did not (it
  /// is killed then).
  CliRun wait(std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  fs::path out_path_, err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

/// Asks `done` every 20 ms until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// Reads a whole file (test helper).
std::string slurp(const fs::path& p);
/// Writes a file (test helper).
void spit(const fs::path& p, const std::string& content);
/// Permission bits of a path.
unsigned mode_of(const fs::path& p);

}  // namespace fennrow::testing
