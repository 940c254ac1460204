#pragma once

// Race-free creation of entries beneath one directory held open by
// descriptor. Every operation names an entry directly inside an open
// directory (never a path that the kernel would resolve through links), and
// no operation follows a symbolic link that stands in the named entry.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace fennrow {

/// What stands at one name in a directory (links not followed).
struct EntryInfo {
  enum class Kind { Missing, Directory, File, Symlink, Other };
  Kind kind = Kind::Missing;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
};

/// A directory held open by descriptor.
class SafeDir {
 public:
  /// Opens the directory at `path`, following links on the way (the
  /// operator's own path). Throws Error (with the errno).
  static SafeDir open(const std::filesystem::path& path);

  /// Opens the directory at `components` (plain names, no "." or "..")
  /// beneath this one without following any symbolic link at any step:
  /// openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS, or a walk with
  /// O_NOFOLLOW where openat2 is missing or the path is too long for it.
  /// With `create`, missing directories are made (mode 0777 less the umask).
  SafeDir open_beneath(const std::vector<std::string>& components, bool create = false) const;

  /// The entry `name`; Missing when it does not exist. Throws Error (with the errno).
  EntryInfo stat(const std::string& name) const;
  /// The target of the symbolic link `name`, of any length. Throws Error (with the errno).
  std::string read_link(const std::string& name) const;
  /// Removes the non-directory `name`; a missing entry is fine.
  void remove(const std::string& name) const;
  /// Removes the non-directory `name` when it can; false when something
  /// stands there that could not be removed.
  bool remove_if_possible(const std::string& name) const noexcept;
  void make_dir(const std::string& name, mode_t mode) const;
  /// Removes the empty directory `name` when it can; false otherwise.
  bool remove_dir_if_possible(const std::string& name) const noexcept;
  void make_symlink(const std::string& name, const std::string& target) const;
  /// Makes `name` a hard link to `from_name` in `from` (a link there is not followed).
  void hard_link(const SafeDir& from, const std::string& from_name, const std::string& name) const;
  /// Creates the new regular file `name` (O_CREAT|O_EXCL|O_NOFOLLOW) for
  /// reading and writing.
  UniqueFd create_file(const std::string& name, mode_t mode) const;
  /// Moves `name` to `to_name` in `to`, replacing a non-directory there.
  void rename(const std::string& name, const SafeDir& to, const std::string& to_name) const;
  /// Opens the directory `name` for reading and for changing its attributes.
  UniqueFd open_directory(const std::string& name) const;
  /// Names of this directory's entries (without "." and ".."), in the order
  /// the directory lists them, at most `limit` of them.
  std::vector<std::string> list(size_t limit) const;

  /// Space on this directory's file system that an unprivileged writer
  /// may still use, and its block size. Throws Error (with the errno).
  struct Space {
    uint64_t available = 0;
    uint64_t block = 0;
  };
  Space space() const;

  int fd() const { return fd_.get(); }

 private:
  explicit SafeDir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

/// Writes all of `size` bytes at `offset`. Throws Error (with the errno).
void write_at(int fd, int64_t offset, const char* data, size_t size);
/// Writes `size` zero bytes at `offset`. Throws Error (with the errno).
void write_zeros(int fd, int64_t offset, int64_t size);
/// Reserves the blocks of a file that will hold `length` bytes, where the
/// file system can (a hint; nothing fails when it cannot).
void reserve_length(int fd, int64_t length) noexcept;
/// Sets the permission bits through the descriptor. Throws Error (with the errno).
void set_mode(int fd, mode_t mode);
/// Sets the modification time through the descriptor, leaving the access
/// time as it is. Throws Error (with the errno).
void set_mtime(int fd, const struct timespec& mtime);
/// Size of an open file. Throws Error (with the errno).
int64_t file_size(int fd);
/// Device and inode of an open file. Throws Error (with the errno).
std::pair<dev_t, ino_t> identity(int fd);

}  // namespace fennrow
