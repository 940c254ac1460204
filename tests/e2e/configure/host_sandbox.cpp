/*
 * Builds a temporary directory whose bin/ is the entire PATH, then runs one stage in a forked
 * child against it and hands back status and output. Test and scripts talk through files under
 * root(): set() and fail_on() leave settings that the scripts look up each time they run, and
 * record() appends to calls.log, which calls() reads back. Scripts, settings and env must be ready
 * before run(). The log is not reset between runs, so calls and failure counts add up over one
 * sandbox's life.
 */
#include "tests/e2e/configure/host_sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/command.h"
#include "platform/errors.h"
#include "tests/support/build_paths.h"
#include "tests/support/fakes.h"

namespace fennrow::testing {

namespace {

// Records the command line (one write, so the two programs of a pipeline
// cannot interleave), then fails when fail_on names this run of it.
const char* kPrologue = R"SH(#!/bin/bash
plain='^[A-Za-z0-9_./:=@+,%-]+$'
me=${0##*/}
for a in "$@"; do if [[ $a =~ $plain ]]; then me+=" $a"; else me+=" ${a@Q}"; fi; done
extra=
record() {
  printf '%s\n' "$me$extra" >> "$STANDIN_LOG"
  local n
  n=$(grep -cxF -- "$me" "$STANDIN_LOG")
  if [[ -f $STANDIN_DIR/fail_on ]] && grep -qxF -- "$n $me" "$STANDIN_DIR/fail_on"; then
    echo "${0##*/}: failed on demand" >&2
    exit 100
  fi
}
)SH";

// sudo reads its whole standard input first, so a pipeline's first program
// has finished (and recorded itself) before sudo records anything.
const char* kSudo = R"SH(
input=$(cat; printf x)
input=${input%x}
nl=$'\n'
if [[ -n $input ]]; then extra="$nl  stdin: ${input//$nl/\\n}"; fi
record
args=()
for a in "$@"; do
  case $a in
    /etc/*|/usr/share/keyrings/*|/var/lib/fennrow_cli/*) args+=("$STANDIN_DIR/sysroot$a") ;;
    *) args+=("$a") ;;
  esac
done
printf '%s' "$input" | "${args[@]}"
)SH";

// A container's limit is the daemon's default from the configuration it
// read at its last restart, or the daemon's own limit before that.
const char* kDocker = R"SH(
record
case $1 in
  --version) echo "Docker version 27.0.3, build stand-in" ;;
  info) if [[ -f $STANDIN_DIR/daemon_down ]]; then echo "Cannot connect to the Docker daemon" >&2; exit 1; fi
    echo "27.0.3" ;;
  ps) ;;
  run)
    echo "$(ulimit -Sn) $(ulimit -Hn)" >> "$STANDIN_DIR/limits.log"
    if [[ -f $STANDIN_DIR/probe_hang ]]; then echo $$ > "$STANDIN_DIR/probe.pid"; exec sleep 30; fi
    if [[ -f $STANDIN_DIR/daemon_down ]]; then echo "docker: Cannot connect to the Docker daemon" >&2; exit 125; fi
    applied=$STANDIN_DIR/daemon_applied.json
    if [[ -f $applied && $(<"$applied") =~ \"nofile\":\ \{[^}]*\"Hard\":\ ([0-9]+) ]]; then echo "${BASH_REMATCH[1]}"; else echo 1048576; fi
    ;;
esac
)SH";

// no_unit: Docker runs, but not as a systemd unit (a snap, say).
const char* kSystemctl = R"SH(
record
if [[ -f $STANDIN_DIR/daemon_down || -f $STANDIN_DIR/no_unit ]]; then echo "Failed to restart docker.service: Unit docker.service not found." >&2; exit 5; fi
f=$STANDIN_DIR/sysroot/etc/docker/daemon.json
if [[ -f $f ]]; then cat "$f" > "$STANDIN_DIR/daemon_applied.json"; fi
)SH";

// Serves the key file the test put in place (docker-key.asc).
const char* kCurl = R"SH(
record
cat "$STANDIN_DIR/docker-key.asc"
)SH";

// The real gpg, recorded; the private home a key is listed in is recorded
// as GPGHOME (its name is random).
const char* kGpg = R"SH(
me=${0##*/} prev=
for a in "$@"; do
  [[ $prev == --homedir ]] && a=GPGHOME
  if [[ $a =~ $plain ]]; then me+=" $a"; else me+=" ${a@Q}"; fi
  prev=$a
done
record
exec /usr/bin/gpg "$@"
)SH";

// Answers jammy unless a test wrote a codename file with set(); that file is passed on as it is,
// line end included.
const char* kLsbRelease = R"SH(
record
if [[ -f $STANDIN_DIR/codename ]]; then cat "$STANDIN_DIR/codename"; else echo jammy; fi
)SH";

}  // namespace

// Must make the same replacement as kSudo's stdin line, since tests compare the two. A backslash
// already in the text is not doubled.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

