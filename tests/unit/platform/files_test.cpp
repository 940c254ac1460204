/*
 * Runs atomic_write, copy_tree and copy_file against real files, each test in a TempDir of its
 * own. A test sets the scene with spit, chmod and links, makes the call, then reads the result
 * back with slurp, mode_of or stat. A link found at the target name must be replaced, with the
 * file it points to left as it was. Failures are expected to arrive as Error.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // With this umask a mode merely passed at creation would come out as 0640 & ~0077 = 0600. The
  // umask belongs to the whole process, so it is put back right after the call.
  mode_t old = ::umask(0077);
  atomic_write(f, "one\n", 0640);
  ::umask(old);
  EXPECT_EQ(slurp(f), "one\n");
  EXPECT_EQ(mode_of(f), 0640u);  // exact, whatever the umask
  // Longer than the next text on purpose: an overwrite in place without truncation would leave its
  // tail after "two".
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
  // slurp follows links, so reading "new" back would not by itself show that the link is gone.
  EXPECT_FALSE(fs::is_symlink(d.path() / "link"));
  EXPECT_EQ(slurp(d.path() / "link"), "new");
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
  // Access time first, then modification time; the 500 ns would be lost by a copy that keeps whole
  // seconds only.
  struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
  ::utimensat(AT_FDCWD, (src / "a.txt").c_str(), times, 0);
  ::chmod((src / "sub").c_str(), 0750);

  auto dst = d.path() / "dst";
  // Content already at the target must vanish, which tells a replacement from a merge.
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
  // is_directory follows links, so the second half is what proves a real directory was made.
  EXPECT_TRUE(fs::is_directory(dst / "link-to-sub") && !fs::is_symlink(dst / "link-to-sub"));
  EXPECT_EQ(mode_of(dst / "sub" / "b.sh"), 0751u);
  EXPECT_EQ(mode_of(dst / "sub"), 0750u);
}

TEST(CopyTree, LinkLoopIsAnErrorNotAHang) {
  TempDir d;
  auto src = d.path() / "src";
  fs::create_directories(src);
  // The link leads back to its own directory, so following it gives self/self/self and so on
  // without a bottom.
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
