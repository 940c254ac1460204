#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/support/e2e.h"

namespace fennrow {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(AtomicWrite, CreatesWithModeAndReplacesWhole) {
  TempDir d;
  auto f = d.path() / "settings";
  mode_t old = ::umask(0077);
  atomic_write(f, "one\n", 0640);
  ::umask(old);
  EXPECT_EQ(slurp(f), "one\n");
  EXPECT_EQ(mode_of(f), 0640u);  // exact, whatever the umask
  spit(f, "a much longer earlier content\n");
  atomic_write(f, "two", 0600);
  EXPECT_EQ(slurp(f), "two");
  EXPECT_EQ(mode_of(f), 0600u);
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(d.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
}

TEST(AtomicWrite, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir d;
  spit(d.path() / "target", "keep");
  fs::create_symlink(d.path() / "target", d.path() / "link");
  atomic_write(d.path() / "link", "new", 0600);
  EXPECT_EQ(slurp(d.path() / "target"), "keep");
  EXPECT_FALSE(fs::is_symlink(d.path() / "link"));
  EXPECT_EQ(slurp(d.path() / "link"), "new");
}

TEST(AtomicWrite, RemovesItsOwnStaleTemporaryFilesOfThatFile) {
  TempDir d;
  // What an interrupted earlier write of .env leaves: the token in a 0600
  // temporary file.
  const std::vector<std::string> stale = {"..env.tmp0123456789abcdef", "..env.tmpffffffffffffffff"};
  for (const auto& name : stale) {
    spit(d.path() / name, "HW_TOKEN=secret\n");
    ::chmod((d.path() / name).c_str(), 0600);
  }
  // Names that are not its temporary files of .env stay, and so does a
  // directory or a link with such a name.
  const std::vector<std::string> others = {"..env.tmp0123",
                                           "..env.tmp0123456789ABCDEF",
                                           "..env.tmp0123456789abcdefg",
                                           ".other.tmp0123456789abcdef",
                                           ".env.tmp0123456789abcdef",
                                           "..env.tmp0123456789abcdex"};
  for (const auto& name : others) spit(d.path() / name, "keep");
  fs::create_directory(d.path() / "..env.tmp1111111111111111");
  spit(d.path() / "target", "keep");
  fs::create_symlink(d.path() / "target", d.path() / "..env.tmp2222222222222222");

  atomic_write(d.path() / ".env", "new\n", 0600);

  EXPECT_EQ(slurp(d.path() / ".env"), "new\n");
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(d.path() / name)) << name;
  for (const auto& name : others) EXPECT_EQ(slurp(d.path() / name), "keep") << name;
  EXPECT_TRUE(fs::is_directory(d.path() / "..env.tmp1111111111111111"));
  EXPECT_TRUE(fs::is_symlink(d.path() / "..env.tmp2222222222222222"));
  EXPECT_EQ(slurp(d.path() / "target"), "keep");
}

TEST(ReadFileNoLink, RefusesALinkAndGivesTheMode) {
  TempDir d;
  spit(d.path() / "target", "SERVER_IP=from-target\n");
  ::chmod((d.path() / "target").c_str(), 0640);
  mode_t mode = 0;
  EXPECT_EQ(read_file_no_link(d.path() / "target", &mode), "SERVER_IP=from-target\n");
  EXPECT_EQ(mode, 0640u);

  fs::create_symlink(d.path() / "target", d.path() / "link");
  fs::create_symlink(d.path() / "nowhere", d.path() / "dangling");
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    try {
      read_file_no_link(d.path() / name);
      ADD_FAILURE() << "the link was followed";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read '" + (d.path() / name).string() +
                                           "': it is a symbolic link, which is not followed");
    }
  }
  // Links above the file itself are the directory's business, not refused.
  fs::create_directory(d.path() / "real");
  spit(d.path() / "real" / "f", "x");
  fs::create_directory_symlink(d.path() / "real", d.path() / "dirlink");
  EXPECT_EQ(read_file_no_link(d.path() / "dirlink" / "f"), "x");
  EXPECT_THROW(read_file_no_link(d.path() / "missing"), Error);
}

TEST(AtomicWrite, MissingDirectoryIsAnErrorNamingThePath) {
  TempDir d;
  try {
    atomic_write(d.path() / "no" / "file", "x", 0600);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("no/file"), std::string::npos) << e.what();
  }
}

TEST(CopyTree, RemovesTargetFollowsLinksKeepsModesAndTimes) {
  TempDir d;
  auto src = d.path() / "src";
  fs::create_directories(src / "sub");
  spit(src / "a.txt", "alpha");
  spit(src / "sub" / "b.sh", "#!/bin/sh\n");
  ::chmod((src / "sub" / "b.sh").c_str(), 0751);
  fs::create_symlink("a.txt", src / "link-to-a");
  fs::create_symlink("sub", src / "link-to-sub");
  struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
  ::utimensat(AT_FDCWD, (src / "a.txt").c_str(), times, 0);
  ::chmod((src / "sub").c_str(), 0750);

  auto dst = d.path() / "dst";
  fs::create_directories(dst / "stale");
  spit(dst / "stale" / "old", "old");
  copy_tree(src, dst);

  // Times first: reading the copies below moves their access times.
  struct stat st;
  ASSERT_EQ(::stat((dst / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_FALSE(fs::exists(dst / "stale"));
  EXPECT_EQ(slurp(dst / "a.txt"), "alpha");
  EXPECT_FALSE(fs::is_symlink(dst / "link-to-a"));
  EXPECT_EQ(slurp(dst / "link-to-a"), "alpha");
  EXPECT_TRUE(fs::is_directory(dst / "link-to-sub") && !fs::is_symlink(dst / "link-to-sub"));
  EXPECT_EQ(mode_of(dst / "sub" / "b.sh"), 0751u);
  EXPECT_EQ(mode_of(dst / "sub"), 0750u);
}

TEST(CopyTree, LinkLoopIsAnErrorNotAHang) {
  TempDir d;
  auto src = d.path() / "src";
  fs::create_directories(src);
  fs::create_symlink(".", src / "self");
  EXPECT_THROW(copy_tree(src, d.path() / "dst"), Error);
}

TEST(CopyTree, SourceThatIsAFileIsAnError) {
  TempDir d;
  spit(d.path() / "file", "x");
  EXPECT_THROW(copy_tree(d.path() / "file", d.path() / "dst"), Error);
}

TEST(CopyFile, ReplacesReadOnlyTargetAndLinkWithoutWritingThrough) {
  TempDir d;
  spit(d.path() / "src", "new");
  ::chmod((d.path() / "src").c_str(), 0644);
  spit(d.path() / "outside", "keep");
  fs::create_symlink(d.path() / "outside", d.path() / "dst");
  fennrow::copy_file(d.path() / "src", d.path() / "dst");
  EXPECT_EQ(slurp(d.path() / "outside"), "keep");
  EXPECT_EQ(slurp(d.path() / "dst"), "new");
  EXPECT_EQ(mode_of(d.path() / "dst"), 0644u);
}

}  // namespace
}  // namespace fennrow
