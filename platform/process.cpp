#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/interrupt.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace fennrow {

namespace {

using Clock = std::chrono::steady_clock;

/// After an interrupt, how long a child's process group has to end on
/// SIGTERM before what is left of it is killed.
constexpr std::chrono::milliseconds kInterruptGrace{2000};

/// An argument as a shell would need it: plain words as they are.
std::string quote_arg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\n'\"\\$`") == std::string::npos) return a;
  return posix_shell_quote(a);
}

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    throw Error(std::string("pipe: ") + std::strerror(err), err);
  }
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

/// True when the process has a controlling terminal: a child that may ask on
/// it (sudo's password prompt) must then stay in our foreground process group,
/// or SIGTTIN would stop it.
bool has_terminal() {
  int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

/// A started child: its process and pidfd, whether it leads a process group
/// of its own, and whether it has been reaped.
struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool own_group = false;
  bool exited = false;
  int wait_status = 0;
};

struct SpawnPlan {
  int stdin_fd = -1;   // -1: inherit
  int stdout_fd = -1;  // -1: inherit
  int stderr_fd = -1;
  bool close_stdin = false;
};

/// posix_spawn's file actions and attributes, destroyed with the object.
class SpawnSetup {
 public:
  SpawnSetup() {
    fa_ok_ = ::posix_spawn_file_actions_init(&fa) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (fa_ok_) ::posix_spawn_file_actions_destroy(&fa);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  /// Keeps the first error number of the calls made on the setup.
  void check(int rc) {
    if (error_ == 0) error_ = rc;
  }
  /// 0 when every call succeeded, else the first error number.
  int error() const { return !fa_ok_ || !attr_ok_ ? ENOMEM : error_; }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;

 private:
  bool fa_ok_ = false;
  bool attr_ok_ = false;
  int error_ = 0;
};

/// Starts argv with the given descriptors; returns errno on failure.
int spawn(const RunSpec& spec, const SpawnPlan& plan, bool own_group, Child& child) {
  SpawnSetup s;
  if (s.error() != 0) return s.error();
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    s.check(::posix_spawnattr_setpgroup(&s.attr, 0));
  }
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  // A supervised program ends on the stop signals even where we were
  // started with them ignored.
  if (spec.supervised)
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&def, sig);
  s.check(::posix_spawnattr_setsigmask(&s.attr, &none));
  s.check(::posix_spawnattr_setsigdefault(&s.attr, &def));
  s.check(::posix_spawnattr_setflags(&s.attr, flags));
  if (plan.stdin_fd >= 0) s.check(::posix_spawn_file_actions_adddup2(&s.fa, plan.stdin_fd, STDIN_FILENO));
  if (plan.close_stdin)
    s.check(::posix_spawn_file_actions_addopen(&s.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (plan.stdout_fd >= 0) s.check(::posix_spawn_file_actions_adddup2(&s.fa, plan.stdout_fd, STDOUT_FILENO));
  if (plan.stderr_fd >= 0) s.check(::posix_spawn_file_actions_adddup2(&s.fa, plan.stderr_fd, STDERR_FILENO));
  if (spec.cwd) s.check(::posix_spawn_file_actions_addchdir_np(&s.fa, spec.cwd->c_str()));
  if (s.error() != 0) return s.error();

  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  char** child_env = environ;
  if (!spec.env.empty()) {
    for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    child_env = envp.data();
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.argv[0].c_str(), &s.fa, &s.attr, args.data(), child_env);
  if (rc != 0) return rc;
  child.pid = pid;
  child.own_group = own_group;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    child.pidfd.reset(pfd);
  }
  return 0;
}

