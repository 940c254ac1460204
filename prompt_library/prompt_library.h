#pragma once

// The prompt library: download of the archive and its safe extraction into
// the worker's prompts directory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/context.h"

namespace fennrow {

class SafeDir;

inline constexpr const char* kPromptLibraryFile = "prompt-library.jsonl";
inline constexpr const char* kPromptArchiveFile = "prompt-library.tar.gz";
/// Path of the archive on the content server, its blank sent as %20.
inline constexpr const char* kPromptLibraryPath = "/fennrow%20cli/prompt-library.tar.gz";

struct PromptLibraryOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  long max_redirects = 10;
  /// The lowest-rate rule: a download that brings fewer than
  /// `min_rate_bytes_per_second` over a window of `rate_window` ends.
  uint64_t min_rate_bytes_per_second = 1024;
  std::chrono::milliseconds rate_window{std::chrono::seconds(60)};  // on the context's monotonic clock
  /// Regular members whose data the listing pass already writes to a
  /// temporary file (one descriptor each), so that an archive of few
  /// members is decompressed once. Past this, the unpacking pass reads the
  /// archive again.
  size_t max_held_files = 64;
  /// Members remembered from the listing pass; past this, the unpacking
  /// pass reads the headers again.
  size_t max_listed_members = 10000;
};

/// Downloads the prompt library from `url` (prompt_library_url) and safely
/// unpacks it into target_dir; on failure throws an ExitRequest with its
/// lines. Options other than the standard ones set other limits.
void download_prompt_library(Context& ctx, const std::filesystem::path& target_dir, const std::string& url,
                             const PromptLibraryOptions& options = {});

/// The library address: the content server's base address and the fixed path.
std::string prompt_library_url(std::string content_base);

/// The archive file while the download still writes it.
class GrowingArchive {
 public:
  virtual ~GrowingArchive() = default;
  /// Blocks until `offset + want` bytes are written or the file is complete;
  /// true when the file then holds a byte at `offset`. Throws Error when the
  /// download ended without a complete file.
  virtual bool wait(int64_t offset, size_t want) = 0;
  /// The size the file is known to reach: the bytes written so far, or
  /// the length the server announced when that is larger.
  virtual uint64_t known_size() const = 0;
  /// Blocks until the file is complete and returns its size. Throws as wait().
  virtual uint64_t complete_size() = 0;
};

/// Lists, checks and unpacks one archive into a directory. Every failure
/// throws Error: a refusal of the archive's content (kind Refusal) with its
/// exact text, the archive's own format error (Corrupt) as the reader tells
/// it, a failed system call while writing a member with the member's name,
/// anything else with a one-line description.
class PromptArchiveExtractor {
 public:
  /// `archive_fd` is the archive file, read from its start; `root` is the
  /// target directory, open; `target_abs` its absolute path.
  PromptArchiveExtractor(int archive_fd, const SafeDir& root, const std::filesystem::path& target_abs,
                         const PromptLibraryOptions& options);
  ~PromptArchiveExtractor();

  /// Lists and checks every member, then unpacks them in archive order.
  /// Returns the stored name of the library member: the first regular file
  /// whose name ends in ".jsonl".
  std::optional<std::string> extract();

  /// The first half of extract(): lists and checks every member, holding
  /// the data of the first few regular ones in a scratch directory. With
  /// `growing`, it reads the archive while it is being written, and the
  /// free space it counts on is what will be left once it is complete.
  /// Thread-safe against the writer of a growing archive only.
  void list(GrowingArchive* growing = nullptr);
  /// The second half: unpacks the listed members in archive order and
  /// returns the library member's stored name.
  std::optional<std::string> unpack();

  /// Moves the library member, when it is (still) a regular file, to the
  /// library file at the top of the target directory. False when there is
  /// no such regular file.
  bool move_library_member(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fennrow
