// Times the extraction of archives made of many symbolic links, the case in
// which every new link re-checks the links unpacked before it. Each archive
// is written to a temporary file and unpacked into a fresh directory; the
// figures are the wall time of the whole extraction (listing and unpacking).
//
//   bench_prompt_library_links_bench [COUNTS...]   (default 2000 5000 20000)

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/safe_tree.h"
#include "prompt_library/prompt_library.h"

namespace fs = std::filesystem;

namespace {

struct Shape {
  const char* what;
  // name and target of link i
  std::string (*name)(int);
  std::string (*target)(int);
};

/// A gzip-compressed tar archive: directory d/, file d/t, then `count` links.
void write_archive(const std::string& path, const Shape& shape, int count) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::fprintf(stderr, "%s\n", archive_error_string(a));
    std::exit(1);
  }
  struct archive_entry* e = archive_entry_new();
  auto add = [&](const std::string& name, unsigned type, const std::string& link, const std::string& data) {
    archive_entry_clear(e);
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    if (type == AE_IFLNK) archive_entry_set_symlink(e, link.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
  };
  add("d/", AE_IFDIR, "", "");
  add("d/t", AE_IFREG, "", "target\n");
  for (int i = 0; i < count; ++i) add(shape.name(i), AE_IFLNK, shape.target(i), "");
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {2000, 5000, 20000};

  const Shape shapes[] = {
      {"side by side, each to one file", [](int i) { return "d/l" + std::to_string(i); },
       [](int) { return std::string("t"); }},
      {"side by side, each through the directory", [](int i) { return "d/l" + std::to_string(i); },
       [](int) { return std::string("../d/t"); }},
      {"each to the one before", [](int i) { return "d/c" + std::to_string(i); },
       [](int i) { return i == 0 ? std::string("t") : "c" + std::to_string(i - 1); }},
  };

  const fs::path work = fs::temp_directory_path() / ("fennrow-links-bench-" + std::to_string(::getpid()));
  std::printf("%-45s %8s %10s\n", "archive", "links", "seconds");
  for (const auto& shape : shapes) {
    for (int count : counts) {
      fs::remove_all(work);
      fs::create_directories(work / "prompts");
      const std::string archive = (work / "links.tar.gz").string();
      write_archive(archive, shape, count);
      fennrow::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      const auto root = fennrow::SafeDir::open(work / "prompts");
      const auto start = std::chrono::steady_clock::now();
      std::string outcome = "ok";
      try {
        fennrow::PromptArchiveExtractor(fd.get(), root, work / "prompts", {}).extract();
      } catch (const fennrow::Error& e) {
        outcome = e.what();
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-45s %8d %10.3f%s%s\n", shape.what, count, seconds, outcome == "ok" ? "" : "  ",
                  outcome == "ok" ? "" : outcome.c_str());
      std::fflush(stdout);
    }
  }
  fs::remove_all(work);
  return 0;
}
