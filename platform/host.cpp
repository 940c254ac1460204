/*
 * Gathers facts about the running system from C library calls and from the text the kernel offers
 * under /sys and /proc. Lookups that return an optional leave it empty when their source is absent
 * or does not parse, while the open-files limit and an unlistable /proc throw Error. processes()
 * reads three files per numeric entry and joins what the parsing helpers extract. No results are
 * kept between calls, so each one asks the system afresh.
 */
#include "platform/host.h"

#include <dirent.h>
#include <gnu/libc-version.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  // A blank line gives an empty string, not nothing, so callers test for both.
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
    // Accepts cpu0 or cpu12, but not cpufreq, cpuidle or a bare cpu.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos)
      continue;
    auto list = first_line(entry.path() / "topology" / "core_cpus_list");
    if (!list) list = first_line(entry.path() / "topology" / "thread_siblings_list");
    // If cpu0 and cpu4 both list "0,4" and cpu1 and cpu5 both list "1,5", the set ends with two
    // entries: two cores.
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
    // A blank line ends one processor's block. Clearing both values keeps an incomplete block from
    // borrowing its predecessor's. The pair matters because core ids repeat across packages: (0,0)
    // and (1,0) are two cores.
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (!package.empty() && !core.empty()) pairs.emplace(package, core);
      package.clear();
      core.clear();
    }
  }
  // The last block may end without a blank line.
  if (!package.empty() && !core.empty()) pairs.emplace(package, core);
  if (!pairs.empty()) return static_cast<long>(pairs.size());
  return std::nullopt;
}

std::optional<unsigned long long> RealHostOs::root_fs_bytes() {
  struct statvfs s;
  if (::statvfs("/", &s) != 0) return std::nullopt;
  // f_blocks counts units of f_frsize, not f_bsize: 26214400 blocks of 4096 bytes make
  // 107374182400. The cast comes first so the product is computed in the wide type.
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
  // Copied at once, because getpwuid returns static storage that a later call may overwrite.
  return std::string(pw->pw_dir);
}

namespace {

std::optional<std::string> slurp(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

/// The fields of /proc/PID/stat after the command name, which may itself
/// hold blanks and parentheses: it ends at the last ')'.
std::optional<long> parent_from_stat(const std::string& stat) {
  // In "42 (a) b) S 7" the last ')' follows b; p starts at S, moves to the next blank, and strtol
  // reads 7. The length check keeps p inside the text.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  // ") S PPID ..."
  const char* p = stat.c_str() + close + 2;
  while (*p && *p != ' ') ++p;
  char* end = nullptr;
  const long ppid = std::strtol(p, &end, 10);
  if (end == p) return std::nullopt;
  return ppid;
}

std::optional<unsigned> real_uid_from_status(const std::string& status) {
  // The newline ties the match to a line start. The real ID is the first number after the 5
  // matched characters.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const unsigned long uid = std::strtoul(status.c_str() + at + 5, &end, 10);
  if (end == status.c_str() + at + 5) return std::nullopt;
  return static_cast<unsigned>(uid);
}

}  // namespace

std::vector<ProcessEntry> RealHostOs::processes() {
  std::vector<ProcessEntry> list;
  DIR* proc = ::opendir("/proc");
  if (!proc) throw Error(std::string("cannot list /proc: ") + std::strerror(errno));
  while (const dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + d->d_name;
    const auto stat = slurp(base + "/stat");
    const auto status = slurp(base + "/status");
    const auto cmdline = slurp(base + "/cmdline");
    if (!stat || !status || !cmdline) continue;  // ended meanwhile
    const auto ppid = parent_from_stat(*stat);
    const auto uid = real_uid_from_status(*status);
    // A process that ended after its files were opened can leave empty text, which fails to parse
    // and is skipped here.
    if (!ppid || !uid) continue;
    ProcessEntry e{.pid = pid, .ppid = *ppid, .uid = *uid};
    // "ls\0-l\0" gives "ls" and "-l", then start reaches the size, 6. Empty arguments between two
    // NULs are kept, and an empty cmdline leaves argv empty.
    for (size_t start = 0; start < cmdline->size();) {
      size_t nul = cmdline->find('\0', start);
      if (nul == std::string::npos) nul = cmdline->size();
      e.argv.push_back(cmdline->substr(start, nul - start));
      start = nul + 1;
    }
    char cwd[4096];
    const ssize_t n = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd);
    // readlink adds no terminator, and a full buffer may mean a cut path, so that is left out.
    // Without cwd the process is still listed.
    if (n > 0 && static_cast<size_t>(n) < sizeof cwd) e.cwd = std::string(cwd, static_cast<size_t>(n));
    list.push_back(std::move(e));
  }
  ::closedir(proc);
  return list;
}

bool RealHostOs::send_signal(long pid, int signal) {
  // kill takes 0 as the caller's process group and negative numbers as groups or, for -1, every
  // process it may signal; the guard limits this to one process.
  return pid > 0 && ::kill(static_cast<pid_t>(pid), signal) == 0;
}

unsigned RealHostOs::effective_uid() { return ::geteuid(); }

std::optional<std::string> RealHostOs::user_name(unsigned uid) {
  struct passwd* pw = ::getpwuid(uid);
  if (!pw || !pw->pw_name) return std::nullopt;
  return std::string(pw->pw_name);
}

}  // namespace fennrow
