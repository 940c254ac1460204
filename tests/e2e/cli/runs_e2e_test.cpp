// The built fennrow_cli run beside itself and interrupted, with `stop` as the
// run under test: its `docker compose down` stand-in holds the run as long as
// the test wants, like a slow Docker. One run at a time holds a worker
// directory (a second waits, or gives up after its limit), and a signal ends
// the running program's whole process group, the run's lock file included.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock_file.h"
#include "tests/support/e2e.h"

namespace fennrow::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStopping = "🛑 Stopping Fennrow Worker...\n";
// Docker's own output reaches the terminal (here: the run's standard output).
constexpr const char* kStopped =
    " Container fennrow_worker  Removed (stand-in)\n✅ Worker stopped successfully\n";
constexpr const char* kLockFile = ".fennrow_cli.lock";

// `docker compose down` notes its process group, starts a program of its own
// in the background (the group's other member), and holds until the test
// creates `release`. With `ignore_term` the whole group ignores SIGTERM.
const char* kDocker = R"SH(
case "$1 ${2:-}" in
  "compose down")
    if [[ -f $STANDIN_DIR/ignore_term ]]; then trap '' TERM; fi
    sleep 300 &
    echo "$$ $!" >> "$STANDIN_DIR/down.pids"
    for ((i = 0; i < 3000; i++)); do [[ -f $STANDIN_DIR/release ]] && break; sleep 0.02; done
    kill $! 2>/dev/null
    echo " Container fennrow_worker  Removed (stand-in)" ;;
  *) echo "stand-in docker: unsupported: $*" >&2; exit 1 ;;
esac
)SH";

/// Processes of the group `pgid` that still run (zombies do not).
std::vector<long> living_members(long pgid) {
  std::vector<long> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') out.push_back(std::stol(name));
  }
  return out;
}

class RunsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.standin("docker", kDocker);
    sb.link_host_program("sleep");
    spit(sb.work() / ".env", "SERVER_IP=10.0.0.1\n");
  }

  /// The `compose down` runs started so far: their process group (the
  /// stand-in leads its own) and background program.
  std::vector<std::pair<long, long>> downs() const {
    std::vector<std::pair<long, long>> out;
    std::istringstream in(slurp(sb.root() / "down.pids"));
    long group = 0, background = 0;
    while (in >> group >> background) out.emplace_back(group, background);
    return out;
  }

  void release() const { spit(sb.root() / "release", ""); }

  Sandbox sb;
};

std::string waiting_line(pid_t holder, const std::string& limit) {
  return "⏳ Another run (process " + std::to_string(holder) +
         ") is using this worker directory; waiting up to " + limit + " for it to finish...\n";
}

TEST_F(RunsE2E, SecondRunWaitsForTheFirstAndNamesIt) {
  BackgroundRun first(sb, {"stop"}, std::nullopt, "first");
  ASSERT_TRUE(eventually([&] { return downs().size() == 1; }, 30s)) << first.out();
  sb.env["FENNROW_LOCK_WAIT_SECONDS"] = "60";
  BackgroundRun second(sb, {"stop"}, std::nullopt, "second");
  const std::string waiting = waiting_line(first.pid(), "60 seconds");
  ASSERT_TRUE(eventually([&] { return second.out() == waiting; }, 30s)) << second.out();
  // It waits: nothing of it has run, and the first one's program is untouched.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(downs().size(), 1u);
  EXPECT_FALSE(living_members(downs()[0].first).empty());

  release();
  const CliRun a = first.wait(30s);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, std::string(kStopping) + kStopped);
  const CliRun b = second.wait(30s);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, waiting + kStopping + kStopped);
  EXPECT_EQ(downs().size(), 2u);
  EXPECT_FALSE(fs::exists(sb.work() / kLockFile));
}

TEST_F(RunsE2E, SecondRunGivesUpAfterItsLimit) {
  BackgroundRun first(sb, {"stop"}, std::nullopt, "first");
  ASSERT_TRUE(eventually([&] { return downs().size() == 1; }, 30s)) << first.out();
  sb.env["FENNROW_LOCK_WAIT_SECONDS"] = "1";
  const CliRun b = sb.run({"stop"}, std::nullopt, 30);
  EXPECT_EQ(b.status, 1) << b.err;
  EXPECT_EQ(b.out, waiting_line(first.pid(), "1 second") + "❌ Another run (process " +
                       std::to_string(first.pid()) +
                       ") still holds this worker directory after 1 second; run the command again when it "
                       "has finished\n");
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(downs().size(), 1u);
  // The first run goes on, and its lock with it.
  EXPECT_TRUE(fs::exists(sb.work() / kLockFile));
  release();
  const CliRun a = first.wait(30s);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, std::string(kStopping) + kStopped);
}

