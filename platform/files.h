#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace fennrow {

namespace fs = std::filesystem;

/// Replaces `path` whole: a new file in the same directory, created with
/// `mode` from the start (O_CREAT|O_EXCL), written, fsynced and renamed into
/// place. A crash leaves the old file or the new one, and perhaps the
/// temporary file; the temporary files that earlier calls for the same path
/// left behind are removed first. Throws Error.
void atomic_write(const fs::path& path, const std::string& content, mode_t mode);

/// Creates `path`, which must not exist yet (O_CREAT|O_EXCL, no link
/// followed), with `mode` (narrowed by the umask) from the start, writes
/// `content` and fsyncs it. A file left half written is removed. Throws Error
/// naming the path.
void write_new_file(const fs::path& path, const std::string& content, mode_t mode);

/// Reads a whole file. Throws Error naming the path.
std::string read_file(const fs::path& path);

/// Reads a whole file without following a symbolic link at `path` itself: a
/// link there is refused. When `mode` is given, it receives the permission
/// bits of the file read. Throws Error naming the path.
std::string read_file_no_link(const fs::path& path, mode_t* mode = nullptr);

/// Reads a secret kept in a file of its own: opened without following a
/// symbolic link at `path` itself and without blocking on a FIFO, then
/// checked on the open descriptor (so nothing can swap the file between the
/// check and the read): it must be a regular file that neither group nor
/// others may read or write, and at most `max_bytes` long. Throws Error
/// naming the path and never the content.
std::string read_private_file(const fs::path& path, size_t max_bytes);

/// Copies a regular file (following links), replacing the target, and gives
/// it the source's permission bits and access/modification times. Uses the
/// kernel's copy offload where it can. Throws Error naming the path.
void copy_file(const fs::path& src, const fs::path& dst);

/// Removes `dst` if it exists, then copies the tree at `src`, following
/// symbolic links inside the source, keeping modes and times. Throws Error.
void copy_tree(const fs::path& src, const fs::path& dst);

/// Creates a directory and its missing parents; an existing directory is
/// fine. Throws Error naming the path.
void make_dirs(const fs::path& path);

/// Reads files of the host (/proc, /etc); a seam so tests can supply contents.
class SystemFiles {
 public:
  virtual ~SystemFiles() = default;
  /// The file's whole content, or nothing when it cannot be read.
  virtual std::optional<std::string> read(const std::string& path) = 0;
  /// True when the path names an existing file (links followed), readable or
  /// not.
  virtual bool exists(const std::string& path) { return read(path).has_value(); }
};

class RealSystemFiles : public SystemFiles {
 public:
  std::optional<std::string> read(const std::string& path) override;
  bool exists(const std::string& path) override {
    std::error_code ec;
    return fs::exists(path, ec);
  }
};

}  // namespace fennrow