HostSandbox::HostSandbox() : dir_("fennrow-hostprep") {
  fs::create_directories(bin());
  fs::create_directories(root() / "home");
  fs::create_directories(sysroot() / "etc/apt/sources.list.d");
  fs::create_directories(sysroot() / "usr/share/keyrings");
  spit(root() / "calls.log", "");
  standin("sudo", kSudo);
  standin("docker", kDocker);
  standin("systemctl", kSystemctl);
  // A body of record alone logs the call and succeeds without doing anything else, unless a
  // fail_on rule matches.
  standin("apt-get", "record");
  standin("usermod", "record");
  standin("curl", kCurl);
  standin("gpg", kGpg);
  standin("lsb_release", kLsbRelease);
  standin("dpkg", "record\necho arm64");
  standin("echo", "record\nbuiltin echo \"$@\"");
  // With bin() alone on PATH, each real tool the scripts or sudo's commands need has to be linked
  // here. test is not among them because the sudo script's bash runs it as a builtin.
  for (const char* name :
       {"cat", "mkdir", "tee", "grep", "sleep", "install", "mktemp", "chmod", "chown", "sync", "mv", "rm"}) {
    for (const char* dir : {"/usr/bin", "/bin"}) {
      fs::path src = fs::path(dir) / name;
      if (::access(src.c_str(), X_OK) == 0) {
        fs::create_symlink(src, bin() / name);
        // Where both directories hold the tool, a second create_symlink would throw because the
        // link exists.
        break;
      }
    }
  }
  env["USER"] = "tester";
  env["FENNROW_DOCKER_REPO_URL"] = "https://127.0.0.1:9/linux/ubuntu";
  // A key of the tests' own stands in for Docker's.
  fs::copy_file(tests_dir() / "fixtures/docker_key/stand-in-docker-key.asc", root() / "docker-key.asc");
  env["FENNROW_DOCKER_KEY_FINGERPRINT"] = kStandInDockerKeyFingerprint;
}

// The body has to call record itself. That leaves kSudo room to set extra, and kGpg to rewrite me,
// before the line is logged.
void HostSandbox::standin(const std::string& name, const std::string& body) const {
  fs::path p = bin() / name;
  spit(p, std::string(kPrologue) + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::string> HostSandbox::calls() const {
  std::vector<std::string> out;
  std::istringstream in(slurp(root() / "calls.log"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Rules add up over several calls. After fail_on("docker info", 2) the file holds "2 docker info";
// the second such run logs itself first, counts 2 equal lines and exits 100. The command line must
// be spelled as calls() shows it, quotes included.
void HostSandbox::fail_on(const std::string& command_line, int occurrence) {
  std::string rules = fs::exists(root() / "fail_on") ? slurp(root() / "fail_on") : "";
  spit(root() / "fail_on", rules + std::to_string(occurrence) + " " + command_line + "\n");
}

void HostSandbox::set(const std::string& name, const std::string& content) const {
  spit(root() / name, content);
}

// For a linked tool this removes the link, not the tool; a name that is not there is ignored.
void HostSandbox::remove_program(const std::string& name) const { fs::remove(bin() / name); }

// The stage works on the child's copy of memory, so variables it captures keep their old values in
// the test. Results come back only through the status, the output and files.
StageRun HostSandbox::run(const std::function<void(Context&)>& stage,
                          const std::optional<std::string>& input) const {
  // Files rather than pipes, because the parent reads the output only after the child has ended
  // and a full pipe would block the child.
  const fs::path out_path = root() / "stage.out";
  const fs::path err_path = root() / "stage.err";
  // The answer is in the pipe before the child starts: nothing can block or
  // meet a closed reader, and the child sees end of input after it.
  int in[2];
  if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
  if (input && ::write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
    throw std::runtime_error("cannot fill the input pipe");
  // The entries set below win over the same names in env.
  std::map<std::string, std::string> vars = env;
  vars["PATH"] = bin().string();
  vars["HOME"] = (root() / "home").string();
  vars["LANG"] = "C.UTF-8";
  vars["STANDIN_LOG"] = (root() / "calls.log").string();
  vars["STANDIN_DIR"] = root().string();
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) vars[keep] = v;

  // The child inherits a copy of unflushed stdio buffers; flushing it there would put the test
  // program's own output into stage.out.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::close(in[0]);
    ::close(in[1]);
    int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::clearenv();
    // An empty value leaves the variable unset, so env["USER"] = "" takes USER away.
    for (const auto& [k, v] : vars)
      if (!v.empty()) ::setenv(k.c_str(), v.c_str(), 1);
    int status = 0;
    // No exception may leave this block: it would unwind into the child's copy of the test runner,
    // which would then carry on with the tests.
    try {
      RealProcessRunner runner;
      StdConsole console;
      RealEnvironment real_env;
      RealClock real_clock;
      FakeClock no_wait;
      Clock& clock = instant_sleeps ? static_cast<Clock&>(no_wait) : real_clock;
      RealSystemFiles sysfiles;
      RealHostOs host;
      FakeHttp http;
      FakeNetwork net;
      Context ctx{runner, console, http, real_env, clock, sysfiles, host, net};
      status = run_command(console, [&] { stage(ctx); });
    } catch (const std::exception& x) {
      ::dprintf(STDERR_FILENO, "Error: %s\n", x.what());
      status = 1;
    } catch (...) {
      status = 98;
    }
    ::_exit(status);
  }
  ::close(in[0]);
  ::close(in[1]);
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // waitpid gives 0 while the child runs, so this polls every 10 ms. After 120 s the child is
  // killed and then waited for, which leaves no zombie and makes the status below -1.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StageRun r;
  // A child ended by a signal has no exit code; -1 cannot be mistaken for one.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

}  // namespace fennrow::testing
