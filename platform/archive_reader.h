#pragma once

// Reading of gzip-compressed tar archives, member by member. Reading only:
// nothing here touches the disk beyond the archive file.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace fennrow {

enum class MemberKind { File, Directory, Symlink, HardLink, CharDevice, BlockDevice, Fifo, Socket, Unknown };

/// One member's header as the archive stores it.
struct ArchiveMember {
  std::string name;  // as stored (a directory's may end in "/")
  MemberKind kind = MemberKind::Unknown;
  std::string link_target;  // a symbolic link's target or a hard link's member name
  unsigned mode = 0;        // permission bits, set-id and sticky bits included
  int64_t size = 0;
  bool has_mtime = false;
  struct timespec mtime {};
};

/// An archive file that another thread is still writing: called at the
/// file's current end with the offset read from and the bytes wanted there,
/// it blocks until that many have been written or the file is complete, and
/// returns whether the file now holds a byte at `offset`. It may throw to
/// abandon the reading; the reader then throws that error.
using ArchiveGrowth = std::function<bool(int64_t offset, size_t want)>;

/// Reads a gzip-compressed tar archive from an open file, from its first
/// byte (the descriptor's offset is neither used nor moved). The gzip
/// stream is decompressed here with its checksums checked, so a corrupt or
/// cut stream is a read error; libarchive reads the tar format. All errors
/// throw Error with a one-line description: of kind Corrupt when the
/// archive breaks its own format, Failure when the file cannot be read.
/// With `growth`, the end of the file is where the writer has got to, and
/// the reader waits there; what `growth` throws comes through as thrown.
class ArchiveReader {
 public:
  explicit ArchiveReader(int fd, ArchiveGrowth growth = {});
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  /// The next member's header; false at the end of the archive.
  bool next(ArchiveMember& member);
  /// Hands the current member's data to `sink` piece by piece, with each
  /// piece's offset in the member (sparse members leave holes).
  void read_data(const std::function<void(int64_t offset, const char* data, size_t size)>& sink);
  /// Passes over the current member's data (still reading it, so that a
  /// truncated member is found).
  void skip_data();
  /// After the last member: reads the rest of the compressed stream and
  /// checks it (checksum, length, nothing but padding after it).
  void finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace fennrow
