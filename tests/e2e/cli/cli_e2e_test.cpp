// The built binary: command line, help, status and stop with a stand-in docker.
#include <gtest/gtest.h>

#include "tests/support/e2e.h"

namespace fennrow::testing {
namespace {

// Directory iteration has no defined order, so the names are sorted to let a test compare them
// with a literal list. Dot files such as .env count as entries, which is why an empty result means
// that nothing at all was written.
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

// Each row runs in a fresh sandbox, so a file or call left by one bad command line cannot be
// blamed on another. All rows share one contract: status 2, usage first on stderr, empty stdout,
// nothing written and nothing started.
TEST(CliE2E, MalformedCommandLinesExit2WithErrorOnStderr) {
  struct Case {
    std::vector<std::string> args;
    // A fragment that stderr must contain, not the whole message. It also labels the row when the
    // status check fails.
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"start"}, "start"},
      {{"configure", "--control_plane", "--hw_token", "t", "--accelerator_type", "cpu"},
       "argument --control_plane: expected one argument"},
      {{"configure", "--control_plane", "c", "--accelerator_type", "cpu"}, "--hw_token"},
      {{"configure", "--control_plane", "c", "--hw_token", "t", "--accelerator_type", "NVIDIA"}, "NVIDIA"},
      {{"provision", "--worker_ip", "a\nb"}, "--worker_ip"},
      // Values that .env or the compose file would not hold unchanged.
      {{"configure", "--control_plane", "$(reboot)", "--hw_token", "t", "--accelerator_type", "cpu"},
       "argument --control_plane: value '$(reboot)' cannot be written into .env and docker-compose.yaml "
       "unchanged: \"$\" would be taken for a variable by Docker Compose"},
      {{"configure", "--control_plane", "127.0.0.60 #x", "--hw_token", "t", "--accelerator_type", "cpu"},
       "value '127.0.0.60 #x' cannot be written"},
      {{"configure", "--control_plane", "c", "--hw_token", "hidden-token #def", "--accelerator_type", "cpu"},
       "argument --hw_token: value '*************#def' cannot be written into .env and docker-compose.yaml "
       "unchanged: a blank followed by \"#\" would start a comment"},
      {{"provision", "--worker_ip", "$(reboot)"},
       "argument --worker_ip: value '$(reboot)' cannot be written into .env unchanged"},
      // A token where it does not belong is masked in the error.
      {{"status", "--hw_token", "hidden-token-7788"}, "unrecognized arguments: --hw_token *************7788"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    sb.standin("docker");
    CliRun r = sb.run(c.args);
    EXPECT_EQ(r.status, 2) << c.named;
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at offset 0, so this is a starts-with test; a usage
    // text further on gives npos and fails.
    EXPECT_EQ(r.err.rfind("usage: fennrow_cli", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    // Matters for the rows that pass a token. "hidden-token #def" has 17 characters and must
    // appear as 13 asterisks plus its last four, "#def".
    EXPECT_EQ(r.err.find("hidden-token"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(sb.work()).empty());
    EXPECT_TRUE(sb.calls().empty());
  }
}

// Counterpart of UnreadableSettingsFileIsStatus1WithClearError: the same directory in place of
// .env makes a plain status end with 1, so status 0 here shows that help is answered before the
// settings are read.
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
  // The body is shell code. It appends its working directory to a file that the test reads back
  // from the sandbox root, then prints a fixed table. The doubled backslashes leave \n for the
  // shell's printf to turn into line breaks.
  sb.standin("docker", "pwd >> \"$STANDIN_DIR/docker.cwd\"\nprintf 'NAME   STATUS\\nfennrow_worker   Up\\n'");
  spit(sb.work() / ".env", "SERVER_IP=10.1.2.3\nWORKER_IP=203.0.113.9\nHW_TOKEN=super-secret-9876\n");
  CliRun r = sb.run({"status"});
  EXPECT_EQ(r.status, 0);
  // The whole text is compared, so the order of the sections and the blank lines count too. The
  // 17-character token comes out as 13 asterisks and 9876.
  EXPECT_EQ(
      r.out,
      "📊 Fennrow Worker Status\n" + std::string(40, '=') +
          "\n✅ Configured\n   Control Plane: 10.1.2.3\n   Worker IP: 203.0.113.9\n   Hardware Token: "
          "*************9876\n   After a reboot: stays down (no systemd on this host)\n   K3s Manager: not "
          "running\n\n🐳 Container "
          "Status:\nNAME   STATUS\nfennrow_worker   Up\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sb.calls(), std::vector<std::string>{"docker compose ps"});
  // pwd appends one line per call, so the equality proves both the directory and that docker ran
  // once.
  EXPECT_EQ(slurp(sb.root() / "docker.cwd"), sb.work().string() + "\n");
}

TEST(CliE2E, StatusUnconfiguredAndPsFailing) {
  Sandbox sb;
  // Fails as a docker client without its daemon would: message on stderr, status 1. The first run
  // must not get this far, since there is no .env yet.
  sb.standin("docker", "echo 'Cannot connect to the Docker daemon' >&2; exit 1");
  CliRun r = sb.run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "📊 Fennrow Worker Status\n" + std::string(40, '=') + "\n❌ Not configured\n");
  EXPECT_TRUE(sb.calls().empty());

  // SERVER_IP alone is enough to count as configured; the two absent keys are then reported as
  // Unknown instead of failing the command.
  spit(sb.work() / ".env", "SERVER_IP=s\n");
  r = sb.run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(
      r.out.find(
          "   Worker IP: Unknown\n   Hardware Token: Unknown\n   After a reboot: stays down (no systemd "
          "on this host)\n   K3s Manager: not running\n❌ Containers not running\n"),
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
  // A failed compose down leaves the status of stop at 0; only the printed line tells it from
  // success. Scripts that check the status alone see no difference.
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
  // The heading is printed before the settings are read, so it is on stdout even though the
  // command then fails.
  EXPECT_EQ(r.out, "📊 Fennrow Worker Status\n" + std::string(40, '=') + "\n");
  EXPECT_NE(r.err.find((sb.work() / ".env").string()), std::string::npos) << r.err;
  // Exactly one line break means the error is a single line, with no usage text after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(sb.calls().empty());
}

TEST(CliE2E, HardwareTokenIsMaskedInTheProcessList) {
  // The first program configure starts reads the tool's own argument list,
  // as any local user could through the process list.
  for (const std::vector<std::string>& token_args :
       {std::vector<std::string>{"--hw_token", "hidden-token-7788"},
        {"--hw_token=hidden-token-7788"},
        // Given twice: the first value, though not used, is a secret too.
        {"--hw_token", "hidden-token-1122", "--hw_token=hidden-token-7788"}}) {
    Sandbox sb;
    sb.standin("docker", "tr '\\0' ' ' < /proc/$PPID/cmdline >> \"$STANDIN_DIR/cmdline\"; echo 1024");
    sb.link_host_program("tr");
    std::vector<std::string> args = {"configure", "--control_plane", "10.0.0.1"};
    args.insert(args.end(), token_args.begin(), token_args.end());
    args.insert(args.end(), {"--accelerator_type", "cpu"});
    // The single line break answers the open-files question with an empty line.
    CliRun r = sb.run(args, std::string("\n"));
    std::string seen = slurp(sb.root() / "cmdline");
    ASSERT_FALSE(seen.empty()) << r.out << r.err;
    EXPECT_EQ(seen.find("hidden-token"), std::string::npos) << seen;
    EXPECT_NE(seen.find("*************7788"), std::string::npos) << seen;
    EXPECT_EQ(r.out.find("hidden-token"), std::string::npos);
    EXPECT_EQ(r.err.find("hidden-token"), std::string::npos);
  }
}

TEST(CliE2E, SettingsFileThatIsALinkIsRefusedNotFollowed) {
  Sandbox sb;
  sb.standin("docker");
  const fs::path target = sb.root() / "root-only";
  spit(target, "SERVER_IP=10.9.9.9\nWORKER_IP=old\nHW_TOKEN=hidden-token-7788\n");
  // The owner may still read the target, so the refusal comes from the link and not from a
  // permission error.
  fs::permissions(target, fs::perms::owner_read);
  const fs::path env = sb.work() / ".env";
  fs::create_symlink(target, env);
  const std::string refusal =
      "Error: Cannot read '" + env.string() + "': it is a symbolic link, which is not followed\n";

  // Both kinds of use are tried: provision with an address would rewrite .env, while status only
  // reads it.
  CliRun r = sb.run({"provision", "--worker_ip", "203.0.113.9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "🚀 Provisioning Fennrow Worker...\n" + std::string(50, '=') + "\n");
  EXPECT_EQ(r.err, refusal);
  r = sb.run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "📊 Fennrow Worker Status\n" + std::string(40, '=') + "\n");
  EXPECT_EQ(r.err, refusal);

  // Nothing was copied out of the target, and nothing ran.
  EXPECT_TRUE(fs::is_symlink(env));
  EXPECT_EQ(slurp(target), "SERVER_IP=10.9.9.9\nWORKER_IP=old\nHW_TOKEN=hidden-token-7788\n");
  // The link is the only entry, so no temporary copy of the target's content was left beside it.
  EXPECT_EQ(entries(sb.work()), std::vector<std::string>{".env"});
  EXPECT_TRUE(sb.calls().empty());
}

TEST(CliE2E, RewriteOfTheSettingsFileRemovesItsStaleTemporaryCopies) {
  Sandbox sb;
  sb.standin("docker");
  // Left by a run killed while it replaced .env: the token, mode 0600.
  const fs::path stale = sb.work() / "..env.tmp00c0ffee00c0ffee";
  spit(stale, "SERVER_IP=bad..name\nHW_TOKEN=hidden-token-7788\n");
  fs::permissions(stale, fs::perms::owner_read | fs::perms::owner_write);
  // The old address differs from the one passed below, so the rewrite has something to change.
  spit(sb.work() / ".env", "SERVER_IP=bad..name\nWORKER_IP=old\nHW_TOKEN=hidden-token-7788\n");

  // The rewrite happens before the control plane check, which fails at once
  // on a name that cannot resolve.
  CliRun r = sb.run({"provision", "--worker_ip", "203.0.113.9"});
  // This failure comes from the later control plane check, so the status says nothing about the
  // rewrite; the next checks do.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("✅ .env file updated\n"), std::string::npos) << r.out;
  // Only the WORKER_IP line changes; the other lines keep their values and order.
  EXPECT_EQ(slurp(sb.work() / ".env"),
            "SERVER_IP=bad..name\nWORKER_IP=203.0.113.9\nHW_TOKEN=hidden-token-7788\n");
  // Covers both the stale copy and any temporary file this rewrite made itself.
  EXPECT_EQ(entries(sb.work()), std::vector<std::string>{".env"});
}

TEST(CliE2E, ConfigureRefusesAWorkerDirectoryTheFilesCannotHold) {
  Sandbox sb;
  sb.standin("docker", "echo 1024");
  // Written as it stands, this path would break a line of .env in two, and the second half would
  // read as a SERVER_IP setting of its own.
  const fs::path dir = sb.root() / "w\nSERVER_IP=6.6.6.6";
  fs::create_directory(dir);
  CliRun r = sb.run_in(
      dir, {"configure", "--control_plane", "10.0.0.1", "--hw_token", "t", "--accelerator_type", "cpu"},
      std::string("\n"));
  EXPECT_EQ(r.status, 1);
  // Not even the heading of configure appears, so the directory is refused before any step is
  // announced.
  EXPECT_EQ(r.out, "");
  // The line break in the path is shown as a backslash and an n, which keeps the error on one
  // line.
  EXPECT_EQ(r.err,
            "Error: The worker directory '" + sb.root().string() +
                "/w\\nSERVER_IP=6.6.6.6' cannot be written into .env and docker-compose.yaml unchanged: "
                "it holds a line break\n");
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(sb.calls().empty());
}

}  // namespace
}  // namespace fennrow::testing
