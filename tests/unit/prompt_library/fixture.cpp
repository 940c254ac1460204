#include "tests/unit/prompt_library/fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/command.h"
#include "tests/unit/prompt_library/tar_builder.h"

namespace fennrow::testing {

namespace {

std::string describe(const fs::path& p, bool with_content) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "?";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  if (S_ISLNK(st.st_mode)) return "l -> " + fs::read_symlink(p).string();
  const std::string stamp = st.st_mtim.tv_sec == kStamp ? "@T" : "@-";
  if (S_ISDIR(st.st_mode)) return std::string("d ") + mode + " " + stamp;
  if (S_ISREG(st.st_mode)) {
    std::string out = std::string("f ") + mode + " " + stamp;
    if (with_content) out += " " + slurp(p);
    return out;
  }
  return std::string("? ") + mode;
}

}  // namespace

PromptWorld::PromptWorld() : dir_("fennrow-prompts") {
  fs::create_directories(outside() / "dir");
  spit(outside() / "secret.txt", "secret");
  spit(outside() / "dir" / "file", "kept");
  fs::create_symlink("secret.txt", outside() / "link");
  fs::create_directories(prompts());
  spit(root() / "work" / ".env", "HW_TOKEN=abc\n");
  world.env.vars["FENNROW_CONTENT_URL"] = "https://content.test";
  url = "https://content.test/fennrow%20cli/prompt-library.tar.gz";
}

std::map<std::string, std::string> PromptWorld::snapshot_outside() const {
  std::map<std::string, std::string> out;
  const fs::path skip = prompts();
  for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out[it->path().lexically_relative(root()).string()] =
        describe(it->path(), true) + " @" +
        std::to_string(fs::symlink_status(it->path()).type() == fs::file_type::symlink
                           ? 0
                           : fs::last_write_time(it->path()).time_since_epoch().count());
  }
  return out;
}

std::vector<std::string> PromptWorld::tree() const {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(prompts()); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string d = describe(it->path(), true);
    const std::string rel = it->path().lexically_relative(prompts()).string();
    out.push_back(d.substr(0, 1) + " " + rel + d.substr(1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> PromptWorld::escaping_links() const {
  std::vector<std::string> out;
  const std::string inside = fs::canonical(prompts()).string() + "/";
  for (auto it = fs::recursive_directory_iterator(prompts()); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    const fs::path where = fs::weakly_canonical(it->path(), ec);
    if (ec || where.string().compare(0, inside.size(), inside) != 0)
      out.push_back(it->path().lexically_relative(prompts()).string());
  }
  return out;
}

int PromptWorld::run(const std::string& body, bool content_length, const PromptLibraryOptions& options) {
  HttpResponse r;
  r.status = 200;
  if (content_length) r.headers.push_back({"Content-Length", std::to_string(body.size())});
  r.body = body;
  world.http.responses[url] = r;
  return download(options);
}

int PromptWorld::download(Context& ctx, const PromptLibraryOptions& options) {
  return run_command(world.console, [&] {
    download_prompt_library(ctx, prompts(), prompt_library_url(world.env.vars["FENNROW_CONTENT_URL"]),
                            options);
  });
}

}  // namespace fennrow::testing
