/*
 * Runs the status and stop commands from settings file to console text, with a scripted runner in
 * place of Docker. Each table row gets its own temporary directory and fake world, writes the
 * settings file or leaves it out, and scripts the one docker compose call before the command runs.
 * Afterwards the whole console output is compared, then the calls the runner recorded: exactly one
 * for a configured worker, none for an unconfigured one. The answers must be set before the
 * command is called, since the runner gives them back during it.
 */
#include <gtest/gtest.h>

#include "operate/status.h"
#include "operate/stop.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::FakeRunner;
using testing::FakeWorld;
using testing::spit;
using testing::TempDir;

// The full argument vector is the key under which an answer is scripted, so an argument added to
// the real command must be added here too.
const std::vector<std::string> kPs = {"docker", "compose", "ps"};
const std::vector<std::string> kDown = {"docker", "compose", "down"};
// The line about the boot unit on a host without systemd.
// The lines status adds after the settings: no systemd, no manager process.
const std::string kNoSystemd =
    "   After a reboot: stays down (no systemd on this host)\n   K3s Manager: not running\n";

struct StatusCase {
  const char* name;
  std::optional<std::string> settings;  // nothing: no settings file
  std::optional<int> ps_status;         // nothing: docker cannot be started
  std::string expected;
};

TEST(Status, Table) {
  const std::string head = "📊 Fennrow Worker Status\n" + std::string(40, '=') + "\n";
  // The token rows trace the masking: the 12 characters of abcdefghijkl become eight stars and
  // ijkl, the three of tok become three stars, and an empty token stays empty. A key that is
  // present but empty prints an empty value, whereas an absent key prints Unknown; a file holding
  // only a comment still counts as configured.
  const std::vector<StatusCase> cases = {
      {"unconfigured", std::nullopt, 0, head + "❌ Not configured\n"},
      {"configured", "SERVER_IP=10.0.0.1\nWORKER_IP=203.0.113.5\nHW_TOKEN=abcdefghijkl\n", 0,
       head +
           "✅ Configured\n   Control Plane: 10.0.0.1\n   Worker IP: 203.0.113.5\n   Hardware Token: "
           "********ijkl\n" +
           kNoSystemd + "\n🐳 Container Status:\nNAME  STATUS\nfennrow_worker up\n\n"},
      {"absent keys", "# nothing\n", 0,
       head + "✅ Configured\n   Control Plane: Unknown\n   Worker IP: Unknown\n   Hardware Token: Unknown\n" +
           kNoSystemd +
           "\n🐳 "
           "Container Status:\nNAME  STATUS\nfennrow_worker up\n\n"},
      {"empty token", "SERVER_IP=\nWORKER_IP=w\nHW_TOKEN=\n", 0,
       head + "✅ Configured\n   Control Plane: \n   Worker IP: w\n   Hardware Token: \n" + kNoSystemd +
           "\n🐳 Container "
           "Status:\nNAME  STATUS\nfennrow_worker up\n\n"},
      {"ps fails", "SERVER_IP=s\nWORKER_IP=w\nHW_TOKEN=tok\n", 1,
       head + "✅ Configured\n   Control Plane: s\n   Worker IP: w\n   Hardware Token: ***\n" + kNoSystemd +
           "❌ Containers not "
           "running\n"},
      {"docker missing", "SERVER_IP=s\nWORKER_IP=w\nHW_TOKEN=tok\n", std::nullopt,
       head + "✅ Configured\n   Control Plane: s\n   Worker IP: w\n   Hardware Token: ***\n" + kNoSystemd +
           "❌ Containers not "
           "running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeWorld w;
    WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path()};
    if (c.settings) spit(paths.config_file, *c.settings);
    // A status of 1 and a docker that cannot be started must end in the same line for the user;
    // the scripted error output must not show up in the text.
    if (c.ps_status)
      w.runner.answer(kPs, *c.ps_status, "NAME  STATUS\nfennrow_worker up\n", "some error\n");
    else
      w.runner.missing(kPs);
    show_status(w.ctx, paths);
    EXPECT_EQ(w.console.output, c.expected);
    if (c.settings) {
      ASSERT_EQ(w.runner.calls.size(), 1u);
      EXPECT_EQ(w.runner.calls[0].spec.cwd, dir.path().string());
      // Captured because status prints the table itself, under its own heading; the table's final
      // newline plus the one the console adds make the blank line at the end of the expected text.
      EXPECT_EQ(w.runner.calls[0].spec.out, Output::Capture);
    } else {
      EXPECT_TRUE(w.runner.calls.empty());
    }
  }
}

TEST(Stop, Table) {
  struct Case {
    const char* name;
    bool configured;
    std::optional<int> down_status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unconfigured", false, 0, "🛑 Stopping Fennrow Worker...\n❌ Worker not configured\n"},
      {"success", true, 0, "🛑 Stopping Fennrow Worker...\n✅ Worker stopped successfully\n"},
      {"failure", true, 3,
       "🛑 Stopping Fennrow Worker...\n❌ Error stopping worker: Command 'docker compose down' returned "
       "non-zero "
       "exit status 3.\n"},
      {"docker missing", true, std::nullopt,
       "🛑 Stopping Fennrow Worker...\n❌ Error stopping worker: [Errno 2] No such file or directory: "
       "'docker'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeWorld w;
    WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path()};
    // None of the worker's settings are in this file; that it exists is enough for stop to treat
    // the worker as configured.
    if (c.configured) spit(paths.config_file, "unreadable=never read\n");
    if (c.down_status)
      w.runner.answer(kDown, *c.down_status);
    else
      w.runner.missing(kDown);
    stop_worker(w.ctx, paths);
    EXPECT_EQ(w.console.output, c.expected);
    if (c.configured) {
      ASSERT_EQ(w.runner.calls.size(), 1u);
      EXPECT_EQ(w.runner.calls[0].spec.argv, kDown);
      EXPECT_EQ(w.runner.calls[0].spec.cwd, dir.path().string());
      // The output of down goes straight to the terminal and not through the console object, so
      // the expected texts hold only the lines stop_worker writes itself.
      EXPECT_EQ(w.runner.calls[0].spec.out, Output::Terminal);
      // Even a failed down marks the worker stopped: boot leaves it down.
      EXPECT_TRUE(std::filesystem::exists(dir.path() / ".fennrow_stopped"));
    } else {
      EXPECT_TRUE(w.runner.calls.empty());
    }
  }
}

}  // namespace
}  // namespace fennrow
