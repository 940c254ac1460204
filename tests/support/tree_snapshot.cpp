/*
 * Turns each entry of a directory tree into one string, so that comparing two maps shows what was
 * added, removed or changed.
 */
#include "tests/support/tree_snapshot.h"

#include <sys/stat.h>

#include <sstream>

#include "tests/support/e2e.h"

namespace fennrow::testing {

namespace fs = std::filesystem;

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    // lstat describes a link itself, not its target; an entry that cannot be examined is left out.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream v;
    // The mask keeps file type and permissions: a plain 0644 file gives 100644.
    v << std::oct << (st.st_mode & 0177777) << std::dec << " " << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) v << " " << slurp(it->path());
    if (S_ISLNK(st.st_mode)) v << " -> " << fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), root).string()] = v.str();
  }
  return out;
}

}  // namespace fennrow::testing