bool reap(Child& c, bool block) {
  if (c.exited || c.pid < 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(c.pid, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == c.pid) {
    c.exited = true;
    c.wait_status = st;
    return true;
  }
  return false;
}

/// Sends `sig` to the child's process group, or to the child alone when it
/// shares ours. Only a child not yet reaped is signalled: its PID (and so
/// its group's ID) cannot have been given to another process.
void signal_child(const Child& c, int sig) {
  if (c.exited || c.pid < 0) return;
  if (c.own_group)
    ::killpg(c.pid, sig);
  else
    ::kill(c.pid, sig);
}

/// True when the child has exited; it is left unreaped (a zombie), so its
/// PID stays its own.
bool has_ended(const Child& c) {
  if (c.exited || c.pid < 0) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid == c.pid;
}

void fill_status(const Child& c, RunResult& r) {
  if (WIFEXITED(c.wait_status)) {
    r.exit_status = WEXITSTATUS(c.wait_status);
  } else if (WIFSIGNALED(c.wait_status)) {
    r.signal = WTERMSIG(c.wait_status);
  }
}

/// The parent's side of a run: the pipe feeding the (first) child's stdin
/// and the pipes capturing the (last) child's output.
struct Streams {
  UniqueFd in_w;
  std::string_view in_text;
  UniqueFd out_r, err_r;
};

/// Drives the children of one run: feeds stdin, drains captured output and
/// enforces the time limit. The last child is the one whose status counts.
class Pump {
 public:
  /// `grace`: after an interrupt, the time between SIGTERM and SIGKILL.
  Pump(std::vector<Child*> children, Streams& streams, RunResult& result, std::chrono::milliseconds grace)
      : children_(std::move(children)), s_(streams), r_(result), grace_(grace) {}

  void run(std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    if (s_.in_w && s_.in_text.empty()) s_.in_w.reset();
    if (s_.in_w) ::fcntl(s_.in_w.get(), F_SETFL, O_NONBLOCK);
    std::optional<Clock::time_point> exited_at;
    for (;;) {
      if (caught_interrupt()) {
        end_children();
        interrupted_ = true;
        return;
      }
      if (reap_all(false)) {
        s_.in_w.reset();
        if (!s_.out_r && !s_.err_r) break;
        if (!exited_at) exited_at = Clock::now();
        // A grandchild may keep our pipes open after the child is gone: give
        // it a moment, then stop waiting for end of file.
        if (Clock::now() - *exited_at > std::chrono::seconds(1)) break;
      }
      int wait_ms = 100;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          r_.timed_out = true;
          for (Child* c : children_) signal_child(*c, SIGKILL);
          break;
        }
        if (left < wait_ms) wait_ms = static_cast<int>(left);
      }
      if (!wait_and_move(wait_ms)) break;
    }
    reap_all(true);
  }

  /// True when the run ended because a signal was caught: every child has
  /// been ended and reaped.
  bool interrupted() const { return interrupted_; }

 private:
  /// Ends the children and their process groups: SIGTERM, then, once each
  /// child has exited or the grace time has passed, SIGKILL to whatever is
  /// left of their groups, and reaps them.
  void end_children() {
    for (Child* c : children_) signal_child(*c, SIGTERM);
    const auto give_up = Clock::now() + grace_;
    for (;;) {
      bool all = true;
      for (Child* c : children_) all = all && has_ended(*c);
      if (all || Clock::now() >= give_up) break;
      // Keep the pipes moving: a child blocked on a full pipe cannot end.
      if (!wait_and_move(20)) ::usleep(20000);
    }
    for (Child* c : children_) signal_child(*c, SIGKILL);
    reap_all(true);
  }

  /// Reaps what has exited (or waits for all); true when all have exited.
  bool reap_all(bool block) {
    bool all = true;
    for (Child* c : children_) {
      if (!c->exited) reap(*c, block);
      all = all && c->exited;
    }
    return all;
  }

  /// Waits up to wait_ms for a pipe or child, then moves what is ready.
  /// False when polling itself fails.
  bool wait_and_move(int wait_ms) {
    std::vector<pollfd> fds;
    if (s_.in_w) fds.push_back({s_.in_w.get(), POLLOUT, 0});
    if (s_.out_r) fds.push_back({s_.out_r.get(), POLLIN, 0});
    if (s_.err_r) fds.push_back({s_.err_r.get(), POLLIN, 0});
    // Without a pidfd the short interval is the only wake-up for an exit.
    for (Child* c : children_)
      if (!c->exited && c->pidfd) fds.push_back({c->pidfd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return false;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      if (s_.in_w && p.fd == s_.in_w.get())
        feed(p.revents);
      else if (s_.out_r && p.fd == s_.out_r.get())
        drain(s_.out_r, r_.out);
      else if (s_.err_r && p.fd == s_.err_r.get())
        drain(s_.err_r, r_.err);
    }
    return true;
  }

  void feed(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      s_.in_w.reset();
      return;
    }
    ssize_t n = ::write(s_.in_w.get(), s_.in_text.data() + in_off_, s_.in_text.size() - in_off_);
    if (n > 0) in_off_ += static_cast<size_t>(n);
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_off_ >= s_.in_text.size()) s_.in_w.reset();
  }

  void drain(UniqueFd& f, std::string& dst) {
    ssize_t n = ::read(f.get(), buf_, sizeof buf_);
    if (n > 0)
      dst.append(buf_, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
      f.reset();
  }

  std::vector<Child*> children_;
  Streams& s_;
  RunResult& r_;
  std::chrono::milliseconds grace_;
  size_t in_off_ = 0;
  bool interrupted_ = false;
  char buf_[65536];
};

struct Endpoints {
  Streams parent;
  UniqueFd child_in, child_out, child_err;
  UniqueFd devnull_out, devnull_err;
  SpawnPlan plan;
};

