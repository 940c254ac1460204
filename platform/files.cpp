/*
 * Moves file content through raw POSIX descriptors; what it reports as failed is thrown as an
 * Error whose text names the path. The two writers share one sequence: create exclusively,
 * write_all, fsync, checked close, and unlink the file again if a step throws; atomic_write puts a
 * rename at the end. The readers differ in how they open and check a path, then meet in read_all.
 * copy_tree rules out overlapping trees, removes the target and lets copy_tree_into recurse, which
 * passes non-directories to copy_file.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/errors.h"
#include "platform/unique_fd.h"

namespace fennrow {

namespace {

std::string errtext(const std::string& what, const fs::path& p, int err) {
  return what + " '" + p.string() + "': " + std::strerror(err);
}

/// Whether `name` is one of atomic_write's temporary names for `target`:
/// "." + target + ".tmp" + 16 hexadecimal digits.
bool is_temp_name_of(const std::string& name, const std::string& target) {
  // For the target a.txt the prefix is .a.txt.tmp, 10 characters, so a match is exactly 26 long.
  // temp_name prints lower-case digits only; change both functions together, or leftovers go
  // unrecognised.
  const std::string prefix = "." + target + ".tmp";
  if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) ||
        std::isupper(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

/// Removes the temporary files that an interrupted atomic_write of `path`
/// left in `dir` (they may hold what the file holds, a secret included).
/// Only regular files of this user are removed; nothing else is touched.
void remove_stale_temps(const fs::path& dir, const fs::path& path) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;  // creating the new file will report the directory
  const std::string target = path.filename().string();
  // Checks and removals go through the opened directory, so they stay in it even if its path is
  // renamed meanwhile. closedir also closes dfd.
  const int dfd = ::dirfd(d);
  while (const struct dirent* e = ::readdir(d)) {
    if (!is_temp_name_of(e->d_name, target)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

/// The rest of an open file's content.
std::string read_all(int fd, const fs::path& path) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(errtext("Cannot read", path, errno));
    }
    if (n == 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

void write_all(int fd, const char* p, size_t n, const fs::path& path) {
  while (n > 0) {
    // write may take less than asked: of 100 bytes, a return of 40 leaves 60 for the next round.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw Error(errtext("Cannot write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string temp_name(const fs::path& path) {
  static std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(rng()));
  // Built by appending: g++ 12 at -O2/-O3 reports a false -Wrestrict for
  // `"literal" + std::string&&` once this is inlined.
  std::string name = ".";
  name += path.filename().string();
  name += suffix;
  return name;
}

}  // namespace

void atomic_write(const fs::path& path, const std::string& content, mode_t mode) {
  fs::path dir = path.parent_path();
  // A bare file name has no parent. The temporary file must share the target's file system, or
  // rename would fail.
  if (dir.empty()) dir = ".";
  remove_stale_temps(dir, path);
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / temp_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) throw Error(errtext("Cannot create", path, errno));
  }
  if (fd < 0) throw Error(errtext("Cannot create", path, EEXIST));
  try {
    UniqueFd c(fd);
    // The umask may have narrowed the mode; set it exactly.
    if (::fchmod(fd, mode) != 0) throw Error(errtext("Cannot set mode of", path, errno));
    write_all(fd, content.data(), content.size(), path);
    // The data must reach the disk before the rename; otherwise a crash could leave path naming a
    // file whose content was never stored.
    if (::fsync(fd) != 0) throw Error(errtext("Cannot write", path, errno));
    // Some file systems report a failed write only at close. release() comes first, or the
    // destructor would close the same number again.
    if (::close(c.release()) != 0) throw Error(errtext("Cannot write", path, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error(errtext("Cannot replace", path, errno));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Makes the rename itself durable. A failure here is not reported: path already names the new
  // content.
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
}

void write_new_file(const fs::path& path, const std::string& content, mode_t mode) {
  // Stays outside the try: if path already exists, the open fails here and the handler's unlink
  // cannot remove a file this call did not create.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw Error(errtext("Cannot create", path, errno));
  try {
    UniqueFd c(fd);
    write_all(fd, content.data(), content.size(), path);
    if (::fsync(fd) != 0) throw Error(errtext("Cannot write", path, errno));
    if (::close(c.release()) != 0) throw Error(errtext("Cannot write", path, errno));
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(errtext("Cannot read", path, errno));
  UniqueFd c(fd);
  return read_all(fd, path);
}

std::string read_file_no_link(const fs::path& path, mode_t* mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Saved because lstat may overwrite errno. ELOOP can also come from links among the parent
    // directories, so the link at path is confirmed before the text names it as the cause.
    int err = errno;
    struct stat st;
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw Error("Cannot read '" + path.string() + "': it is a symbolic link, which is not followed");
    throw Error(errtext("Cannot read", path, err));
  }
  UniqueFd c(fd);
  // Asked of the descriptor, so the mode belongs to the very file that is read.
  if (mode) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw Error(errtext("Cannot read", path, errno));
    *mode = st.st_mode & 07777;
  }
  return read_all(fd, path);
}

std::string read_private_file(const fs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw Error("Cannot read '" + path.string() + "': it is a symbolic link, which is not followed", err);
    // err goes in twice: into the text, and as the errno that makes this a System failure, so a
    // caller can tell ENOENT from EACCES. The refusals below carry none and have kind Failure.
    throw Error(errtext("Cannot read", path, err), err);
  }
  UniqueFd c(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Error(errtext("Cannot read", path, errno), errno);
  if (!S_ISREG(st.st_mode)) throw Error("Cannot read '" + path.string() + "': not a regular file");
  // One bit for group or others is enough, execute included: 0640 & 077 is 040 and refused, while
  // 0600 and 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw Error("Refusing '" + path.string() + "': group or others may read or write it (mode " + mode +
                "); make it 0600 or 0400");
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes)
    throw Error("Refusing '" + path.string() + "': longer than " + std::to_string(max_bytes) + " bytes");
  // Regular files ignore O_NONBLOCK; it only kept the open from hanging on a FIFO.
  std::string content = read_all(fd, path);
  // The file may have grown since fstat. Exactly max_bytes passes both checks.
  if (content.size() > max_bytes)
    throw Error("Refusing '" + path.string() + "': longer than " + std::to_string(max_bytes) + " bytes");
  return content;
}

void copy_file(const fs::path& src, const fs::path& dst) {
  // Reading must not move the source's access time before we copy it.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  // The kernel grants O_NOATIME only to the file's owner or a privileged process; others get
  // EPERM.
  if (in < 0 && errno == EPERM) in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Error(errtext("Cannot read", src, errno));
  UniqueFd ci(in);
  struct stat st;
  // Taken before the first read, so st holds the old access time even where O_NOATIME was refused.
  if (::fstat(in, &st) != 0) throw Error(errtext("Cannot read", src, errno));
  if (!S_ISREG(st.st_mode)) throw Error("Cannot copy '" + src.string() + "': not a regular file");
  // Replace, never write through: a link or read-only file at dst goes first.
  struct stat dt;
  if (::lstat(dst.c_str(), &dt) == 0 && !S_ISDIR(dt.st_mode)) ::unlink(dst.c_str());
  // The set-ID and sticky bits are withheld while content is being written: a source of 04755
  // starts as 0755, less the umask.
  int out =
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777 & ~07000);
  if (out < 0) throw Error(errtext("Cannot create", dst, errno));
  UniqueFd co(out);
  off_t left = st.st_size;
  bool offload = true;
  while (left > 0 && offload) {
    // Null offsets advance both descriptors' own positions, so the read loop below can take over
    // in mid-file without repeating or skipping bytes.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        offload = false;
        break;
      }
      throw Error(errtext("Cannot copy", src, errno));
    }
    // The source ended before its recorded size; without this the loop would not finish.
    if (n == 0) break;
    left -= n;
  }
  if (!offload) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(errtext("Cannot read", src, errno));
      }
      if (n == 0) break;
      write_all(out, buf, static_cast<size_t>(n), dst);
    }
  }
  // The full mode follows the last write, since writing as an ordinary user clears the set-ID
  // bits. The times come after it too, since a write renews the modification time.
  if (::fchmod(out, st.st_mode & 07777) != 0) throw Error(errtext("Cannot set mode of", dst, errno));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) throw Error(errtext("Cannot set times of", dst, errno));
  if (::close(co.release()) != 0) throw Error(errtext("Cannot write", dst, errno));
}

namespace {

void copy_dir_attrs(const fs::path& src, const fs::path& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) throw Error(errtext("Cannot read", src, errno));
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw Error(errtext("Cannot set mode of", dst, errno));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0)
    throw Error(errtext("Cannot set times of", dst, errno));
}

void copy_tree_into(const fs::path& src, const fs::path& dst, int depth) {
  // A link to a parent directory would make the source endless. The root is level 0, so 64 is the
  // deepest one accepted.
  if (depth > 64) throw Error("Cannot copy '" + src.string() + "': too many levels of directories or links");
  // 0700 lets this process fill the copy even of a 0555 directory; copy_dir_attrs sets the real
  // mode and times last, because adding entries changes the modification time.
  if (::mkdir(dst.c_str(), 0700) != 0) throw Error(errtext("Cannot create directory", dst, errno));
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path s = it->path();
    const fs::path d = dst / s.filename();
    struct stat st;
    if (::stat(s.c_str(), &st) != 0) throw Error(errtext("Cannot read", s, errno));
    if (S_ISDIR(st.st_mode))
      copy_tree_into(s, d, depth + 1);
    else
      fennrow::copy_file(s, d);
  }
  // A failed increment also turns the iterator into end; ec tells that from a finished listing.
  if (ec) throw Error("Cannot read directory '" + src.string() + "': " + ec.message());
  copy_dir_attrs(src, dst);
}

/// Whether `inner` is `outer` or lies below it (both absolute, normal form).
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole elements: /a/b/c is within /a/b, /a/bc is not, and /a/b is within itself.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty element after a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

void copy_tree(const fs::path& src, const fs::path& dst) {
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) throw Error(errtext("Cannot read", src, errno));
  if (!S_ISDIR(st.st_mode)) throw Error("Cannot copy '" + src.string() + "': not a directory");
  // Where the copy would land, with the links of its parents resolved (a
  // link at dst itself is replaced, not followed).
  auto entry = [](const fs::path& p, std::error_code& ec) -> fs::path {
    fs::path e = fs::absolute(p, ec).lexically_normal();
    if (ec) return {};
    if (e.filename().empty()) e = e.parent_path();
    return fs::weakly_canonical(e.parent_path(), ec) / e.filename();
  };
  std::error_code ec1, ec2, ec3;
  const fs::path target = entry(dst, ec1);
  const fs::path source_entry = entry(src, ec2);
  // Both views of the source are needed. If src is a link /d/cur to /d/v2, source_entry is /d/cur
  // and source is /d/v2: a dst of /d/v2 matches only the second, a dst of /d/cur only the first.
  const fs::path source = fs::canonical(src, ec3);
  if (!ec1 && !ec2 && !ec3) {
    // Copying a tree onto itself leaves it as it is; removing it first would
    // lose it.
    if (target == source_entry || target == source) return;
    // Removing dst would take the source, or the link that names it, along.
    if (within(source, target) || within(source_entry, target))
      throw Error("Cannot replace '" + dst.string() + "': it holds the source '" + src.string() + "'");
    if (within(target, source))
      throw Error("Cannot copy '" + src.string() + "' into itself at '" + dst.string() + "'");
  }
  std::error_code ec;
  // Sees even a dangling link as present; remove_all then deletes the link, not what it points to.
  if (fs::symlink_status(dst, ec).type() != fs::file_type::not_found) {
    fs::remove_all(dst, ec);
    if (ec) throw Error("Cannot remove '" + dst.string() + "': " + ec.message());
  }
  copy_tree_into(src, dst, 0);
}

void make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw Error("Cannot create directory '" + path.string() + "': " + ec.message());
  // Anything at path other than a directory, or a link to one, counts as a failure.
  if (!fs::is_directory(path, ec))
    throw Error("Cannot create directory '" + path.string() + "': File exists");
}

std::optional<std::string> RealSystemFiles::read(const std::string& path) {
  // An empty file gives an empty string, not nothing; exceptions other than Error pass through.
  try {
    return read_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace fennrow
