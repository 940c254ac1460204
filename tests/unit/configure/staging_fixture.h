#pragma once

// A resource tree and a worker directory in a temporary directory, and the
// staging run over them with a prompt library step that only records.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "configure/staging_seams.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "tests/support/tree_snapshot.h"

namespace fennrow::testing {

/// Sets access and modification times (seconds, nanoseconds).
void set_times(const fs::path& p, long atime_s, long mtime_s, long mtime_ns = 0);
struct timespec mtime_of(const fs::path& p);
struct timespec atime_of(const fs::path& p);

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override;

  /// A full resource tree (no compose file): fennrow_worker/ with a
  /// Dockerfile, an executable sut.py and a package; murmelo/ with two .wav
  /// files; kestrune/ with one image; chat_template/ with one template;
  /// setup_worker.sh and k3s_manager.py.
  void make_bundle();

  WorkerPaths paths() const { return {work, work / ".env", bundle}; }
  TemplateSettings settings(const std::string& control_plane = "10.0.0.5",
                            const std::string& hw_token = "tok-0001") const;

  /// Runs the staging; returns the console lines of this run only.
  std::vector<std::string> stage(const TemplateSettings& config);
  std::vector<std::string> stage() { return stage(settings()); }

  /// The output lines of a whole first run over the full tree.
  std::vector<std::string> full_run_lines() const;

  TempDir tmp;
  fs::path bundle;
  fs::path work;
  FakeWorld world;
  /// Called by the recording prompt library step; may throw.
  std::function<void(const fs::path&)> on_prompt_library;
  std::vector<fs::path> prompt_library_calls;
};

}  // namespace fennrow::testing
