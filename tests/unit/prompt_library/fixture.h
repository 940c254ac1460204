#pragma once

// A worker directory inside a sentinel tree, and a run of the prompt library
// step against a fake content server.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "prompt_library/prompt_library.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow::testing {

/// A one-line prompt library, and the start of every extraction error line.
inline const std::string kLib = "{\"prompt\":\"hi\"}\n";
inline const std::string kExtractError = "❌ Error extracting prompt library: ";

/// root/outside/... (files, a directory, a link), root/work/.env and
/// root/work/prompts, the target directory.
class PromptWorld {
 public:
  PromptWorld();
  fs::path root() const { return dir_.path(); }
  fs::path prompts() const { return dir_.path() / "work" / "prompts"; }
  fs::path outside() const { return dir_.path() / "outside"; }

  /// Everything under root except the prompts directory: type, mode,
  /// size, modification time, content or link target, one line each.
  std::map<std::string, std::string> snapshot_outside() const;
  /// Everything inside prompts, sorted: "f name 0644 @T content",
  /// "d name 0755 @T", "l name -> target" (@T when the time is kStamp,
  /// @- otherwise).
  std::vector<std::string> tree() const;
  /// Symbolic links inside prompts that resolve outside it.
  std::vector<std::string> escaping_links() const;

  /// Serves `body` (status 200, with or without Content-Length) and runs the
  /// step; returns the exit status (0 when it returned).
  int run(const std::string& body, bool content_length = false, const PromptLibraryOptions& options = {});
  /// Runs the step against the responses already set, through `ctx` (the
  /// world's own by default), from the content server the environment
  /// names; returns the exit status (0 when it returned).
  int download(const PromptLibraryOptions& options = {}) { return download(world.ctx, options); }
  int download(Context& ctx, const PromptLibraryOptions& options = {});
  std::vector<std::string> lines() const { return world.console.lines(); }

  FakeWorld world;
  std::string url;

 private:
  TempDir dir_;
};

}  // namespace fennrow::testing