void plan_output(Output mode, UniqueFd& parent_r, UniqueFd& child_w, UniqueFd& devnull, int& fd) {
  if (mode == Output::Capture) {
    Pipe p = make_pipe();
    parent_r = std::move(p.read);
    child_w = std::move(p.write);
    fd = child_w.get();
  } else if (mode == Output::Discard) {
    devnull.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    fd = devnull.get();
  }
}

}  // namespace

std::string start_error_text(const std::string& program, int err) {
  return std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err) + ": '" + program + "'";
}

std::string join_argv(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ' ';
    s += quote_arg(argv[i]);
  }
  return s;
}

std::string run_failure_text(const RunSpec& spec, const RunResult& r) {
  if (!r.started) return r.start_error;
  std::string cmd = "Command '" + join_argv(spec.argv) + "'";
  if (r.timed_out) {
    return cmd + " timed out after " + duration_text(spec.timeout.value_or(std::chrono::milliseconds(0)));
  }
  if (r.signal) return cmd + " died with signal " + std::to_string(r.signal);
  return exit_status_text(spec.argv, r.exit_status);
}

std::string exit_status_text(const std::vector<std::string>& argv, int status) {
  return "Command '" + join_argv(argv) + "' returned non-zero exit status " + std::to_string(status) + ".";
}

RunResult RealProcessRunner::run(const RunSpec& spec) {
  throw_if_interrupted();
  RunResult r;
  if (spec.argv.empty()) {
    r.start_error = "empty command";
    return r;
  }
  Endpoints e;
  if (spec.input == Input::Text) {
    Pipe p = make_pipe();
    e.parent.in_w = std::move(p.write);
    e.parent.in_text = spec.input_text;
    e.child_in = std::move(p.read);
    e.plan.stdin_fd = e.child_in.get();
  } else if (spec.input == Input::Closed) {
    e.plan.close_stdin = true;
  }
  plan_output(spec.out, e.parent.out_r, e.child_out, e.devnull_out, e.plan.stdout_fd);
  plan_output(spec.err, e.parent.err_r, e.child_err, e.devnull_err, e.plan.stderr_fd);
  const bool own_group = spec.supervised || !has_terminal();
  Child c;
  int rc = spawn(spec, e.plan, own_group, c);
  e.child_in.reset();
  e.child_out.reset();
  e.child_err.reset();
  if (rc != 0) {
    r.start_error = start_error_text(spec.argv[0], rc);
    r.start_errno = rc;
    return r;
  }
  r.started = true;
  Pump pump({&c}, e.parent, r, spec.supervised ? spec.supervised->grace : kInterruptGrace);
  pump.run(spec.timeout);
  if (pump.interrupted() && !spec.supervised) throw_if_interrupted();
  fill_status(c, r);
  return r;
}

RunResult RealProcessRunner::run_pipeline(const RunSpec& first, const RunSpec& second) {
  throw_if_interrupted();
  RunResult r;
  if (first.argv.empty() || second.argv.empty()) {
    r.start_error = "empty command";
    return r;
  }
  Pipe link = make_pipe();
  Endpoints e1, e2;
  if (first.input == Input::Closed) e1.plan.close_stdin = true;
  e1.plan.stdout_fd = link.write.get();
  UniqueFd dn1;
  if (first.err == Output::Discard) {
    dn1.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    e1.plan.stderr_fd = dn1.get();
  }
  e2.plan.stdin_fd = link.read.get();
  plan_output(second.out, e2.parent.out_r, e2.child_out, e2.devnull_out, e2.plan.stdout_fd);
  plan_output(second.err, e2.parent.err_r, e2.child_err, e2.devnull_err, e2.plan.stderr_fd);
  bool own_group = !has_terminal();
  Child c1, c2;
  int rc = spawn(first, e1.plan, own_group, c1);
  if (rc != 0) {
    r.start_error = start_error_text(first.argv[0], rc);
    r.start_errno = rc;
    return r;
  }
  link.write.reset();
  rc = spawn(second, e2.plan, own_group, c2);
  link.read.reset();
  e2.child_out.reset();
  e2.child_err.reset();
  if (rc != 0) {
    signal_child(c1, SIGKILL);
    reap(c1, true);
    r.start_error = start_error_text(second.argv[0], rc);
    r.start_errno = rc;
    return r;
  }
  r.started = true;
  auto timeout = second.timeout ? second.timeout : first.timeout;
  Pump pump({&c1, &c2}, e2.parent, r, kInterruptGrace);
  pump.run(timeout);
  if (pump.interrupted()) throw_if_interrupted();
  fill_status(c2, r);
  return r;
}

}  // namespace fennrow
