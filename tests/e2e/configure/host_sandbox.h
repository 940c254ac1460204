#pragma once

// A throw-away host for the host preparation stages: stand-ins for sudo,
// docker, systemctl, apt-get, curl, lsb_release, dpkg, usermod and echo, and
// the real gpg, recorded, first (and alone) on PATH; curl serves
// root()/docker-key.asc. The sudo stand-in runs its command with /etc/...
// and /usr/share/keyrings/... mapped under sysroot/, so the real host is
// never touched. Stages run in a forked child with the real process runner,
// console and host, and their standard input, output and error redirected.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "tests/support/e2e.h"

namespace fennrow::testing {

struct StageRun {
  int status = -1;  // 0 when the stage returned, else the reported status; 1 for an Error
  std::string out;  // the child's standard output
  std::string err;  // the child's standard error ("Error: ..." for an Error)
};

class HostSandbox {
 public:
  HostSandbox();
  fs::path root() const { return dir_.path(); }
  fs::path bin() const { return root() / "bin"; }
  /// Where sudo's /etc and /usr/share/keyrings point.
  fs::path sysroot() const { return root() / "sysroot"; }
  fs::path etc_file(const std::string& path) const { return sysroot() / path.substr(1); }

  /// Every recorded command line ("name arg..."; arguments that are not
  /// plain words single-quoted), and "  stdin: ..." (line ends as \n) after
  /// a sudo that was given standard input.
  std::vector<std::string> calls() const;
  /// The `occurrence`-th run of the recorded command line exits 100.
  void fail_on(const std::string& command_line, int occurrence = 1);
  /// Writes a file under root/ (the stand-ins read their settings there).
  void set(const std::string& name, const std::string& content) const;
  void remove_program(const std::string& name) const;

  /// Environment of the child beyond PATH, HOME and the stand-ins' own.
  std::map<std::string, std::string> env;
  /// The stage's fixed waits return at once (the clock of the run is a fake).
  bool instant_sleeps = false;

  /// Runs `stage` in a child process with `input` on a pipe as standard
  /// input (closed at once when nothing is given).
  StageRun run(const std::function<void(Context&)>& stage,
               const std::optional<std::string>& input = std::nullopt) const;

 private:
  void standin(const std::string& name, const std::string& body) const;
  TempDir dir_;
};

/// The fingerprint of tests/fixtures/docker_key/stand-in-docker-key.asc,
/// which the curl stand-in serves as Docker's key; other-key.asc beside it
/// is another key.
inline constexpr const char* kStandInDockerKeyFingerprint = "95FEA00C4868082ECE69DD3A9D52C74588126F2E";

/// Text with line ends written as \n, as calls() shows standard input.
std::string one_line(const std::string& text);

}  // namespace fennrow::testing
