// The systemctl and systemd-escape command lines as data, and the one test
// of whether systemd runs the host.
#include "tools/systemd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using Argv = std::vector<std::string>;

TEST(Systemd, EachCommandLineHasTheLimit) {
  const std::string unit = "fennrow-worker@srv-w.service";
  struct Case {
    RunSpec spec;
    Argv argv;
  };
  const std::vector<Case> cases = {
      {systemd::instance_name("fennrow-worker@.service", "/srv/w"),
       {"systemd-escape", "--path", "--template=fennrow-worker@.service", "/srv/w"}},
      {systemd::is_enabled(unit), {"systemctl", "is-enabled", unit}},
      {systemd::active_state_and_user(unit), {"systemctl", "show", "-p", "ActiveState", "-p", "User", unit}},
      {systemd::load_state(unit), {"systemctl", "show", "-p", "LoadState", "--value", unit}},
      {systemd::enable(unit), {"sudo", "systemctl", "enable", unit}},
      {systemd::disable(unit), {"sudo", "systemctl", "disable", unit}},
      {systemd::disable_now(unit), {"sudo", "systemctl", "disable", "--now", unit}},
      {systemd::stop(unit), {"sudo", "systemctl", "stop", unit}},
      {systemd::start_no_block(unit), {"sudo", "systemctl", "start", "--no-block", unit}},
      {systemd::daemon_reload(), {"sudo", "systemctl", "daemon-reload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join_argv(c.argv));
    EXPECT_EQ(c.spec.argv, c.argv);
    EXPECT_EQ(c.spec.timeout, std::chrono::seconds(30));
  }
}

TEST(Systemd, RunsWhereItsBootMarkExists) {
  testing::FakeSystemFiles files;
  EXPECT_FALSE(systemd::runs(files));
  files.files["/run/systemd/system"] = "";
  EXPECT_TRUE(systemd::runs(files));
}

}  // namespace
}  // namespace fennrow
