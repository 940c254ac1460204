// The tmux command lines as data: each one spelled out, each with a time
// limit, every one naming the one session the one way.
#include "tools/tmux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fennrow {
namespace {

using Argv = std::vector<std::string>;
using std::chrono::seconds;

TEST(Tmux, EachCommandLineAndItsLimit) {
  struct Case {
    RunSpec spec;
    Argv argv;
    seconds limit;
  };
  const std::vector<Case> cases = {
      {tmux::has_session(), {"tmux", "has-session", "-t", "=fennrow_k3s:"}, seconds(5)},
      {tmux::kill_session(), {"tmux", "kill-session", "-t", "=fennrow_k3s:"}, seconds(5)},
      {tmux::new_session(), {"tmux", "new-session", "-d", "-s", "fennrow_k3s"}, seconds(10)},
      {tmux::send_keys("cd '/srv/w'"),
       {"tmux", "send-keys", "-t", "=fennrow_k3s:", "cd '/srv/w'", "C-m"},
       seconds(10)},
      {tmux::capture_pane(500),
       {"tmux", "capture-pane", "-p", "-S", "-500", "-t", "=fennrow_k3s:"},
       seconds(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join_argv(c.argv));
    EXPECT_EQ(c.spec.argv, c.argv);
    EXPECT_EQ(c.spec.timeout, c.limit);
    EXPECT_EQ(c.spec.input, Input::Inherit);  // what differs is the caller's to set
  }
}

// The session a run names is exactly the one new-session makes.
TEST(Tmux, EveryTargetNamesTheSessionNewSessionMakes) {
  const Argv made = tmux::new_session().argv;
  ASSERT_EQ(made.at(3), "-s");
  EXPECT_EQ(made.at(4), tmux::kSession);
  EXPECT_EQ(std::string(tmux::kTarget), "=" + std::string(tmux::kSession) + ":");
  for (const RunSpec& spec :
       {tmux::has_session(), tmux::kill_session(), tmux::send_keys("x"), tmux::capture_pane(1)}) {
    const auto t = std::find(spec.argv.begin(), spec.argv.end(), "-t");
    ASSERT_NE(t, spec.argv.end());
    EXPECT_EQ(*(t + 1), tmux::kTarget);
  }
}

}  // namespace
}  // namespace fennrow
