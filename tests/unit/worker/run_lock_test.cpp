// The wait for the worker directory's run lock: a real lock file in a
// temporary directory, the fake console, environment and clock (one fake
// second a try).
#include "worker/run_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/errors.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

namespace fs = std::filesystem;

using testing::FakeWorld;
using testing::TempDir;

// The members are built in the order they are declared, so dir has to stand before paths, which
// takes both of its paths from it.
struct LockWorld {
  TempDir dir;
  FakeWorld w;
  WorkerPaths paths{.work_dir = dir.path(), .config_file = dir.path() / ".env", .bundle_dir = {}};
  fs::path file() const { return dir.path() / kRunLockFile; }
};

// The PID the lock file is expected to hold. The waiting line and the give-up report both quote
// it.
const std::string kMe = std::to_string(::getpid());

TEST(RunLock, FreeDirectoryIsTakenAtOnce) {
  // The inner block ends the life of held before the last check. Letting go of the lock must also
  // remove the file, and that can only be seen after the block.
  LockWorld l;
  {
    const std::optional<LockFile> held = hold_worker_directory(l.w.ctx, l.paths);
    ASSERT_TRUE(held);
    EXPECT_TRUE(fs::exists(l.file()));
    EXPECT_EQ(l.w.console.output, "");
    EXPECT_TRUE(l.w.clock.sleeps.empty());
  }
  EXPECT_FALSE(fs::exists(l.file()));
}

// Held by another run (here: another open description in this process,
// which names this PID) for the whole limit: one waiting line, one try a
// second, then the give-up report with status 1.
TEST(RunLock, GivesUpAfterTheLimit) {
  LockWorld l;
  // The limit is read from the fake environment. With "3" and one fake second a try, the wait
  // comes to three sleeps and no real time passes.
  l.w.env.vars[kLockWaitSetting] = "3";
  LockAttempt other = LockFile::try_take(l.file());
  ASSERT_TRUE(other.lock);
  // Giving up is an ExitRequest that carries the status and the lines to print, not a return
  // value. ADD_FAILURE is reached only if the call returns.
  try {
    hold_worker_directory(l.w.ctx, l.paths);
    ADD_FAILURE() << "the lock was taken twice";
  } catch (const ExitRequest& r) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, std::vector<std::string>{"❌ Another run (process " + kMe +
                                                ") still holds this worker directory after 3 seconds; run "
                                                "the command again when it has finished"});
  }
  EXPECT_EQ(l.w.console.output, "⏳ Another run (process " + kMe +
                                    ") is using this worker directory; waiting up to 3 seconds for it to "
                                    "finish...\n");
  EXPECT_EQ(l.w.clock.sleeps, testing::seconds_list({1, 1, 1}));
  EXPECT_TRUE(fs::exists(l.file()));  // the holder's file is not touched
}

/// A clock whose n-th sleep lets the other run end.
struct ReleasingClock : testing::FakeClock {
  std::optional<LockFile>* other = nullptr;
  size_t release_at = 0;
  // The base class records the sleep first, so sleeps.size() already counts the current one. A
  // release_at of 2 therefore frees the lock during the second sleep, and 0 never matches.
  void sleep(std::chrono::milliseconds d) override {
    FakeClock::sleep(d);
    if (sleeps.size() == release_at) other->reset();
  }
};

TEST(RunLock, TakesItWhenTheHolderEnds) {
  TempDir dir;
  testing::FakeWorld w;
  ReleasingClock clock;
  // The context is put together by hand so that it holds the releasing clock; everything else
  // comes from w.
  Context ctx{w.runner, w.console, w.http, w.env, clock, w.sysfiles, w.host, w.net};
  const WorkerPaths paths{.work_dir = dir.path(), .config_file = dir.path() / ".env", .bundle_dir = {}};
  LockAttempt other = LockFile::try_take(dir.path() / kRunLockFile);
  ASSERT_TRUE(other.lock);
  // The clock keeps a pointer to the optional inside other, so other must stay alive, and in
  // place, for the whole wait.
  clock.other = &other.lock;
  clock.release_at = 2;
  // The first try fails and sleeps, the second fails and its sleep releases the lock, and the
  // third succeeds: two sleeps and a single waiting line.
  const std::optional<LockFile> held = hold_worker_directory(ctx, paths);
  EXPECT_TRUE(held);
  EXPECT_EQ(clock.sleeps, testing::seconds_list({1, 1}));
  EXPECT_EQ(w.console.lines().size(), 1u) << w.console.output;
  EXPECT_EQ(testing::slurp(dir.path() / kRunLockFile), kMe + "\n");
}

struct LimitCase {
  const char* name;
  std::optional<std::string> value;
  // Without a value here, the test expects lock_wait_seconds to throw Error.
  std::optional<int> seconds;  // nothing: refused
};

class LockWaitLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LockWaitLimit, ReadFromTheEnvironment) {
  const LimitCase& c = GetParam();
  testing::FakeEnvironment env;
  // An absent value leaves the variable unset, which is a different case from setting it to "".
  if (c.value) env.vars[kLockWaitSetting] = *c.value;
  if (c.seconds) {
    EXPECT_EQ(lock_wait_seconds(env), *c.seconds);
  } else {
    EXPECT_THROW(lock_wait_seconds(env), Error);
  }
}

// Unset and empty both give the default, while "0" is a limit of its own and not a request for the
// default. The last case has only digits but does not fit a 32-bit int, so it must be refused and
// not cut short. The lambda makes each case's name part of its test name, so names must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Values, LockWaitLimit,
                         ::testing::Values(LimitCase{"Unset", std::nullopt, kDefaultLockWaitSeconds},
                                           LimitCase{"Empty", "", kDefaultLockWaitSeconds},
                                           LimitCase{"Zero", "0", 0}, LimitCase{"Seconds", "90", 90},
                                           LimitCase{"Negative", "-5", std::nullopt},
                                           LimitCase{"Fraction", "1.5", std::nullopt},
                                           LimitCase{"Words", "ten", std::nullopt},
                                           LimitCase{"TooLarge", "99999999999", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennrow
