// Worker file staging: the worker directory's trees and files, copied out of
// the resource tree in the bundle directory, and the compose file.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "configure/stages.h"
#include "configure/staging_seams.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "prompt_library/prompt_library.h"
#include "worker/compose_file.h"
#include "worker/compose_override.h"
#include "worker/services.h"

namespace fennrow {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetupScript = "setup_worker.sh";

/// The directories the worker container mounts, created with their parents.
constexpr const char* kMountDirs[] = {"configs/litellm_config", "configs/nginx_config", "configs/zorvin",
                                      "configs/tp_config", "results"};

std::string os_error(const std::string& what, const fs::path& p, int err) {
  return what + " '" + p.string() + "': " + std::strerror(err);
}

/// Whether `p` exists (links followed). A path that cannot be looked at for
/// any other reason than its absence is an error, not a missing entry.
bool present(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw Error(os_error("Cannot read", p, errno));
}

/// Creates one directory without parents; an existing directory is fine.
void make_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0777) == 0) return;
  int err = errno;
  std::error_code ec;
  if (err == EEXIST && fs::is_directory(p, ec)) return;
  throw Error(os_error("Cannot create directory", p, err));
}

/// Replaces the tree at `dst` by a copy of the tree at `src`. A plain file
/// where the target directory belongs is an error, never silently removed.
void replace_tree(const fs::path& src, const fs::path& dst) {
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
    throw Error("Cannot replace '" + dst.string() + "': not a directory");
  fennrow::copy_tree(src, dst);
}

/// Entries directly in `dir` whose names end in `suffix` (case significant).
long long count_entries(const fs::path& dir, const std::string& suffix) {
  long long n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++n;
  }
  if (ec) throw Error("Cannot read directory '" + dir.string() + "': " + ec.message());
  return n;
}

struct DataTree {
  const char* name;
  const char* success;  // followed by the count and count_label when count_suffix is set
  const char* count_suffix;
  const char* count_label;
  const char* warning;  // followed by the source path
};

constexpr DataTree kDataTrees[] = {
    {"murmelo", "✅ Murmelo files copied: ", ".wav", " WAV files",
     "⚠️  Warning: Murmelo directory not found in bundle at "},
    {"kestrune", "✅ Kestrune files copied", nullptr, nullptr,
     "⚠️  Warning: Kestrune directory not found in bundle at "},
    {"chat_template", "✅ Chat template files copied: ", ".jinja", " jinja templates",
     "⚠️  Warning: Chat template directory not found in bundle at "},
};

void stage_data_tree(Context& ctx, const fs::path& bundle, const fs::path& work, const DataTree& tree) {
  const fs::path src = bundle / tree.name;
  const fs::path dst = work / tree.name;
  if (!present(src)) {
    ctx.console.line(tree.warning + src.string());
    make_dir(dst);
    return;
  }
  replace_tree(src, dst);
  std::string line = tree.success;
  if (tree.count_suffix) line += std::to_string(count_entries(dst, tree.count_suffix)) + tree.count_label;
  ctx.console.line(line);
}

void stage_file(Context& ctx, const fs::path& bundle, const fs::path& work, const std::string& name) {
  const fs::path src = bundle / name;
  if (present(src)) {
    fennrow::copy_file(src, work / name);
    ctx.console.line("✅ " + name + " copied from bundle");
  } else {
    ctx.console.line("⚠️  Warning: " + name + " not found in bundle, using embedded template");
  }
}

void stage_k3s_manager(Context& ctx, const fs::path& bundle, const fs::path& work) {
  for (const fs::path& src : {bundle / kManagerScript, bundle / kWorkerSourceDir / kManagerScript}) {
    if (present(src)) {
      fennrow::copy_file(src, work / kManagerScript);
      ctx.console.line("✅ k3s_manager.py copied from bundle");
      return;
    }
  }
  ctx.console.line("⚠️  Warning: k3s_manager.py not found in bundle");
}

void write_compose_file(Context& ctx, const fs::path& work, const TemplateSettings& config) {
  const fs::path compose = work / kComposeFile;
  if (present(compose)) {
    // The tool's own file follows the new settings; any other compose file
    // (from the bundle or edited by hand) is the operator's and is kept.
    if (!own_compose_values(compose)) {
      warn_compose_kept(ctx, compose);
      return;
    }
    std::string filled = fill_template(DOCKER_COMPOSE_TEMPLATE, config);
    if (filled == fennrow::read_file(compose)) return;
    atomic_write(compose, filled, 0600);
    ctx.console.line("✅ Docker Compose file rewritten for the new settings");
    return;
  }
  // It carries the hardware token: owner only, from the moment it exists.
  atomic_write(compose, fill_template(DOCKER_COMPOSE_TEMPLATE, config), 0600);
  ctx.console.line("✅ Docker Compose file created from embedded template");
}

}  // namespace

void extract_worker_files(Context& ctx, const WorkerPaths& paths) {
  const fs::path src = fs::absolute(paths.bundle_dir) / kWorkerSourceDir;
  const fs::path dst = fs::absolute(paths.work_dir) / kWorkerSourceDir;
  if (!present(src)) {
    // Printed as a warning; staging goes on.
    ctx.console.line("❌ Warning: Worker files not found in bundle at " + src.string());
    return;
  }
  ctx.console.line("📁 Extracting worker files from bundle...");
  replace_tree(src, dst);
  ctx.console.line("✅ Worker files extracted to " + dst.string());
}

void stage_worker_files(Context& ctx, const WorkerPaths& paths, const TemplateSettings& config,
                        const PromptLibraryStep& fetch_prompt_library) {
  const fs::path bundle = fs::absolute(paths.bundle_dir);
  const fs::path work = fs::absolute(paths.work_dir);

  ctx.console.line("📁 Creating worker files...");
  extract_worker_files(ctx, paths);

  for (const char* dir : kMountDirs) make_dirs(work / dir);
  const fs::path prompts = work / kPromptsDir;
  make_dir(prompts);

  // Throws an ExitRequest (the command ends with its lines) when the library
  // cannot be had.
  fetch_prompt_library(ctx, prompts);

  for (const DataTree& tree : kDataTrees) stage_data_tree(ctx, bundle, work, tree);
  stage_file(ctx, bundle, work, kComposeFile);
  stage_file(ctx, bundle, work, kSetupScript);
  stage_k3s_manager(ctx, bundle, work);
  write_compose_file(ctx, work, config);
  ensure_compose_override(work);

  ctx.console.line("✅ Worker files created successfully");
}

void create_worker_files(Context& ctx, const WorkerPaths& paths, const TemplateSettings& config) {
  stage_worker_files(ctx, paths, config, [](Context& c, const std::filesystem::path& target) {
    download_prompt_library(c, target, prompt_library_url(service_setting(c.env, "FENNROW_CONTENT_URL")));
  });
}

}  // namespace fennrow
