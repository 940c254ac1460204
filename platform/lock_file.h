#pragma once

#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"

namespace fennrow {

struct LockAttempt;

/// An exclusive flock(2) on a file, held until the object is destroyed. The
/// file holds the holder's PID (one line) while it is held and is removed
/// when the lock is let go, so nothing of it stays behind a run that ends;
/// one left by a killed run is simply taken by the next. The descriptor is
/// close-on-exec: no program the holder starts keeps the lock.
class LockFile {
 public:
  /// One attempt, without waiting. Creates the file (mode 0600) when it is
  /// missing, never through a symbolic link; an existing one must be a
  /// regular file with one link, owned by the caller. Throws Error (with the
  /// errno where there is one) when the file cannot be opened, is not such
  /// a file, or cannot be locked; such a file is left untouched.
  static LockAttempt try_take(const std::filesystem::path& file);

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::move(other.path_);
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  LockFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  /// Removes the file and lets the lock go.
  void release() noexcept;
  std::filesystem::path path_;
  UniqueFd fd_;
};

struct LockAttempt {
  std::optional<LockFile> lock;  // set when the lock was free and is now ours
  std::optional<long> holder;    // otherwise the holder's PID, when its file names one
};

/// This process's ID.
long own_pid();

/// True when a process with this ID exists (whoever owns it).
bool process_exists(long pid);

}  // namespace fennrow
