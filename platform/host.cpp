#include "platform/host.h"

#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace fennrow {

UnameInfo RealHostOs::uname() {
  struct utsname u;
  if (::uname(&u) != 0) return {};
  return {u.sysname, u.nodename, u.release, u.version, u.machine};
}

std::pair<std::string, std::string> RealHostOs::libc_version() { return {"glibc", ::gnu_get_libc_version()}; }

int RealHostOs::word_size_bits() { return static_cast<int>(sizeof(void*) * 8); }

std::optional<long> RealHostOs::logical_cpus() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return n;
}

std::optional<unsigned long long> RealHostOs::root_fs_bytes() {
  struct statvfs s;
  if (::statvfs("/", &s) != 0) return std::nullopt;
  return static_cast<unsigned long long>(s.f_blocks) * s.f_frsize;
}

std::pair<unsigned long long, unsigned long long> RealHostOs::get_nofile() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) throw Error(std::string("getrlimit: ") + std::strerror(errno));
  return {rl.rlim_cur, rl.rlim_max};
}

void RealHostOs::set_nofile(unsigned long long soft, unsigned long long hard) {
  struct rlimit rl;
  rl.rlim_cur = soft;
  rl.rlim_max = hard;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) throw Error(std::string("setrlimit: ") + std::strerror(errno));
}

std::optional<std::string> RealHostOs::home_from_passwd() {
  struct passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir) return std::nullopt;
  return std::string(pw->pw_dir);
}

}  // namespace fennrow
