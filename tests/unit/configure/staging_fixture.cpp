/*
 * Prepares a small worker bundle and an empty work directory below a temporary directory, and runs
 * stage_worker_files on them for the staging tests. SetUp creates the directories before
 * make_bundle fills them, and stage then returns the console lines of one run, to be compared with
 * full_run_lines. The file time helpers let a test set times beforehand and read them back after
 * the copy.
 */
#include "tests/unit/configure/staging_fixture.h"

#include <fcntl.h>

#include <sstream>

namespace fennrow::testing {

// The access time gets whole seconds only; the nanoseconds apply to the modification time.
void set_times(const fs::path& p, long atime_s, long mtime_s, long mtime_ns) {
  struct timespec times[2] = {{atime_s, 0}, {mtime_s, mtime_ns}};
  // Changes a symbolic link itself, whereas mtime_of and atime_of follow links and report on the
  // target.
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set times of " + p.string());
}

struct timespec mtime_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be read gives time 0 instead of leftover memory.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

struct timespec atime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_atim;
}

void StagingTest::SetUp() {
  bundle = tmp.path() / "bundle";
  work = tmp.path() / "work";
  fs::create_directories(bundle);
  fs::create_directories(work);
  make_bundle();
}

// The bundle has no docker-compose.yaml, which is why full_run_lines expects the warning and the
// embedded template.
void StagingTest::make_bundle() {
  fs::create_directories(bundle / "fennrow_worker" / "app");
  spit(bundle / "fennrow_worker" / "Dockerfile", "FROM python:3.11-slim\n");
  spit(bundle / "fennrow_worker" / "sut.py", "print('sut')\n");
  ::chmod((bundle / "fennrow_worker" / "sut.py").c_str(), 0751);
  spit(bundle / "fennrow_worker" / "app" / "tasks.py", "TASKS = []\n");
  fs::create_directories(bundle / "murmelo");
  spit(bundle / "murmelo" / "one.wav", "RIFF1");
  spit(bundle / "murmelo" / "two.wav", "RIFF2");
  fs::create_directories(bundle / "kestrune");
  spit(bundle / "kestrune" / "image.png", "PNG");
  fs::create_directories(bundle / "chat_template");
  spit(bundle / "chat_template" / "chatml.jinja", "{{ messages }}");
  spit(bundle / "setup_worker.sh", "#!/bin/bash\necho setup\n");
  ::chmod((bundle / "setup_worker.sh").c_str(), 0755);
  spit(bundle / "k3s_manager.py", "print('manager')\n");
}

// Values are wrapped in their exact types, such as 0LL for the count and an empty optional<double>
// for an unknown size.
TemplateSettings StagingTest::settings(const std::string& control_plane, const std::string& hw_token) const {
  return {
      {"control_plane", control_plane},
      {"worker_ip", std::string("198.51.100.7")},
      {"hw_token", hw_token},
      {"accelerator_type", std::string("cpu")},
      {"gpu_count", 0LL},
      {"gpu_size", std::optional<double>()},
      {"worker_home", work.string()},
      {"ngc_api_key", std::string()},
      {"hf_token", std::string()},
      {"local_nim_cache", std::string("/tmp/unified_model_cache")},
      {"local_vllm_cache", std::string("/tmp/unified_model_cache")},
  };
}

std::vector<std::string> StagingTest::stage(const TemplateSettings& config) {
  // Clears the output so that a second run in the same test returns its own lines only.
  // prompt_library_calls is not cleared and grows with each run.
  world.console.output.clear();
  stage_worker_files(world.ctx, paths(), config, [this](Context& ctx, const fs::path& target) {
    prompt_library_calls.push_back(target);
    ctx.console.line("(prompt library step)");
    // The hook runs after the marker line, so anything it prints or throws comes later than that
    // line.
    if (on_prompt_library) on_prompt_library(target);
  });
  return world.console.lines();
}

// The order is part of what is checked. The counts, 2 WAV files and 1 template, come from
// make_bundle and must change with it.
std::vector<std::string> StagingTest::full_run_lines() const {
  return {
      "📁 Creating worker files...",
      "📁 Extracting worker files from bundle...",
      "✅ Worker files extracted to " + (work / "fennrow_worker").string(),
      "(prompt library step)",
      "✅ Murmelo files copied: 2 WAV files",
      "✅ Kestrune files copied",
      "✅ Chat template files copied: 1 jinja templates",
      "⚠️  Warning: docker-compose.yaml not found in bundle, using embedded template",
      "✅ setup_worker.sh copied from bundle",
      "✅ k3s_manager.py copied from bundle",
      "✅ Docker Compose file created from embedded template",
      "✅ Worker files created successfully",
  };
}

}  // namespace fennrow::testing
