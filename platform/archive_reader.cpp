#include "platform/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/errors.h"

namespace fennrow {

namespace {
constexpr size_t kInputChunk = 32 * 1024;
constexpr size_t kOutputChunk = 64 * 1024;

const char* inflate_error_text(int status) {
  switch (status) {
    case ISAL_INVALID_BLOCK:
      return "invalid block";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER:
      return "incorrect header";
    case ISAL_UNSUPPORTED_METHOD:
      return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "incorrect data check";
    case ISAL_NEED_DICT:
      return "needs a preset dictionary";
    default:
      return "inflate failed";
  }
}
}  // namespace

// The gzip stream is inflated here rather than by libarchive's filter, which
// neither checks the trailer's checksum and length nor reads past the tar
// end-of-archive blocks. ISA-L's streaming inflate parses each member's
// gzip header and checks its trailer (CRC-32 and length) itself; a wrong
// checksum or length is "incorrect data check".
struct ArchiveReader::State {
  int fd = -1;
  ArchiveGrowth growth;
  std::exception_ptr abandoned;  // thrown by `growth`; rethrown in place of any other error
  off_t in_offset = 0;           // next byte of the file to read
  bool in_eof = false;
  bool member_start = true;  // the next input byte begins a gzip member
  bool first_member = true;
  bool done = false;
  inflate_state z{};
  std::vector<unsigned char> in = std::vector<unsigned char>(kInputChunk);
  std::vector<unsigned char> out = std::vector<unsigned char>(kOutputChunk);
  std::string error;                              // our own failure; preferred over libarchive's text
  Error::Kind error_kind = Error::Kind::Corrupt;  // of `error`: the stream's own fault unless said otherwise
  struct archive* a = nullptr;
  struct archive_entry* entry = nullptr;

  ~State() {
    if (a) archive_read_free(a);
  }

  /// Readies the inflater for a gzip member, keeping any input it holds.
  void start_member() {
    uint8_t* next_in = z.next_in;
    const uint32_t avail_in = z.avail_in;
    isal_inflate_init(&z);
    z.crc_flag = ISAL_GZIP;
    z.next_in = next_in;
    z.avail_in = avail_in;
  }

  long fail(const std::string& what, Error::Kind kind = Error::Kind::Corrupt) {
    error = what;
    error_kind = kind;
    return -1;
  }

  /// pread, except that at the end of a file still being written it waits
  /// for `size` bytes there (or the file's completion). 0 only at the end
  /// of the complete file; -1 with `error` set on failure.
  ssize_t read_at(void* buf, size_t size, off_t offset) {
    for (;;) {
      ssize_t n;
      do {
        n = ::pread(fd, buf, size, offset);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        fail(std::string("read error: ") + std::strerror(errno), Error::Kind::Failure);
        return -1;
      }
      if (n > 0 || !growth) return n;
      try {
        if (!growth(offset, size)) return 0;
      } catch (...) {
        abandoned = std::current_exception();
        fail("reading abandoned", Error::Kind::Failure);
        return -1;
      }
    }
  }

  bool refill() {
    const ssize_t n = read_at(in.data(), in.size(), in_offset);
    if (n < 0) return false;
    if (n == 0) in_eof = true;
    in_offset += n;
    z.next_in = in.data();
    z.avail_in = static_cast<uint32_t>(n);
    return true;
  }

  /// At a member boundary: another gzip member, zero padding up to the end
  /// of the file, or (for the first member) the plain refusal that this is
  /// no gzip stream. Returns false when the stream is over.
  bool begin_member(long& status) {
    const off_t at = in_offset - static_cast<off_t>(z.avail_in);
    unsigned char magic[2] = {0, 0};
    ssize_t n = 0;
    while (n < 2) {
      const ssize_t m = read_at(magic + n, 2 - static_cast<size_t>(n), at + n);
      if (m < 0) {
        status = -1;
        return false;
      }
      if (m == 0) break;
      n += m;
    }
    if (n == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
      member_start = false;
      first_member = false;
      return true;
    }
    if (first_member) {
      status = fail("not a gzip-compressed file");
      return false;
    }
    unsigned char buf[4096];
    for (off_t off = at;;) {
      const ssize_t m = read_at(buf, sizeof buf, off);
      if (m < 0) {
        status = -1;
        return false;
      }
      if (m == 0) break;
      for (ssize_t i = 0; i < m; ++i)
        if (buf[i] != 0) {
          status = fail("unexpected data after the compressed archive");
          return false;
        }
      off += m;
    }
    done = true;
    status = 0;
    return false;
  }

