#include "platform/host.h"

#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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

namespace {

std::optional<std::string> first_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

std::optional<long> RealHostOs::physical_cores() {
  // Each online processor names the hardware threads of its core; a core is
  // one distinct list.
  std::set<std::string> cores;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    auto list = first_line(entry.path() / "topology" / "core_cpus_list");
    if (!list) list = first_line(entry.path() / "topology" / "thread_siblings_list");
    if (list && !list->empty()) cores.insert(*list);
  }
  if (!cores.empty()) return static_cast<long>(cores.size());

  // Older kernels: distinct (physical id, core id) pairs of /proc/cpuinfo.
  std::ifstream in("/proc/cpuinfo");
  std::set<std::pair<std::string, std::string>> pairs;
  std::string line, package, core;
  auto value = [](const std::string& l) {
    auto colon = l.find(':');
    std::string v = colon == std::string::npos ? "" : l.substr(colon + 1);
    std::istringstream ss(v);
    std::string word;
    ss >> word;
    return word;
  };
  while (std::getline(in, line)) {
    if (line.rfind("physical id", 0) == 0) package = value(line);
    if (line.rfind("core id", 0) == 0) core = value(line);
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (!package.empty() && !core.empty()) pairs.emplace(package, core);
      package.clear();
      core.clear();
    }
  }
  if (!package.empty() && !core.empty()) pairs.emplace(package, core);
  if (!pairs.empty()) return static_cast<long>(pairs.size());
  return std::nullopt;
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
