#include "tests/support/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"

namespace fennrow::testing {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs a writable string, and path_ is set only
  // afterwards.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first (tests create unreadable directories).
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is widened before the iterator advances, which is when it enters the directory.
    // Links are skipped because chmod follows them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

Sandbox::Sandbox() {
  fs::create_directories(work());
  fs::create_directories(home());
  fs::create_directories(bin());
  spit(log(), "");
  // Closed loopback port: a run that forgets to point a service at a test
  // server fails fast instead of reaching out.
  for (const char* name :
       {"FENNROW_IP_ECHO_URL", "FENNROW_BACKEND_URL", "FENNROW_CONTENT_URL", "FENNROW_DOCKER_REPO_URL"})
    env[name] = "https://127.0.0.1:9";
  env["FENNROW_NTP_SERVER"] = "127.0.0.1";
}

// dir_ is destroyed after this body, so the tree still exists while its processes are ended.
Sandbox::~Sandbox() {
  // A sanitized tool left to end on its own after its directory is gone
  // has been seen spinning in the leak checker at exit, a whole core, for
  // the rest of the run.
  const std::string root_text = root().string();
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    // For a process that has ended or may not be inspected, both reads come back empty and match
    // nothing.
    std::string cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    std::string environ_text((std::istreambuf_iterator<char>(environ_file)),
                             std::istreambuf_iterator<char>());
    if (cwd.starts_with(root_text + "/") || cwd == root_text ||
        environ_text.find(root_text + "/") != std::string::npos)
      ::kill(std::stoi(pid), SIGKILL);
  }
}

void Sandbox::standin(const std::string& name, const std::string& body) {
  fs::path p = bin() / name;
  std::string script =
      "#!/bin/bash\n"
      "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' %q' \"$a\"; done; printf '\\n'; } >> "
      "\"$STANDIN_LOG\"\n" +
      body + "\n";
  std::error_code ec;
  // An earlier link_host_program() may have left a symlink here, and writing through it would
  // reach the host's own program.
  fs::remove(p, ec);
  spit(p, script);
  ::chmod(p.c_str(), 0755);
}

void Sandbox::link_host_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    fs::path src = fs::path(dir) / name;
    if (::access(src.c_str(), X_OK) == 0) {
      std::error_code ec;
      fs::remove(bin() / name, ec);
      fs::create_symlink(src, bin() / name);
      return;
    }
  }
  throw std::runtime_error("host program not found: " + name);
}

std::vector<std::string> Sandbox::calls() const {
  std::vector<std::string> out;
  std::istringstream in(slurp(log()));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

CliRun Sandbox::run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                    int timeout_seconds) const {
  return run_in(work(), args, input, timeout_seconds);
}

CliRun Sandbox::run_in(const fs::path& dir, const std::vector<std::string>& args,
                       const std::optional<std::string>& input, int timeout_seconds) const {
  RunSpec spec{.argv = {binary.string()},
               .input = input ? Input::Text : Input::Closed,
               .input_text = input.value_or(""),
               .cwd = dir.string(),
               .timeout = std::chrono::seconds(timeout_seconds),
               .env = run_environment()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // bash is needed by the stand-ins themselves.
  RealProcessRunner runner;
  RunResult r = runner.run(spec);
  CliRun out;
  // A failed start, a timeout and death by signal all become -1; 0 or above is the program's own
  // exit status.
  out.status = r.started && !r.timed_out && r.signal == 0 ? r.exit_status : -1;
  out.out = r.out;
  out.err = r.err;
  if (r.timed_out) out.err += "\n[test harness: timed out]";
  return out;
}

// Later steps override earlier ones: fixed values, then the test process's sanitizer options, then
// env. Nothing else is inherited.
std::vector<std::string> Sandbox::run_environment() const {
  std::map<std::string, std::string> vars = {
      {"PATH", bin().string()}, {"HOME", home().string()},       {"USER", "tester"},
      {"LANG", "C.UTF-8"},      {"STANDIN_LOG", log().string()}, {"STANDIN_DIR", root().string()},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) vars["ASAN_OPTIONS"] = asan;
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) vars["UBSAN_OPTIONS"] = ubsan;
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

BackgroundRun::BackgroundRun(const Sandbox& sandbox, const std::vector<std::string>& args,
                             const std::optional<std::string>& input, const std::string& name, int stdin_fd)
    : out_path_(sandbox.root() / (name + ".out")), err_path_(sandbox.root() / (name + ".err")) {
  const fs::path in_path = sandbox.root() / (name + ".in");
  spit(in_path, input.value_or(""));
  std::vector<std::string> argv = {sandbox.binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = sandbox.run_environment();
  // These arrays point into the strings of argv and envs, so both vectors must be complete by now
  // and stay unchanged until execve.
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = sandbox.work().string();
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setsid();
    int in = stdin_fd >= 0 ? stdin_fd : ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The parent learns of a failed setup only through wait(): 97 for a file or directory that
    // could not be opened or entered, 96 when execve returned.
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(97);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(96);
  }
}

BackgroundRun::~BackgroundRun() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

void BackgroundRun::signal(int sig) const { ::kill(pid_, sig); }

std::string BackgroundRun::out() const { return slurp(out_path_); }

CliRun BackgroundRun::wait(std::chrono::milliseconds limit) {
  CliRun r;
  int st = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, and its pid once it has ended and been
  // reaped.
  const bool ended = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  reaped_ = true;
  // A run ended by a signal also gives -1; the note added to err marks one killed at the limit.
  r.status = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out_path_);
  r.err = slurp(err_path_);
  if (!ended) r.err += "\n[test harness: still running, killed]";
  return r;
}

// The condition is asked before the deadline is checked, so even a zero limit gives it one try.
// With 50 ms and a quick condition, the tries fall near 0, 20, 40 and 60 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A file that cannot be opened reads as an empty string, so out() works before the child has
// created its file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// lstat reports a symlink itself, not its target. The mask drops the file type, so 0100644 gives
// 0644. A missing path gives 0, just like a file with no permissions.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace fennrow::testing