  /// Inflates the next piece into `out`: its size, 0 at the end, -1 on error.
  long produce() {
    if (!error.empty()) return -1;
    for (;;) {
      if (done) return 0;
      if (z.avail_in == 0 && !in_eof && !refill()) return -1;
      if (member_start) {
        long status = 0;
        if (!begin_member(status)) return status;
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uint32_t>(out.size());
      const int r = isal_inflate(&z);
      const long produced = static_cast<long>(out.size() - z.avail_out);
      if (r != ISAL_DECOMP_OK)
        return fail(std::string("corrupt compressed data (") + inflate_error_text(r) + ")");
      if (z.block_state == ISAL_BLOCK_FINISH) {
        start_member();
        member_start = true;
      } else if (produced == 0 && z.avail_in == 0 && in_eof) {
        return fail("the compressed archive is truncated");
      }
      if (produced > 0) return produced;
    }
  }

  /// Throws the reason the last call failed.
  [[noreturn]] void raise() const {
    if (abandoned) std::rethrow_exception(abandoned);
    throw Error(error.empty() ? Error::Kind::Corrupt : error_kind, describe());
  }

  std::string describe() const {
    if (!error.empty()) return "Cannot read archive: " + error;
    const char* text = a ? archive_error_string(a) : nullptr;
    return std::string("Cannot read archive: ") + (text ? text : "unknown error");
  }
};

namespace {
la_ssize_t read_callback(struct archive*, void* client, const void** buffer) {
  auto* s = static_cast<ArchiveReader::State*>(client);
  long n = s->produce();
  *buffer = s->out.data();
  return n;
}
}  // namespace

ArchiveReader::ArchiveReader(int fd, ArchiveGrowth growth) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  s.growth = std::move(growth);
  s.start_member();
  s.a = archive_read_new();
  if (!s.a) throw Error("Cannot read archive: out of memory");
  archive_read_support_format_tar(s.a);
  if (archive_read_open(s.a, &s, nullptr, read_callback, nullptr) != ARCHIVE_OK) s.raise();
}

ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::next(ArchiveMember& m) {
  State& s = *state_;
  int r = archive_read_next_header(s.a, &s.entry);
  if (r == ARCHIVE_EOF) return false;
  if (r < ARCHIVE_WARN) s.raise();
  archive_entry* e = s.entry;
  const char* name = archive_entry_pathname(e);
  if (!name) name = archive_entry_pathname_utf8(e);
  m.name = name ? name : "";
  m.link_target.clear();
  if (const char* hard = archive_entry_hardlink(e)) {
    m.kind = MemberKind::HardLink;
    m.link_target = hard;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        m.kind = MemberKind::File;
        break;
      case AE_IFDIR:
        m.kind = MemberKind::Directory;
        break;
      case AE_IFLNK:
        m.kind = MemberKind::Symlink;
        break;
      case AE_IFCHR:
        m.kind = MemberKind::CharDevice;
        break;
      case AE_IFBLK:
        m.kind = MemberKind::BlockDevice;
        break;
      case AE_IFIFO:
        m.kind = MemberKind::Fifo;
        break;
      case AE_IFSOCK:
        m.kind = MemberKind::Socket;
        break;
      default:
        m.kind = MemberKind::Unknown;
        break;
    }
    if (m.kind == MemberKind::Symlink) {
      const char* target = archive_entry_symlink(e);
      m.link_target = target ? target : "";
    }
  }
  m.mode = archive_entry_perm(e) & 07777;
  m.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  m.has_mtime = archive_entry_mtime_is_set(e) != 0;
  m.mtime.tv_sec = m.has_mtime ? archive_entry_mtime(e) : 0;
  m.mtime.tv_nsec = m.has_mtime ? archive_entry_mtime_nsec(e) : 0;
  return true;
}

void ArchiveReader::read_data(const std::function<void(int64_t, const char*, size_t)>& sink) {
  State& s = *state_;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(s.a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return;
    if (r < ARCHIVE_WARN) s.raise();
    if (size > 0) sink(offset, static_cast<const char*>(buf), size);
  }
}

void ArchiveReader::skip_data() {
  State& s = *state_;
  if (archive_read_data_skip(s.a) < ARCHIVE_WARN) s.raise();
}

void ArchiveReader::finish() {
  State& s = *state_;
  long n;
  while ((n = s.produce()) > 0) {
  }
  if (n < 0) s.raise();
}

}  // namespace fennrow
