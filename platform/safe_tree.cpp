/*
 * Works on directory entries through an O_PATH descriptor, so a directory that is renamed
 * meanwhile stays the one worked on. Control starts at open, descends with open_beneath, and then
 * passes single entry names to the other methods, which hand them to the *at system calls;
 * open_beneath alone checks its names first. The free functions at the end take plain descriptors,
 * such as the one create_file returns. A failed call becomes an Error built from errno, except in
 * the noexcept functions.
 */
#include "platform/safe_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fennrow {

namespace {

// errno is saved first, because building the message may allocate and overwrite it. Call this
// straight after the failing system call.
[[noreturn]] void fail(const std::string& what, const std::string& name) {
  int err = errno;
  throw Error(what + " '" + name + "': " + std::strerror(err), err);
}

[[noreturn]] void fail_fd(const std::string& what) {
  int err = errno;
  throw Error(what + ": " + std::strerror(err), err);
}

std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// A '/' would let one component span several levels, and ".." would let the walk climb out, which
// O_NOFOLLOW does not prevent.
bool plain_name(const std::string& c) {
  return !c.empty() && c != "." && c != ".." && c.find('/') == std::string::npos;
}

int open_with_openat2(int dirfd, const std::string& path) {
  struct open_how how;
  // The kernel refuses stray non-zero fields, and mode must be 0 when nothing is created.
  std::memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

}  // namespace

SafeDir SafeDir::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("Cannot open directory", path.string());
  return SafeDir(UniqueFd(fd));
}

SafeDir SafeDir::open_beneath(const std::vector<std::string>& components, bool create) const {
  // The names are checked before the first open, so a bad one late in the list leaves no new
  // directories behind.
  for (const auto& c : components)
    if (!plain_name(c)) throw Error("Invalid path component '" + c + "'", EINVAL);
  const std::string path = components.empty() ? std::string(".") : joined(components);
  // PATH_MAX counts the terminating NUL: with 4096, a path of 4095 bytes still goes to openat2 and
  // one of 4096 goes straight to the walk.
  if (path.size() < PATH_MAX) {
    int fd = open_with_openat2(fd_.get(), path);
    if (fd >= 0) return SafeDir(UniqueFd(fd));
    // The walk takes over when openat2 is absent, barred by a system call filter (often EPERM) or
    // refuses the struct or the length. ENOENT counts only with create, since openat2 makes no
    // directories here. Other errors are final, such as ELOOP for a link on the way.
    const bool walk = errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == ENAMETOOLONG ||
                      (errno == ENOENT && create);
    if (!walk) fail("Cannot open directory", path);
  }
  // One component at a time, never following a link.
  int first = ::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (first < 0) fail("Cannot open directory", ".");
  UniqueFd current(first);
  for (const auto& c : components) {
    // O_NOFOLLOW guards only the last component of a path, hence one name per call.
    int fd = ::openat(current.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means the name appeared in between. The open below then decides, as it refuses a
      // link or a file.
      if (::mkdirat(current.get(), c.c_str(), 0777) != 0 && errno != EEXIST)
        fail("Cannot create directory", c);
      fd = ::openat(current.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) fail("Cannot open directory", c);
    current = UniqueFd(fd);
  }
  return SafeDir(std::move(current));
}

EntryInfo SafeDir::stat(const std::string& name) const {
  struct stat st;
  EntryInfo info;
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // info still has its default kind here, Missing.
    if (errno == ENOENT || errno == ENOTDIR) return info;
    fail("Cannot examine", name);
  }
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.size = st.st_size;
  if (S_ISDIR(st.st_mode))
    info.kind = EntryInfo::Kind::Directory;
  else if (S_ISREG(st.st_mode))
    info.kind = EntryInfo::Kind::File;
  else if (S_ISLNK(st.st_mode))
    info.kind = EntryInfo::Kind::Symlink;
  else
    info.kind = EntryInfo::Kind::Other;
  return info;
}

std::string SafeDir::read_link(const std::string& name) const {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd_.get(), name.c_str(), buf.data(), buf.size());
    if (n < 0) fail("Cannot read link", name);
    // readlinkat cuts a long target silently and adds no NUL, so only a result shorter than the
    // buffer is known to be whole. A target of 256 bytes fills the first buffer and is read again
    // into 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

