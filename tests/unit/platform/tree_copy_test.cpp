// Tree copies where the worker directory and the resource tree overlap: the
// copy must never destroy its own source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "tests/support/e2e.h"
#include "tests/support/tree_snapshot.h"

namespace fennrow::testing {
namespace {

class TreeCopy : public ::testing::Test {
 protected:
  // Runs before each test, so every one starts with its own small tree: one file at the top and
  // one in a subdirectory.
  void SetUp() override {
    src = tmp.path() / "src";
    fs::create_directories(src / "sub");
    spit(src / "a.txt", "alpha");
    spit(src / "sub" / "b.txt", "beta");
  }
  TempDir tmp;
  fs::path src;
};

TEST_F(TreeCopy, OntoItselfLeavesTheTreeAsItIs) {
  const auto before = snapshot(src);
  fennrow::copy_tree(src, src);
  // The same directory spelled with a "." component and a trailing slash, so comparing the two
  // paths as text would not notice that they are one.
  fennrow::copy_tree(src, tmp.path() / "." / "src" / "");
  EXPECT_EQ(snapshot(src), before);
}

TEST_F(TreeCopy, OntoItselfThroughALinkedParentLeavesTheTreeAsItIs) {
  // "alias" leads back to the temporary directory, so alias/src and src are the same directory
  // under different names. Both directions are tried.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "alias");
  const auto before = snapshot(src);
  fennrow::copy_tree(src, tmp.path() / "alias" / "src");
  fennrow::copy_tree(tmp.path() / "alias" / "src", src);
  EXPECT_EQ(snapshot(src), before);
}

// Replacing `src` by a copy of `src/sub` would delete the source along with the target, so the
// refusal has to come before any removal.
TEST_F(TreeCopy, TargetHoldingTheSourceIsRefusedBeforeAnythingIsRemoved) {
  fs::path inner = src / "sub";
  const auto before = snapshot(src);
  try {
    fennrow::copy_tree(inner, src);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + src.string() + "'"));
  }
  EXPECT_EQ(snapshot(src), before);
}

TEST_F(TreeCopy, TargetInsideTheSourceIsRefused) {
  const auto before = snapshot(src);
  EXPECT_THROW(fennrow::copy_tree(src, src / "sub" / "copy"), Error);
  EXPECT_EQ(snapshot(src), before);
}

TEST_F(TreeCopy, LinkToASourceDirectoryIsReplacedNotFollowed) {
  fs::path dst = tmp.path() / "dst";
  // Here the target is a link to the source. Following it would mean copying the tree onto itself;
  // instead the link gives way to a real directory, and the source keeps its files.
  fs::create_directory_symlink(src, dst);
  fennrow::copy_tree(src, dst);
  EXPECT_FALSE(fs::is_symlink(dst));
  EXPECT_EQ(slurp(dst / "sub" / "b.txt"), "beta");
  EXPECT_EQ(slurp(src / "a.txt"), "alpha");
}

}  // namespace
}  // namespace fennrow::testing
