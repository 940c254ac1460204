// The real supervision seam against tiny real programs: how a run ended, a
// start failure, and a stop signal passed on to the child's process group
// (SIGTERM, then SIGKILL after the grace time).
#include "platform/supervision.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace fennrow {
namespace {

using namespace std::chrono_literals;

RunSpec sh(const std::string& script) { return {.argv = {"sh", "-c", script}, .input = Input::Closed}; }

TEST(RealSupervision, ReportsHowARunEnded) {
  RealSupervision sup;
  ChildEnd e = sup.run(sh("exit 3"));
  EXPECT_TRUE(e.started);
  EXPECT_EQ(e.exit_status, 3);
  EXPECT_EQ(e.signal, 0);

  e = sup.run(sh("kill -KILL $$"));
  EXPECT_EQ(e.signal, SIGKILL);

  e = sup.run({.argv = {"fennrow-no-such-program-x"}});
  EXPECT_FALSE(e.started);
  EXPECT_NE(e.start_error.find("fennrow-no-such-program-x"), std::string::npos) << e.start_error;
  EXPECT_EQ(sup.stop_signal(), 0);
  EXPECT_EQ(signal_name(SIGKILL), "KILL");
}

TEST(RealSupervision, AStopSignalEndsTheChildsWholeGroup) {
  RealSupervision sup(5s);
  const auto t0 = sup.now();
  // The child starts a grandchild, asks its parent (this test) to stop and
  // waits; both must go.
  char pid_file[] = "/tmp/supervision-grandchild-XXXXXX";
  const int fd = ::mkstemp(pid_file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ChildEnd e = sup.run(sh(std::string("sleep 30 & echo $! > ") + pid_file + "; kill -TERM $PPID; wait"));
  EXPECT_EQ(sup.stop_signal(), SIGTERM);
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_LT(sup.now() - t0, 5s) << "the child was not ended by the stop signal";
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  ::unlink(pid_file);
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie that nobody has reaped yet.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the grandchild outlived the stop";
  // Later waits return at once.
  const auto t1 = sup.now();
  sup.wait(10s);
  EXPECT_LT(sup.now() - t1, 1s);
}

TEST(RealSupervision, AChildThatIgnoresSigtermIsKilledAfterTheGraceTime) {
  RealSupervision sup(300ms);
  ChildEnd e = sup.run(sh("trap '' TERM; kill -HUP $PPID; while :; do sleep 0.05; done"));
  EXPECT_EQ(sup.stop_signal(), SIGHUP);
  EXPECT_EQ(e.signal, SIGKILL);
}

TEST(RealSupervision, AStopSignalCutsAPauseShort) {
  RealSupervision sup;
  ASSERT_TRUE(sup.run(sh("(sleep 0.2; kill -INT $PPID) >/dev/null 2>&1 &")).started);
  const auto t0 = sup.now();
  sup.wait(20s);
  EXPECT_EQ(sup.stop_signal(), SIGINT);
  EXPECT_LT(sup.now() - t0, 10s);
}

}  // namespace
}  // namespace fennrow