void SafeDir::remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail("Cannot remove", name);
}

bool SafeDir::remove_if_possible(const std::string& name) const noexcept {
  return ::unlinkat(fd_.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}

void SafeDir::make_dir(const std::string& name, mode_t mode) const {
  if (::mkdirat(fd_.get(), name.c_str(), mode) != 0) fail("Cannot create directory", name);
}

bool SafeDir::remove_dir_if_possible(const std::string& name) const noexcept {
  return ::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

void SafeDir::make_symlink(const std::string& name, const std::string& target) const {
  if (::symlinkat(target.c_str(), fd_.get(), name.c_str()) != 0) fail("Cannot create symbolic link", name);
}

void SafeDir::hard_link(const SafeDir& from, const std::string& from_name, const std::string& name) const {
  if (::linkat(from.fd_.get(), from_name.c_str(), fd_.get(), name.c_str(), 0) != 0)
    fail("Cannot create hard link", name);
}

UniqueFd SafeDir::create_file(const std::string& name, mode_t mode) const {
  // O_EXCL fails with EEXIST even on a dangling link, so the file returned is new. The umask
  // reduces mode; set_mode can set exact bits afterwards.
  int fd = ::openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("Cannot create file", name);
  return UniqueFd(fd);
}

void SafeDir::rename(const std::string& name, const SafeDir& to, const std::string& to_name) const {
  if (::renameat(fd_.get(), name.c_str(), to.fd_.get(), to_name.c_str()) != 0) fail("Cannot move", name);
}

UniqueFd SafeDir::open_directory(const std::string& name) const {
  // O_RDONLY and not O_PATH, because fchmod and futimens refuse an O_PATH descriptor.
  int fd = ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("Cannot open directory", name);
  return UniqueFd(fd);
}

std::vector<std::string> SafeDir::list(size_t limit) const {
  // An O_PATH descriptor cannot be read, so "." is opened again, which also starts each listing at
  // the first entry.
  int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("Cannot read directory", ".");
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    fail("Cannot read directory", ".");
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (names.size() < limit) {
    struct dirent* e = ::readdir(dir);
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    fail("Cannot read directory", ".");
  }
  return names;
}

SafeDir::Space SafeDir::space() const {
  struct statvfs st;
  if (::fstatvfs(fd_.get(), &st) != 0) fail_fd("Cannot examine the file system");
  // f_bavail counts units of f_frsize, not f_bsize. The cast widens it before the multiplication.
  return {.available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
          .block = st.f_bsize > 0 ? static_cast<uint64_t>(st.f_bsize) : 512};
}

void write_at(int fd, int64_t offset, const char* data, size_t size) {
  // pwrite may write less than asked, so the loop moves on by what was written.
  while (size > 0) {
    ssize_t w = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      fail_fd("Cannot write");
    }
    data += w;
    size -= static_cast<size_t>(w);
    offset += w;
  }
}

void write_zeros(int fd, int64_t offset, int64_t size) {
  static const char zeros[64 * 1024] = {};
  while (size > 0) {
    // 150000 bytes go out as 65536, 65536 and 18928.
    const size_t n = static_cast<size_t>(std::min<int64_t>(size, sizeof zeros));
    write_at(fd, offset, zeros, n);
    offset += static_cast<int64_t>(n);
    size -= static_cast<int64_t>(n);
  }
}

void reserve_length(int fd, int64_t length) noexcept {
  // KEEP_SIZE allocates blocks without changing the size that file_size reports.
  if (length > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
}

void set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) fail_fd("Cannot set the mode");
}

void set_mtime(int fd, const struct timespec& mtime) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = mtime;
  if (::futimens(fd, times) != 0) fail_fd("Cannot set the modification time");
}

int64_t file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail_fd("Cannot examine file");
  return st.st_size;
}

// The pair can be compared with dev and ino from SafeDir::stat to tell whether a name still leads
// to this open file.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail_fd("Cannot examine file");
  return {st.st_dev, st.st_ino};
}

}  // namespace fennrow
