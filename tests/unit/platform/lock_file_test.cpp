// The run lock's file: taken only when it is a regular file with one link
// owned by the caller; anything else put at its name is refused untouched.
#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/errors.h"
#include "tests/support/e2e.h"

namespace fennrow {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(LockFile, AMissingFileIsMadeHeldWithThePidAndRemovedAfterwards) {
  TempDir dir("lock-file");
  const fs::path lock = dir.path() / ".fennrow_cli.lock";
  {
    LockAttempt a = LockFile::try_take(lock);
    ASSERT_TRUE(a.lock);
    EXPECT_EQ(slurp(lock), std::to_string(own_pid()) + "\n");
    struct stat st;
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
  // A file left by a killed run of the same account is simply taken.
  spit(lock, "12345\n");
  EXPECT_TRUE(LockFile::try_take(lock).lock);
}

struct Planted {
  const char* name;
  std::function<void(const fs::path& lock, const fs::path& victim)> plant;
  std::string why;  // in the error text
};

class LockFileRefuses : public ::testing::TestWithParam<Planted> {};

TEST_P(LockFileRefuses, WhatIsNotItsOwnFileUntouched) {
  TempDir dir("lock-file");
  const fs::path lock = dir.path() / ".fennrow_cli.lock";
  const fs::path victim = dir.path() / "victim";
  spit(victim, "precious\n");
  GetParam().plant(lock, victim);
  try {
    LockFile::try_take(lock);
    FAIL() << "taken";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().why), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(lock.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(slurp(victim), "precious\n");
  EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockFileRefuses,
    ::testing::Values(
        Planted{"SymbolicLink", [](const fs::path& l, const fs::path& v) { fs::create_symlink(v, l); },
                "Too many levels of symbolic links"},
        Planted{"HardLink", [](const fs::path& l, const fs::path& v) { fs::create_hard_link(v, l); },
                "it has 2 links"},
        // Opened without waiting for a writer, then refused.
        Planted{"Fifo", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
                "it is not a regular file"},
        Planted{"Directory", [](const fs::path& l, const fs::path&) { fs::create_directory(l); },
                "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Root's file in an operator's directory, or another account's: refused.
// Needs root to give the file away.
TEST(LockFile, AFileOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another account";
  TempDir dir("lock-file");
  const fs::path lock = dir.path() / ".fennrow_cli.lock";
  spit(lock, "");
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  try {
    LockFile::try_take(lock);
    FAIL() << "taken";
  } catch (const Error& e) {
    EXPECT_NE(
        std::string(e.what()).find("it belongs to user ID 65534, not to this account (0); remove it when no "
                                   "run of fennrow_cli is under way"),
        std::string::npos)
        << e.what();
  }
  EXPECT_EQ(slurp(lock), "");
}

}  // namespace
}  // namespace fennrow
