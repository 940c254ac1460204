/*
 * Runs a child in its own process group and waits for it while listening for stop signals. The
 * handler records the signal and writes a byte to a self-pipe, which wait_for polls beside the
 * child's pidfd, so that wait and run both wake promptly. run then sends SIGTERM, and SIGKILL once
 * the grace time is over. The handler's state is global, and a recorded signal stays set until
 * another RealSupervision is constructed.
 */
#include "platform/supervision.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace fennrow {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

volatile sig_atomic_t g_stop_signal = 0;
int g_wake_write = -1;  // the self-pipe's write end: a stop signal wakes poll()
UniqueFd g_wake_read;
struct sigaction g_old_actions[3];

void on_stop_signal(int sig) {
  // The first stop signal is the one kept; later ones only wake poll() again.
  if (g_stop_signal == 0) g_stop_signal = sig;
  const int saved = errno;
  const char byte = 1;
  // The pipe is non-blocking, so a full one makes write fail instead of hanging the handler; the
  // bytes already in it still wake poll(). errno is restored because the interrupted code may be
  // about to read it.
  if (g_wake_write >= 0) (void)!::write(g_wake_write, &byte, 1);
  errno = saved;
}

/// Waits until `fd` is readable, a stop signal arrives or `ms` passes (-1:
/// no limit). Returns true when `fd` is readable.
bool wait_for(int fd, int ms) {
  pollfd fds[2] = {{g_wake_read.get(), POLLIN, 0}, {fd, POLLIN, 0}};
  const int n = fd >= 0 ? 2 : 1;
  int rc;
  do {
    rc = ::poll(fds, n, ms);
  } while (rc < 0 && errno == EINTR && g_stop_signal == 0);
  if (rc > 0 && (fds[0].revents & POLLIN)) {
    char buf[64];
    // Without draining, the next poll() would return at once. The read ends with EAGAIN when the
    // pipe is empty.
    while (::read(g_wake_read.get(), buf, sizeof buf) > 0) {
    }
  }
  return rc > 0 && n == 2 && (fds[1].revents & (POLLIN | POLLHUP));
}

// False while the child still runs, as waitpid with WNOHANG then returns 0 and leaves status
// alone.
bool reaped(pid_t pid, int& status, bool block) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

}  // namespace

std::string signal_name(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev ? abbrev : std::to_string(signal);
}

RealSupervision::RealSupervision(std::chrono::milliseconds grace) : grace_(grace) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
  g_wake_read.reset(fds[0]);
  g_wake_write = fds[1];
  g_stop_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Installed last, when the pipe and the cleared signal are ready for the handler.
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &sa, &g_old_actions[i]);
}

RealSupervision::~RealSupervision() {
  // The old handlers return before the pipe is closed, so on_stop_signal cannot write to a closed
  // or reused descriptor.
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &g_old_actions[i], nullptr);
  ::close(g_wake_write);
  g_wake_write = -1;
  g_wake_read.reset();
}

int RealSupervision::stop_signal() { return g_stop_signal; }

std::chrono::steady_clock::time_point RealSupervision::now() { return std::chrono::steady_clock::now(); }

void RealSupervision::wait(std::chrono::milliseconds delay) {
  const auto until = now() + delay;
  while (g_stop_signal == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now()).count();
    if (left <= 0) return;
    wait_for(-1, static_cast<int>(left));
  }
}

ChildEnd RealSupervision::run(const RunSpec& spec) {
  ChildEnd end;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  // A blocked mask and ignored signals survive exec. Both are reset, or the child could start deaf
  // to the SIGTERM sent below.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kStopSignals) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  if (spec.input == Input::Closed)
    ::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (spec.cwd) ::posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());
  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns its error code and does not report through errno.
  const int rc = spec.argv.empty()
                     ? EINVAL
                     : ::posix_spawnp(&pid, spec.argv[0].c_str(), &fa, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    end.start_error = std::string("[Errno ") + std::to_string(rc) + "] " + std::strerror(rc) + ": '" +
                      (spec.argv.empty() ? std::string() : spec.argv[0]) + "'";
    return end;
  }
  end.started = true;
  // A pidfd becomes readable when the child ends. If none can be had, the loop below looks every
  // 200 ms.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  bool done = false;
  bool terminated = false;
  std::chrono::steady_clock::time_point kill_at{};
  while (!done) {
    if (g_stop_signal != 0 && !terminated) {
      ::killpg(pid, SIGTERM);
      // Keeps later rounds from sending SIGTERM again and pushing kill_at back.
      terminated = true;
      kill_at = now() + grace_;
    }
    int ms = pidfd ? -1 : 200;  // without a pidfd, look again now and then
    if (terminated) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - now()).count();
      if (left <= 0) {
        ::killpg(pid, SIGKILL);
        done = reaped(pid, status, true);
        break;
      }
      // With 450 ms of grace left this waits 200 ms, then looks at the child and the clock again.
      ms = static_cast<int>(std::min<long long>(left, 200));
    }
    wait_for(pidfd.get(), ms);
    done = reaped(pid, status, false);
  }
  if (WIFEXITED(status)) end.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace fennrow
