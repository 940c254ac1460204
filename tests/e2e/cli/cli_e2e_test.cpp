// The built binary: command line, help, status and stop with a stand-in docker.
#include <gtest/gtest.h>

#include "tests/support/e2e.h"

namespace fennrow::testing {
namespace {

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CliE2E, NoArgumentsPrintsHelpAndTouchesNothing) {
  Sandbox sb;
  sb.standin("docker");
  CliRun r = sb.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Fennrow Worker CLI - Complete Embedded Solution"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(entries(sb.work()).empty());
  EXPECT_TRUE(sb.calls().empty());
}

TEST(CliE2E, MalformedCommandLinesExit2WithErrorOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"start"}, "start"},
      {{"configure", "--control_plane", "--hw_token", "t", "--accelerator_type", "cpu"},
       "argument --control_plane: expected one argument"},
      {{"configure", "--control_plane", "c", "--accelerator_type", "cpu"}, "--hw_token"},
      {{"configure", "--control_plane", "c", "--hw_token", "t", "--accelerator_type", "NVIDIA"}, "NVIDIA"},
      {{"provision", "--worker_ip", "a\nb"}, "--worker_ip"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.standin("docker");
    CliRun r = sb.run(c.args);
    EXPECT_EQ(r.status, 2) << c.named;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: fennrow_cli", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_TRUE(entries(sb.work()).empty());
    EXPECT_TRUE(sb.calls().empty());
  }
}

TEST(CliE2E, SubcommandHelpDoesNotReadSettings) {
  Sandbox sb;
  sb.standin("docker");
  fs::create_directory(sb.work() / ".env");  // would fail if read
  CliRun r = sb.run({"status", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Show worker status"), std::string::npos);
  EXPECT_TRUE(sb.calls().empty());
}

TEST(CliE2E, StatusConfiguredShowsMaskedTokenAndTableFromWorkerDir) {
  Sandbox sb;
  sb.standin("docker", "pwd >> \"$STANDIN_DIR/docker.cwd\"\nprintf 'NAME   STATUS\\nfennrow_worker   Up\\n'");
  spit(sb.work() / ".env", "SERVER_IP=10.1.2.3\nWORKER_IP=203.0.113.9\nHW_TOKEN=super-secret-9876\n");
  CliRun r = sb.run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "📊 Fennrow Worker Status\n" + std::string(40, '=') +
                "\n✅ Configured\n   Control Plane: 10.1.2.3\n   Worker IP: 203.0.113.9\n   Hardware Token: "
                "*************9876\n\n🐳 Container Status:\nNAME   STATUS\nfennrow_worker   Up\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.calls(), std::vector<std::string>{"docker compose ps"});
  EXPECT_EQ(slurp(sb.root() / "docker.cwd"), sb.work().string() + "\n");
}

TEST(CliE2E, StatusUnconfiguredAndPsFailing) {
  Sandbox sb;
  sb.standin("docker", "echo 'Cannot connect to the Docker daemon' >&2; exit 1");
  CliRun r = sb.run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "📊 Fennrow Worker Status\n" + std::string(40, '=') + "\n❌ Not configured\n");
  EXPECT_TRUE(sb.calls().empty());

  spit(sb.work() / ".env", "SERVER_IP=s\n");
  r = sb.run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("   Worker IP: Unknown\n   Hardware Token: Unknown\n❌ Containers not running\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Cannot connect"), std::string::npos);  // captured, not shown
}

TEST(CliE2E, StopSuccessAndFailure) {
  Sandbox sb;
  sb.standin("docker", "echo 'Container fennrow_worker  Removed'; exit ${DOCKER_EXIT:-0}");
  CliRun r = sb.run({"stop"});
  EXPECT_EQ(r.out, "🛑 Stopping Fennrow Worker...\n❌ Worker not configured\n");
  EXPECT_TRUE(sb.calls().empty());

  spit(sb.work() / ".env", "SERVER_IP=s\n");
  r = sb.run({"stop"});
  EXPECT_EQ(r.status, 0);
  // Docker's own output reaches the terminal (here: our captured stdout) in order.
  EXPECT_EQ(r.out,
            "🛑 Stopping Fennrow Worker...\nContainer fennrow_worker  Removed\n✅ Worker stopped "
            "successfully\n");
  EXPECT_EQ(sb.calls(), std::vector<std::string>{"docker compose down"});

  sb.env["DOCKER_EXIT"] = "1";
  r = sb.run({"stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "🛑 Stopping Fennrow Worker...\nContainer fennrow_worker  Removed\n❌ Error stopping worker: "
            "Command "
            "'docker compose down' returned non-zero exit status 1.\n");
}

TEST(CliE2E, UnreadableSettingsFileIsStatus1WithClearError) {
  Sandbox sb;
  sb.standin("docker");
  fs::create_directory(sb.work() / ".env");  // exists, cannot be read as a file
  CliRun r = sb.run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "📊 Fennrow Worker Status\n" + std::string(40, '=') + "\n");
  EXPECT_NE(r.err.find((sb.work() / ".env").string()), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(sb.calls().empty());
}

TEST(CliE2E, HardwareTokenIsMaskedInTheProcessList) {
  // The first program configure starts reads the tool's own argument list,
  // as any local user could through the process list.
  for (const std::vector<std::string>& token_args :
       {std::vector<std::string>{"--hw_token", "hidden-token-7788"}, {"--hw_token=hidden-token-7788"}}) {
    Sandbox sb;
    sb.standin("docker", "tr '\\0' ' ' < /proc/$PPID/cmdline >> \"$STANDIN_DIR/cmdline\"; echo 1024");
    sb.link_host_program("tr");
    std::vector<std::string> args = {"configure", "--control_plane", "10.0.0.1"};
    args.insert(args.end(), token_args.begin(), token_args.end());
    args.insert(args.end(), {"--accelerator_type", "cpu"});
    CliRun r = sb.run(args, std::string("\n"));
    std::string seen = slurp(sb.root() / "cmdline");
    ASSERT_FALSE(seen.empty()) << r.out << r.err;
    EXPECT_EQ(seen.find("hidden-token"), std::string::npos) << seen;
    EXPECT_NE(seen.find("*************7788"), std::string::npos) << seen;
    EXPECT_EQ(r.out.find("hidden-token"), std::string::npos);
    EXPECT_EQ(r.err.find("hidden-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace fennrow::testing
