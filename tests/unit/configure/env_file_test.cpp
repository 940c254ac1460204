// The configure step that writes the settings file and the model cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "configure/stages.h"
#include "platform/errors.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::FakeWorld;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(EnvFile, WriterProducesExactLinesAndMode0600) {
  TempDir dir;
  TempDir cache_parent;
  FakeWorld w;
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path()};
  // An earlier, wider file is replaced and ends 0600.
  spit(paths.config_file, "OLD=1\n");
  ::chmod(paths.config_file.c_str(), 0644);
  // Only the parent of "a" exists, so the directory check further down passes only if both missing
  // levels are created.
  std::string cache = (cache_parent.path() / "a" / "cache").string();
  // The token holds a "=" and comes out as HW_TOKEN=tok=en, neither quoted nor escaped, so a
  // reader of the file has to split each line at its first "=". The size is 79 + 663/1024, which a
  // double holds exactly, so all ten decimals must appear; six significant digits would give
  // 79.6475.
  create_env_file(w.ctx, paths, "10.0.0.1", "203.0.113.7", "tok=en", 2, 79.6474609375, cache);
  EXPECT_EQ(slurp(paths.config_file),
            "SERVER_IP=10.0.0.1\n"
            "WORKER_IP=203.0.113.7\n"
            "HW_TOKEN=tok=en\n"
            "GPU_COUNT=2\n"
            "GPU_SIZE=79.6474609375\n"
            "WORKER_HOME=" +
                dir.path().string() +
                "\n"
                "\n"
                "# API Keys for model access (set your actual keys here if needed)\n"
                "NGC_API_KEY=\n"
                "HF_TOKEN=\n"
                "\n"
                "# Cache directories for models (must be absolute paths)\n"
                "LOCAL_NIM_CACHE=" +
                cache +
                "\n"
                "LOCAL_VLLM_CACHE=" +
                cache + "\n");
  // The file started as 0644, so a writer that merely truncated it and kept its mode would fail
  // here.
  EXPECT_EQ(testing::mode_of(paths.config_file), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(cache));
  EXPECT_EQ(w.console.output,
            "📝 Creating .env file...\n"
            "✅ Created unified model cache directory: " +
                cache +
                "\n"
                "✅ .env file created successfully\n");
}

TEST(EnvFile, CacheDirectoryBlockedIsOnlyAWarning) {
  TempDir dir;
  FakeWorld w;
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path()};
  // A regular file sits where the cache directory should go, which stops even root, whom
  // permission bits would not.
  spit(dir.path() / "blocker", "a file");
  std::string cache = (dir.path() / "blocker").string();
  create_env_file(w.ctx, paths, "c", "w", "t", 0, std::nullopt, cache);
  auto lines = w.console.lines();
  // Fatal, because the checks below index into the lines.
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 matches at the start only, which leaves the system's own error text
  // after the prefix open.
  EXPECT_EQ(lines[1].rfind("⚠️  Warning: Could not create cache directory: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "✅ .env file created successfully");
  EXPECT_TRUE(std::filesystem::exists(paths.config_file));
}

TEST(EnvFile, UnwritableWorkerDirectoryIsAnErrorAndNoCacheAttempt) {
  // A worker directory that cannot hold files, even for root: a path below a
  // regular file.
  TempDir dir;
  FakeWorld w;
  spit(dir.path() / "file", "x");
  auto wd = dir.path() / "file" / "work";
  WorkerPaths paths{wd, wd / ".env", wd};
  // The cache path lies in a writable directory and could be created, so its absence at the end
  // shows that the failed write stopped the step first.
  auto cache = dir.path() / "cache";
  try {
    create_env_file(w.ctx, paths, "c", "w", "t", 0, std::nullopt, cache.string());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(paths.config_file.string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_EQ(w.console.output, "📝 Creating .env file...\n");
}

}  // namespace
}  // namespace fennrow
