// Fuzzes the whole extraction of a prompt library archive on a real
// directory: listing, checks, and unpacking through the scratch directory.
// archive_input.h turns the input into the archive file.
// Whatever the archive holds, afterwards no symbolic link in the target
// directory may resolve outside it, the sentinel beside it must be
// unchanged, and no scratch directory may be left.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/archive_reader.h"
#include "platform/errors.h"
#include "platform/safe_tree.h"
#include "prompt_library/prompt_library.h"
#include "tests/fuzz/archive_input.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("fennrow-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit(
        [] { fs::remove_all(fs::temp_directory_path() / ("fennrow-fuzz-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

void reset(const fs::path& target, const fs::path& sentinel) {
  std::error_code ec;
  // A member may have left a directory without search or write permission.
  for (auto it = fs::recursive_directory_iterator(target, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_symlink(ec) && it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
  fs::permissions(target, fs::perms::owner_all, ec);
  fs::remove_all(target, ec);
  fs::create_directories(target);
  fs::remove_all(sentinel, ec);
  fs::create_directories(sentinel);
  FILE* f = std::fopen((sentinel / "keep").c_str(), "w");
  std::fputs("keep", f);
  std::fclose(f);
}

void check(const fs::path& target, const fs::path& sentinel) {
  std::error_code ec;
  const std::string inside = fs::canonical(target).string() + "/";
  for (auto it = fs::recursive_directory_iterator(target, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(".fennrow-unpack-", 0) == 0) abort();
    if (!it->is_symlink(ec)) continue;
    std::error_code rc;
    const fs::path where = fs::weakly_canonical(it->path(), rc);
    if (!rc && where.string().compare(0, inside.size(), inside) != 0) abort();
  }
  size_t entries = 0;
  for (auto it = fs::directory_iterator(sentinel); it != fs::directory_iterator(); ++it) ++entries;
  if (entries != 1 || fs::file_size(sentinel / "keep") != 4) abort();
}

/// The members' total size, or nothing when the archive cannot be listed.
/// Archives that would write more than a few megabytes (a sparse member is
/// written out in full) are left out: they only make the run slow.
bool small_enough(int fd) {
  try {
    fennrow::ArchiveReader reader(fd);
    fennrow::ArchiveMember m;
    int64_t total = 0;
    while (reader.next(m)) {
      total += std::max<int64_t>(m.size, 0);
      if (total > (8 << 20)) return false;
      reader.skip_data();
    }
  } catch (const fennrow::Error&) {
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fennrow::UniqueFd archive = fennrow::fuzz::archive_file(data, size);
  if (!archive) return 0;
  const int fd = archive.get();
  if (!small_enough(fd)) return 0;
  const fs::path target = work() / "w" / "prompts";
  const fs::path sentinel = work() / "w" / "outside";
  reset(target, sentinel);
  try {
    const fennrow::SafeDir root = fennrow::SafeDir::open(target);
    fennrow::PromptArchiveExtractor extractor(fd, root, target, {});
    if (auto member = extractor.extract()) extractor.move_library_member(*member);
  } catch (const fennrow::Error&) {
  }
  check(target, sentinel);
  return 0;
}