TEST_F(RunsE2E, StatusTakesNoLock) {
  BackgroundRun first(sb, {"stop"}, std::nullopt, "first");
  ASSERT_TRUE(eventually([&] { return downs().size() == 1; }, 30s)) << first.out();
  sb.env["FENNROW_LOCK_WAIT_SECONDS"] = "0";
  const CliRun s = sb.run({"status"}, std::nullopt, 30);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out.find("⏳"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("Another run"), std::string::npos) << s.out;
  release();
  EXPECT_EQ(first.wait(30s).status, 0);
}

// A directory that is not configured is not locked: provision and stop only
// say so, even while another run holds it (here: the test), and leave no
// file there.
TEST(RunLockE2E, UnconfiguredDirectoryIsNotLocked) {
  Sandbox sb;
  sb.env["FENNROW_LOCK_WAIT_SECONDS"] = "0";
  {
    LockAttempt held = LockFile::try_take(sb.work() / kLockFile);
    ASSERT_TRUE(held.lock);
    const CliRun stop = sb.run({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, std::string(kStopping) + "❌ Worker not configured\n");
    const CliRun provision = sb.run({"provision"});
    EXPECT_EQ(provision.status, 1) << provision.err;
    EXPECT_EQ(provision.out, "🚀 Provisioning Fennrow Worker...\n" + std::string(50, '=') +
                                 "\n❌ Not configured. Run: ./fennrow_cli configure --help\n");
  }
  for (const char* command : {"stop", "provision"}) {
    sb.run({command});
    EXPECT_TRUE(fs::is_empty(sb.work())) << command;
  }
}

// A signal ends the running program's whole process group within the grace
// time, removes the lock file, and ends the run with 128 + the signal after
// one line. A group that ignores SIGTERM is killed when the grace time is over.
struct SignalCase {
  const char* name;
  int sig;
  const char* line;
  bool ignore_term;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class InterruptE2E : public RunsE2E, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(InterruptE2E, EndsTheChildsGroupAndTheRun) {
  const SignalCase& c = GetParam();
  if (c.ignore_term) spit(sb.root() / "ignore_term", "");
  BackgroundRun run(sb, {"stop"}, std::nullopt, "run");
  ASSERT_TRUE(eventually([&] { return downs().size() == 1; }, 30s)) << run.out();
  const long group = downs()[0].first;
  ASSERT_GE(living_members(group).size(), 2u);  // the stand-in and its background program
  ASSERT_TRUE(fs::exists(sb.work() / kLockFile));

  run.signal(c.sig);
  // The grace time for SIGTERM is 2 s; the rest is slack for a loaded machine.
  const CliRun r = run.wait(c.ignore_term ? 6s : 4s);
  EXPECT_EQ(r.status, 128 + c.sig) << r.err;
  EXPECT_EQ(r.out, std::string(kStopping) + c.line + "\n");
  EXPECT_EQ(r.err, "");
  // The group's background program went with it.
  EXPECT_EQ(living_members(group), std::vector<long>{});
  EXPECT_FALSE(fs::exists(sb.work() / kLockFile));
}

// A signal while the open-files question waits for its answer (standard
// input stays open, nothing comes): the run ends at once, the prompt's line
// is ended, and nothing after the question runs.
TEST(QuestionE2E, InterruptEndsTheWaitForTheAnswer) {
  Sandbox sb;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  BackgroundRun run(
      sb, {"configure", "--control_plane", "10.0.0.1", "--hw_token", "t", "--accelerator_type", "cpu"},
      std::nullopt, "question", fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(eventually([&] { return run.out().find("Enter nofile limit") != std::string::npos; }, 30s))
      << run.out();
  run.signal(SIGINT);
  const CliRun r = run.wait(3s);
  ::close(fds[1]);
  EXPECT_EQ(r.status, 130) << r.err;
  const std::string end = "1048576): \n❌ Interrupted by SIGINT: the run was stopped; run the command again\n";
  ASSERT_GE(r.out.size(), end.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_EQ(sb.calls(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(sb.work()));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, InterruptE2E,
    ::testing::Values(
        SignalCase{"Term", SIGTERM, "❌ Interrupted by SIGTERM: the run was stopped; run the command again",
                   false},
        SignalCase{"Int", SIGINT, "❌ Interrupted by SIGINT: the run was stopped; run the command again",
                   false},
        SignalCase{"Hup", SIGHUP, "❌ Interrupted by SIGHUP: the run was stopped; run the command again",
                   false},
        SignalCase{"TermIgnored", SIGTERM,
                   "❌ Interrupted by SIGTERM: the run was stopped; run the command again", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennrow::testing
