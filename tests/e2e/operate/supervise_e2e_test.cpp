// `supervise` run as the built binary, with a small Python program in the
// K3s manager's place: it starts the manager again when it ends, says why,
// and a stop signal ends the manager's whole process group and then the
// supervision, with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/e2e.h"

namespace fennrow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Ends with status 3 on its first run; on later ones starts a grandchild
/// (sleep), writes "manager-pid grandchild-pid" and waits.
const char* const kCrashingManagerScript = R"(import os, subprocess, sys, time
d = os.environ["STANDIN_DIR"]
with open(d + "/runs", "a+") as f:
    f.seek(0)
    n = len(f.read())
    f.write("x")
if n == 0:
    sys.exit(3)
child = subprocess.Popen(["sleep", "300"])
with open(d + "/pids.part", "w") as f:
    f.write("%d %d\n" % (os.getpid(), child.pid))
os.replace(d + "/pids.part", d + "/pids")
time.sleep(600)
)";

/// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  return !(stat >> id >> comm >> state) || state == "Z";
}

TEST(SuperviseE2E, StartsTheManagerAgainAndAStopSignalEndsItsWholeGroup) {
  Sandbox sb;
  sb.link_host_program("sleep");
  const fs::path work = sb.work();
  fs::create_directories(work / ".venv" / "bin");
  fs::create_symlink("/usr/bin/python3", work / ".venv" / "bin" / "python");
  spit(work / "k3s_manager.py", kCrashingManagerScript);

  BackgroundRun run(sb, {"supervise"}, std::nullopt, "supervise");
  ASSERT_TRUE(eventually([&] { return fs::exists(sb.root() / "pids"); }, 60s)) << run.out();
  std::ifstream pids(sb.root() / "pids");
  pid_t manager = 0, grandchild = 0;
  pids >> manager >> grandchild;
  ASSERT_GT(grandchild, 0);

  run.signal(SIGTERM);
  const CliRun end = run.wait(60s);
  EXPECT_EQ(end.status, 0) << end.out << end.err;
  EXPECT_EQ(end.err, "");
  const std::string python = (work / ".venv" / "bin" / "python").string();
  const std::string first = "🚀 Supervising the K3s Manager: " + python + " k3s_manager.py in " +
                            work.string() +
                            "\n   It is started again when it ends; SIGTERM, SIGHUP or Ctrl-C end both.\n"
                            "⚠️  K3s Manager exited with status 3 after ";
  EXPECT_TRUE(end.out.starts_with(first)) << end.out;
  EXPECT_TRUE(
      end.out.ends_with(" s; starting it again in 1 s\n"
                        "🛑 K3s Manager supervision ended by signal 15 (TERM)\n"))
      << end.out;
  EXPECT_TRUE(eventually([&] { return ended(manager) && ended(grandchild); }, 10s))
      << "the manager or its child outlived the supervision";
}

}  // namespace
}  // namespace fennrow::testing
