#include "platform/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/errors.h"

namespace fennrow {

namespace {

/// How long a waiter gives a holder that has just taken the lock to write
/// its PID: a few tries, a short pause apart.
constexpr int kHolderReadTries = 50;
constexpr useconds_t kHolderReadPauseUs = 10000;

[[noreturn]] void lock_failure(const std::string& what, const std::filesystem::path& file) {
  const int err = errno;
  throw Error("Cannot " + what + " " + file.string() + ": " + std::strerror(err), err);
}

/// The PID in the lock file, when it holds one.
std::optional<long> read_holder(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  const char* end = buf + n;
  long pid = 0;
  auto [p, ec] = std::from_chars(buf, end, pid);
  if (ec != std::errc() || p == buf || pid <= 0 || (p != end && *p != '\n')) return std::nullopt;
  return pid;
}

/// The lock file must be what this program would have made: a regular file
/// with one link, owned by the caller. Anything else (a hard link to another
/// file, a device, a FIFO, a file of another account, root's in an
/// operator's directory) is refused before it is locked or written.
void check_lock_file(int fd, const std::filesystem::path& file) {
  struct stat st;
  if (::fstat(fd, &st) != 0) lock_failure("inspect the lock file", file);
  std::string why;
  if (!S_ISREG(st.st_mode))
    why = "it is not a regular file";
  else if (st.st_nlink != 1)
    why = "it has " + std::to_string(st.st_nlink) + " links";
  else if (st.st_uid != ::geteuid())
    why = "it belongs to user ID " + std::to_string(st.st_uid) + ", not to this account (" +
          std::to_string(::geteuid()) + ")";
  if (!why.empty())
    throw Error("Cannot use the lock file " + file.string() + ": " + why +
                "; remove it when no run of fennrow_cli is under way");
}

bool same_file(int fd, const std::filesystem::path& file) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(file.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

LockAttempt LockFile::try_take(const std::filesystem::path& file) {
  for (;;) {
    // O_NONBLOCK: a FIFO or a device put there opens without waiting, and
    // is then refused.
    UniqueFd fd(
        ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd) lock_failure("open the lock file", file);
    check_lock_file(fd.get(), file);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // The holder before us removed the file while we opened it: the lock
      // that counts is on the file that now bears the name.
      if (!same_file(fd.get(), file)) continue;
      const std::string pid = std::to_string(own_pid()) + "\n";
      if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0)
        lock_failure("write the lock file", file);
      LockAttempt taken;
      taken.lock.emplace(LockFile(file, std::move(fd)));
      return taken;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) lock_failure("lock", file);
    // Held: the holder writes its PID just after taking the lock.
    for (int i = 0; i < kHolderReadTries; ++i) {
      if (auto pid = read_holder(fd.get())) return {.lock = std::nullopt, .holder = pid};
      ::usleep(kHolderReadPauseUs);
    }
    return {};
  }
}

void LockFile::release() noexcept {
  if (!fd_) return;
  // Removed while still held, so that a waiter that opened this file sees
  // it is gone once it gets the lock, and takes the next one.
  if (same_file(fd_.get(), path_)) ::unlink(path_.c_str());
  fd_.reset();
}

long own_pid() { return static_cast<long>(::getpid()); }

bool process_exists(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace fennrow
