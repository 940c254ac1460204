// The provision sequence against fakes: address settling, the reachability
// verdicts, cleanup, start, table and summary, with exact output.
#include "operate/provision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "operate/python_packages.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "tests/support/transcripts.h"
#include "worker/compose_file.h"

namespace fennrow {
namespace {

using testing::erased;
using testing::FakeRunner;
using testing::FakeWorld;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Printed right under the title line in the outputs compared here. Error blocks close with a
// longer rule of 60, which the tests that need it build themselves.
const std::string kRule50(50, '=');

// The cleanup runs as runner.commands() gives them, in the order provision must issue them.
// CleanupStartFailureTest cuts a prefix out of this list by index and keeps an argv copy of it, so
// both must change together.
const std::vector<std::string> kCleanupCommands = {
    "docker stop fennrow_worker info_worker",
    "docker rm -f fennrow_worker info_worker",
    "docker network rm fennrow-worker-network",
    "docker compose down -v --remove-orphans",
};

// The argument goes in as a whole line and must bring its own newline. "" leaves the key out,
// while "WORKER_IP=\n" keeps the key with an empty value; the address tests treat these as
// different situations.
std::string env_text(const std::string& worker_ip_line) {
  return "SERVER_IP=10.1.2.3\n" + worker_ip_line + "HW_TOKEN=tok-abcdef123456\nGPU_COUNT=0\n";
}

// Comparing text cannot tell an untouched file from one replaced with the same text. A replacement
// through a new file shows up as a different inode number.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Joins the parts in order, and an empty part adds nothing: {{"a", "b"}, {}, {"c"}} gives a, b, c.
// This lets a test put a row's own lines between fixed ones.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// GoogleTest builds a new fixture for each test, so the directory, the fakes and their records
// start fresh. A test writes the settings file, scripts the answers it cares about, calls
// provision() once or more, and then reads the console text and the recorded runs, probes and
// sleeps.
class ProvisionTest : public ::testing::Test {
 protected:
  TempDir dir{"provision-unit"};
  // Initialised from dir, so dir must stay declared above it: members are set up in declaration
  // order.
  WorkerPaths paths{dir.path(), dir.path() / ".env", dir.path() / "bundle"};
  FakeWorld w;

  // Without this answer a test that reaches the K3s manager step would depend on what the fake
  // says to an unscripted package check.
  ProvisionTest() { packages_pass(); }

  /// The environment's Python packages pass their check.
  void packages_pass(const std::string& report =
                         "psutil\tok\t/usr/lib/python3/dist-packages/psutil/__init__.py\n"
                         "docker\tok\t/usr/lib/python3/dist-packages/docker/__init__.py\n"
                         "uvicorn\tok\t/usr/lib/python3/dist-packages/uvicorn/__init__.py\n"
                         "fastapi\tok\t/usr/lib/python3/dist-packages/fastapi/__init__.py\n") {
    // The answer is tied to this exact command line: the Python inside the worker directory's
    // .venv, the check script, and the package names in this order. The report has one line per
    // package, with name, verdict and detail separated by tabs; the detail is a file path for "ok"
    // and the exception text for "failed".
    w.runner.answer({(dir.path() / ".venv" / "bin" / "python").string(), "-c", kModuleCheckScript, "psutil",
                     "docker", "uvicorn", "fastapi"},
                    0, report);
  }

  // Sets the mode explicitly, so that the file starts out owner-only whatever the umask is.
  // AddressTest relies on this when it checks that a rewritten file still has mode 0600.
  void write_env(const std::string& text) {
    spit(paths.config_file, text);
    std::filesystem::permissions(paths.config_file, std::filesystem::perms(0600));
  }

  /// Runs provision; the exit status it asks for, or 0 when it returns.
  int provision(const std::optional<std::string>& worker_ip = std::nullopt) {
    // run_command gets the same fake console that lines() reads, so text it prints for a failure
    // is compared together with provision's own lines.
    return run_command(w.console, [&] { provision_worker(w.ctx, paths, worker_ip); });
  }

  std::vector<std::string> lines() const { return w.console.lines(); }
  /// The n lines printed right after the first line equal to `line` (fewer
  /// when the output ends sooner; none when the line is missing).
  std::vector<std::string> following(const std::string& line, size_t n) const {
    auto all = lines();
    auto it = std::find(all.begin(), all.end(), line);
    if (it == all.end()) return {};
    ++it;
    // The cap keeps the end iterator inside the output. With the match at index 7 of 9 lines and n
    // = 2, one line is left and one is returned. A test can therefore ask for more lines than it
    // expects, to prove that nothing else follows.
    return {it, it + static_cast<long>(std::min<size_t>(n, static_cast<size_t>(all.end() - it)))};
  }

  /// Lines printed before the reachability test.
  std::vector<std::string> head(size_t n) const {
    auto all = lines();
    // Output shorter than n comes back whole, so a run that stopped early fails the comparison
    // instead of reading past the end.
    return {all.begin(), all.begin() + static_cast<long>(std::min(n, all.size()))};
  }
};

// Pins the full successful run: the exact text, the one probe, the order and settings of the
// docker runs, the single sleep, and a settings file left as it was.
TEST_F(ProvisionTest, ConfiguredWorkerRunsEveryStepInOrder) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  w.runner.answer({"docker", "compose", "ps"}, 0, "NAME  STATUS\nfennrow_worker  Up\n");
  // No address is given on this run, so the settings file must come out byte for byte the same;
  // the last check compares against this copy.
  std::string env_before = slurp(paths.config_file);

  ASSERT_EQ(provision(), 0);

  // The worker directory has no fennrow_worker/sut.py: no survey step.
  EXPECT_EQ(lines(), testing::provision_lines(
                         {.worker_ip = "203.0.113.7",
                          .server_ip = "10.1.2.3",
                          .table = {"NAME  STATUS", "fennrow_worker  Up"},
                          .bootstrap = erased(testing::kBootstrapLines, testing::kSurveyStepLines),
                          .masked_token = "************3456"}));
  // The token has 16 characters and is shown as 12 stars plus its last four, 3456. This check
  // covers the whole output, not just the summary line.
  EXPECT_EQ(w.console.output.find("tok-abcdef123456"), std::string::npos);

  // An assertion rather than an expectation, because the next lines index the first probe. Exactly
  // one entry also means that a successful probe is not repeated.
  ASSERT_EQ(w.net.probes.size(), 1u);
  EXPECT_EQ(w.net.probes[0].host, "10.1.2.3");
  EXPECT_EQ(w.net.probes[0].port, 6379);
  EXPECT_EQ(w.net.probes[0].limit, std::chrono::milliseconds(5000));

  // Docker lines: the four cleanup runs, start and table, all captured and
  // run in the worker directory; the bootstrap follows.
  std::vector<std::string> docker_lines = kCleanupCommands;
  docker_lines.push_back("docker compose up --build --force-recreate -d");
  docker_lines.push_back("docker compose ps");
  auto commands = w.runner.commands();
  // Guards the iterator range and the indexing below: six docker runs must have been recorded
  // before they are compared.
  ASSERT_GE(commands.size(), docker_lines.size());
  // Only the first six runs are compared, since the bootstrap adds its own commands after them.
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + docker_lines.size()), docker_lines);
  for (size_t i = 0; i < docker_lines.size(); ++i) {
    // calls and commands() are taken to run in parallel, so commands[i] names the run whose
    // settings failed.
    const RunSpec& s = w.runner.calls[i].spec;
    EXPECT_EQ(s.cwd, dir.path().string()) << commands[i];
    EXPECT_EQ(s.out, Output::Capture) << commands[i];
    EXPECT_EQ(s.err, Output::Capture) << commands[i];
  }
  // The run right after the table is the bootstrap's first one, so nothing else is started in
  // between.
  EXPECT_EQ(commands[docker_lines.size()], "python3 -m venv .test-venv");
  // One pause of five seconds in the whole run. The clock is a fake that records the request, so
  // the test does not wait.
  EXPECT_EQ(w.clock.sleeps, testing::seconds_list({5}));
  EXPECT_EQ(slurp(paths.config_file), env_before);
}

// Notes how many sleeps had happened at the time of each docker run. The four cleanup runs and the
// start see 0, the table sees 1, so the pause lies exactly between the last two. Checking the list
// of sleeps alone would not show where the pause falls.
TEST_F(ProvisionTest, TheFixedWaitComesBetweenStartAndTable) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  std::vector<size_t> sleeps_seen;
  w.runner.handler = [&](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv.size() > 1 && s.argv[0] == "docker") sleeps_seen.push_back(w.clock.sleeps.size());
    // An empty result means the handler only watches; the fake then answers the run as it would
    // without a handler.
    return std::nullopt;
  };
  ASSERT_EQ(provision(), 0);
  EXPECT_EQ(sleeps_seen, (std::vector<size_t>{0, 0, 0, 0, 0, 1}));
}

// One row gives the starting WORKER_IP line and the argument, and what must come out: printed
// lines, summary address and file text.
struct AddressCase {
  std::string name;
  std::string worker_ip_line;  // in the settings file
  // Unset means no argument at all. An empty string is a separate input, and the
  // EmptyGivenCountsAsNotGiven row expects it to fall back to the configured address.
  std::optional<std::string> given;
  std::vector<std::string> lines;         // printed between the separator and the connection test
  std::string address;                    // in the summary
  // Being set means the update lines were printed, not that the text must differ. Without a
  // WORKER_IP line in the file the expected text is the same as before: the key is not added, and
  // the given address still reaches the summary.
  std::optional<std::string> file_after;  // the settings file after the run; unset: untouched
};

// WithParamInterface adds GetParam() to the existing fixture. TestWithParam would not do here,
// because it brings in a second ::testing::Test base beside the one of ProvisionTest.
class AddressTest : public ProvisionTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressTest, SettlesTheAddressAndRewritesOnlyWhenItDiffers) {
  const AddressCase& c = GetParam();
  write_env(env_text(c.worker_ip_line));
  // Taken after write_env, so that only provision's own writing can change it.
  ino_t before = inode_of(paths.config_file);

  ASSERT_EQ(provision(c.given), 0);

  // Title, rule, the row's lines, then the connection test. Comparing exactly this many lines, 2 +
  // 3 + 1 = 6 for a row with an update, leaves no room for an extra line in between.
  auto expected = concat({{"🚀 Provisioning Fennrow Worker...", kRule50},
                          c.lines,
                          {"🔗 Testing connection to control plane 10.1.2.3..."}});
  EXPECT_EQ(head(expected.size()), expected);
  // The summary must name the address settled for this run, which need not be the one in the
  // settings file.
  EXPECT_EQ(following("🎉 Worker provisioned successfully!", 1),
            std::vector<std::string>{"   Worker IP: " + c.address});
  if (c.file_after) {
    EXPECT_EQ(slurp(paths.config_file), *c.file_after);
    // The file holds the hardware token, so writing it again must not open it to other users.
    EXPECT_EQ(testing::mode_of(paths.config_file), 0600u);
  } else {
    EXPECT_EQ(slurp(paths.config_file), env_text(c.worker_ip_line));
    // The text check above would also pass if the same content had been written again; the inode
    // number shows that the file was not replaced.
    EXPECT_EQ(inode_of(paths.config_file), before) << "the settings file was written again";
  }
}

// The lambda at the end names each test after its row. GoogleTest needs these names to be unique
// and without spaces or punctuation, hence the run-together words.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressTest,
    ::testing::Values(AddressCase{"GivenDiffersFromConfigured",
                                  "WORKER_IP=203.0.113.7\n",
                                  "198.51.100.9",
                                  {"📍 Using user-provided worker IP: 198.51.100.9",
                                   "📝 Updating .env file with custom worker IP...", "✅ .env file updated"},
                                  "198.51.100.9",
                                  env_text("WORKER_IP=198.51.100.9\n")},
                      AddressCase{"GivenEqualsConfigured",
                                  "WORKER_IP=203.0.113.7\n",
                                  "203.0.113.7",
                                  {"📍 Using user-provided worker IP: 203.0.113.7"},
                                  "203.0.113.7",
                                  std::nullopt},
                      AddressCase{"GivenWithoutWorkerIpLine",
                                  "",
                                  "198.51.100.9",
                                  {"📍 Using user-provided worker IP: 198.51.100.9",
                                   "📝 Updating .env file with custom worker IP...", "✅ .env file updated"},
                                  "198.51.100.9",
                                  env_text("")},
                      AddressCase{"GivenWhileConfiguredIsEmpty",
                                  "WORKER_IP=\n",
                                  "198.51.100.9",
                                  {"📍 Using user-provided worker IP: 198.51.100.9",
                                   "📝 Updating .env file with custom worker IP...", "✅ .env file updated"},
                                  "198.51.100.9",
                                  env_text("WORKER_IP=198.51.100.9\n")},
                      AddressCase{"EmptyGivenCountsAsNotGiven",
                                  "WORKER_IP=203.0.113.7\n",
                                  "",
                                  {"📍 Using configured worker IP: 203.0.113.7"},
                                  "203.0.113.7",
                                  std::nullopt},
                      AddressCase{"NothingGiven",
                                  "WORKER_IP=203.0.113.7\n",
                                  std::nullopt,
                                  {"📍 Using configured worker IP: 203.0.113.7"},
                                  "203.0.113.7",
                                  std::nullopt}),
    [](const ::testing::TestParamInfo<AddressCase>& i) { return i.param.name; });

// An empty configured address with none given leads to the lookup. The detected address serves
// this run only, so the file keeps its empty value and a later run looks again.
TEST_F(ProvisionTest, AutoDetectsTheAddressWithoutSavingIt) {
  write_env(env_text("WORKER_IP=\n"));
  w.env.vars["FENNROW_IP_ECHO_URL"] = "https://127.0.0.1:8443";
  HttpResponse answer;
  answer.status = 200;
  // The reply ends in a newline, which must not reach the printed line.
  answer.body = "192.0.2.44\n";
  // The variable holds no path, but the request goes out for "/", so the reply is filed under the
  // address with the slash.
  w.http.responses["https://127.0.0.1:8443/"] = answer;
  int status = provision();
  ASSERT_EQ(status, 0) << w.console.output;
  EXPECT_EQ(head(4), (std::vector<std::string>{"🚀 Provisioning Fennrow Worker...", kRule50,
                                               "📍 Auto-detected worker IP: 192.0.2.44",
                                               "🔗 Testing connection to control plane 10.1.2.3..."}));
  EXPECT_EQ(slurp(paths.config_file), env_text("WORKER_IP=\n"));
}

// The lookup only describes its failure; provision prints it as its one
// error line and ends with status 1 before the control plane is tried.
TEST_F(ProvisionTest, AddressThatCannotBeDetectedEndsTheRunWithTheErrorLine) {
  write_env(env_text("WORKER_IP=\n"));
  w.env.vars["FENNROW_IP_ECHO_URL"] = "https://127.0.0.1:8443";
  HttpResponse answer;
  answer.status = 200;
  // The status is 200 and only the body is wrong, so the lookup has to judge the text itself and
  // not just the HTTP status. The body is quoted in the error line.
  answer.body = "<html>busy</html>";
  w.http.responses["https://127.0.0.1:8443/"] = answer;
  EXPECT_EQ(provision(), 1);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "🚀 Provisioning Fennrow Worker...", kRule50,
                "Error detecting IP address: the IP-echo service did not answer with one IP address: "
                "\"<html>busy</html>\""}));
  EXPECT_TRUE(w.net.probes.empty());
  EXPECT_TRUE(w.runner.calls.empty());
  EXPECT_EQ(slurp(paths.config_file), env_text("WORKER_IP=\n"));
}

// An address is passed on purpose: the missing file must end the run before the address is used.
// The last check shows that the update step did not create a settings file holding nothing but an
// address.
TEST_F(ProvisionTest, WithoutSettingsFileNothingRuns) {
  EXPECT_EQ(provision("198.51.100.9"), 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{"🚀 Provisioning Fennrow Worker...", kRule50,
                                               "❌ Not configured. Run: ./fennrow_cli configure --help"}));
  EXPECT_TRUE(w.runner.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(paths.config_file));
}

// The file text is required here, unlike in AddressCase, because it is compared in each row
// whether or not a rewrite took place.
struct IncompleteCase {
  std::string name;
  std::string env;
  std::optional<std::string> given;
  std::vector<std::string> address_lines;
  std::string file_after;
};

class IncompleteTest : public ProvisionTest, public ::testing::WithParamInterface<IncompleteCase> {};

// The server address is checked only after the worker address is settled, so the address lines
// still appear. The whole output is compared, which also proves that no connection test was
// announced.
TEST_P(IncompleteTest, EndsAfterSettlingTheAddress) {
  const IncompleteCase& c = GetParam();
  write_env(c.env);
  EXPECT_EQ(provision(c.given), 1);
  auto expected = concat({{"🚀 Provisioning Fennrow Worker...", kRule50},
                          c.address_lines,
                          {"❌ Configuration incomplete. Please run configure command again."}});
  EXPECT_EQ(lines(), expected);
  EXPECT_TRUE(w.net.probes.empty());
  EXPECT_TRUE(w.runner.calls.empty());
  EXPECT_EQ(slurp(paths.config_file), c.file_after);
}

// A missing SERVER_IP and an empty one must be refused alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, IncompleteTest,
    ::testing::Values(IncompleteCase{"NoServerIp",
                                     "WORKER_IP=203.0.113.7\n",
                                     std::nullopt,
                                     {"📍 Using configured worker IP: 203.0.113.7"},
                                     "WORKER_IP=203.0.113.7\n"},
                      IncompleteCase{"EmptyServerIp",
                                     "SERVER_IP=\nWORKER_IP=203.0.113.7\n",
                                     std::nullopt,
                                     {"📍 Using configured worker IP: 203.0.113.7"},
                                     "SERVER_IP=\nWORKER_IP=203.0.113.7\n"},
                      // The rewrite comes first, so it has happened by the time the check ends the run.
                      IncompleteCase{"NoServerIpAfterRewrite",
                                     "WORKER_IP=203.0.113.7\n",
                                     "198.51.100.9",
                                     {"📍 Using user-provided worker IP: 198.51.100.9",
                                      "📝 Updating .env file with custom worker IP...", "✅ .env file updated"},
                                     "WORKER_IP=198.51.100.9\n"}),
    [](const ::testing::TestParamInfo<IncompleteCase>& i) { return i.param.name; });

// The probe comes before the cleanup, so with the control plane out of reach no docker command
// runs and the worker's existing containers are left as they are.
TEST_F(ProvisionTest, UnreachableControlPlaneEndsBeforeDocker) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  // A Failed probe gives a fixed pair of lines; its detail, "Connection refused", does not appear
  // in them.
  w.net.answer = {TcpProbe::Kind::Failed, "Connection refused"};
  EXPECT_EQ(provision(), 1);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "🚀 Provisioning Fennrow Worker...", kRule50, "📍 Using configured worker IP: 203.0.113.7",
          "🔗 Testing connection to control plane 10.1.2.3...", "❌ Cannot connect to Redis on 10.1.2.3:6379",
          "   Please check if the control plane is running and accessible."}));
  EXPECT_TRUE(w.runner.calls.empty());
}

// An Error probe, unlike a Failed one, has its own description printed. Two lines are asked for
// and one is expected, which shows that nothing follows it.
TEST_F(ProvisionTest, ConnectionTestErrorIsShownWithItsDescription) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  w.net.answer = {TcpProbe::Kind::Error, "cannot resolve 'x' to an IPv4 address: Name or service not known"};
  EXPECT_EQ(provision(), 1);
  // The error line is the last one.
  EXPECT_EQ(
      following("🔗 Testing connection to control plane 10.1.2.3...", 2),
      std::vector<std::string>{
          "❌ Error testing connection: cannot resolve 'x' to an IPv4 address: Name or service not known"});
  EXPECT_TRUE(w.runner.calls.empty());
}

// On a first run there is nothing to stop or remove, so docker reports failure for these commands.
// All four end with status 1 here, yet the cleanup is reported as completed without a warning. A
// command that cannot be started at all is a different case, covered by the next test.
TEST_F(ProvisionTest, CleanupStatusesAreIgnored) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  w.runner.answer({"docker", "stop", "fennrow_worker", "info_worker"}, 1, "", "No such container\n");
  w.runner.answer({"docker", "rm", "-f", "fennrow_worker", "info_worker"}, 1);
  w.runner.answer({"docker", "network", "rm", "fennrow-worker-network"}, 1);
  w.runner.answer({"docker", "compose", "down", "-v", "--remove-orphans"}, 1);
  ASSERT_EQ(provision(), 0);
  EXPECT_EQ(following("🧹 Cleaning up existing containers and networks...", 2),
            (std::vector<std::string>{"✅ Cleanup completed", "🐳 Starting Docker containers..."}));
}

// The parameter is an index into kCleanupCommands: the run that cannot be started.
class CleanupStartFailureTest : public ProvisionTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CleanupStartFailureTest, WarnsSkipsTheRestAndStartsAnyway) {
  const size_t failing = GetParam();
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  // The same commands as kCleanupCommands in argv form. The order has to match, since one index
  // picks from both lists.
  std::vector<std::vector<std::string>> cleanup = {{"docker", "stop", "fennrow_worker", "info_worker"},
                                                   {"docker", "rm", "-f", "fennrow_worker", "info_worker"},
                                                   {"docker", "network", "rm", "fennrow-worker-network"},
                                                   {"docker", "compose", "down", "-v", "--remove-orphans"}};
  // Only this one command line is made unstartable; the later start of the containers works, so
  // provision as a whole can still succeed.
  w.runner.missing(cleanup[failing]);

  ASSERT_EQ(provision(), 0);

  EXPECT_EQ(following("🧹 Cleaning up existing containers and networks...", 2),
            (std::vector<std::string>{
                "⚠️  Warning during cleanup: [Errno 2] No such file or directory: 'docker'",
                "🐳 Starting Docker containers..."}));
  auto commands = w.runner.commands();
  // Runs up to and including the failing one, then the start. For index 1 that is stop, rm and
  // compose up: three entries, which is failing + 2 below.
  std::vector<std::string> expected(kCleanupCommands.begin(), kCleanupCommands.begin() + failing + 1);
  expected.push_back("docker compose up --build --force-recreate -d");
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + failing + 2), expected);
}

// One test for each index of kCleanupCommands; a command added there needs its index here as well.
INSTANTIATE_TEST_SUITE_P(EachRun, CleanupStartFailureTest, ::testing::Values(0u, 1u, 2u, 3u));

// Both streams of docker are printed with their own line ends. Each text here ends in a newline
// and the printing adds another, which accounts for the two empty strings in the expected lines.
TEST_F(ProvisionTest, FailedStartShowsDockerOutputUnchanged) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  w.runner.answer({"docker", "compose", "up", "--build", "--force-recreate", "-d"}, 1, "Step 1/9 : FROM x\n",
                  "failed to solve: pull access denied\n");
  EXPECT_EQ(provision(), 1);
  auto all = lines();
  // Skips the seven lines before the start: title, rule, address, connection test, its success,
  // and the two cleanup lines.
  std::vector<std::string> tail(all.begin() + 7, all.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"🐳 Starting Docker containers...",
                                      "❌ Error starting containers: failed to solve: pull access denied", "",
                                      "   stdout: Step 1/9 : FROM x", ""}));
  // The start is the last command and no sleep was recorded, so neither the wait, the table nor
  // the bootstrap was reached.
  EXPECT_EQ(w.runner.commands().back(), "docker compose up --build --force-recreate -d");
  EXPECT_TRUE(w.clock.sleeps.empty());
}

// Here each docker command fails to start. The cleanup turns that into a warning, but for the
// start of the containers it is fatal.
TEST_F(ProvisionTest, NoDockerClientAtAllIsAFailedStart) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  w.runner.handler = [](const RunSpec& s) -> std::optional<RunResult> {
    if (s.argv[0] != "docker") return std::nullopt;
    RunResult r;
    r.start_error = "[Errno 2] No such file or directory: 'docker'";
    return r;
  };
  EXPECT_EQ(provision(), 1);
  auto all = lines();
  // Skips the five lines up to the successful connection test. No empty lines appear in this tail,
  // because the start error has no newline of its own and there is no captured output.
  std::vector<std::string> tail(all.begin() + 5, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "🧹 Cleaning up existing containers and networks...",
                      "⚠️  Warning during cleanup: [Errno 2] No such file or directory: 'docker'",
                      "🐳 Starting Docker containers...",
                      "❌ Error starting containers: [Errno 2] No such file or directory: 'docker'",
                      "   stdout: "}));
  // One run for the first cleanup command, after which the rest are skipped, and one for the
  // start.
  EXPECT_EQ(w.runner.calls.size(), 2u);
}

// A failing listing does not stop provision: what it wrote to standard output is shown and the run
// goes on to status 0.
TEST_F(ProvisionTest, TableIsShownWhateverItsStatus) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  w.runner.answer({"docker", "compose", "ps"}, 1, "NAME  STATUS\n", "some warning\n");
  ASSERT_EQ(provision(), 0);
  auto all = lines();
  // Nine lines come before the table's leading blank line, so these are indexes 9 to 12. The
  // warning from standard error does not appear among them.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 9, all.begin() + 13),
            (std::vector<std::string>{"", "📊 Container Status:", "NAME  STATUS", ""}));
}

// A missing hardware token does not make the configuration incomplete, as a missing SERVER_IP
// does; the run succeeds and the summary says Unknown.
TEST_F(ProvisionTest, SummaryShowsUnknownWithoutToken) {
  write_env("SERVER_IP=10.1.2.3\nWORKER_IP=203.0.113.7\n");
  ASSERT_EQ(provision(), 0);
  EXPECT_EQ(following("   Connected to: 10.1.2.3", 1),
            std::vector<std::string>{"   Hardware Token: Unknown"});
}

// The containers are up by this point, but the worker cannot take tasks without the manager, so
// the status must be 1 and no success text may appear.
TEST_F(ProvisionTest, ManagerThatDidNotStartEndsWithoutTheSummaryAndStatus1) {
  const std::string not_started =
      "❌ K3s Manager not started: the worker is not ready to receive tasks. Fix the warning above and run "
      "provision again.";
  // arrange runs after the reset in the loop, so its answers are the last ones set. step and
  // warning are the two lines expected just before the closing verdict.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string step;
    std::string warning;
  };
  // The same path goes into the scripted command line and into the expected warning, which quotes
  // that command.
  const std::string venv = (dir.path() / ".venv").string();
  for (const Case& c : {
           Case{"tmux missing",
                [&] {
                  w.runner.missing({"tmux", "kill-session", "-t", "=fennrow_k3s:"});
                },
                "📦 Installing dependencies: psutil docker uvicorn fastapi...",
                "⚠️  Warning: Error starting K3s Manager: [Errno 2] No such file or directory: 'tmux'"},
           Case{"the environment cannot be made",
                [&] {
                  w.runner.answer({"python3", "-m", "venv", "--system-site-packages", venv}, 127);
                },
                "📦 Creating Python virtual environment...",
                "⚠️  Warning: Could not start K3s Manager: Command 'python3 -m venv "
                "--system-site-packages " +
                    venv + "' returned non-zero exit status 127."},
       }) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so the text and answers of the row before must go. Clearing the
    // answers also drops the one set by the constructor, which is why packages_pass() is called
    // again before arrange().
    w.console.output.clear();
    w.runner.answers.clear();
    packages_pass();
    write_env(env_text("WORKER_IP=203.0.113.7\n"));
    c.arrange();
    EXPECT_EQ(provision(), 1);
    auto all = lines();
    // Stops here if the output is too short for the three-line tail taken next.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{c.step, c.warning, not_started}));
    // Neither the summary's heading nor its closing claim may be printed for a worker without a
    // manager.
    EXPECT_EQ(w.console.output.find("🎉"), std::string::npos);
    EXPECT_EQ(w.console.output.find("ready to receive tasks from the control plane"), std::string::npos);
  }
}

// A Python package that fails its check ends provision with its error
// block: status 1, no summary.
TEST_F(ProvisionTest, PackageErrorBlockEndsWithoutSummary) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  // Replaces the passing report from the constructor, as it answers the same command line.
  packages_pass("psutil\tfailed\tModuleNotFoundError: No module named 'psutil'\n");
  EXPECT_EQ(provision(), 1);
  auto all = lines();
  // The error block closes with its rule, so nothing is printed after it.
  EXPECT_EQ(all.back(), std::string(60, '='));
  EXPECT_NE(
      std::find(all.begin(), all.end(), "ERROR: The Python packages of the K3s manager failed their check:"),
      all.end());
  EXPECT_EQ(w.console.output.find("🎉"), std::string::npos);
  // This failure has its own block and must not also be told as a manager that did not start.
  EXPECT_EQ(w.console.output.find("K3s Manager not started"), std::string::npos);
}

// The environment that fails here is .test-venv, made by the bootstrap's first command, not the
// manager's .venv. The containers have been started by then, yet the run still ends with status 1.
TEST_F(ProvisionTest, VenvErrorBlockEndsWithoutSummary) {
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  w.runner.answer({"python3", "-m", "venv", ".test-venv"}, 1);
  EXPECT_EQ(provision(), 1);
  auto all = lines();
  EXPECT_EQ(all.back(), std::string(60, '='));
  EXPECT_EQ(w.console.output.find("🎉"), std::string::npos);
}

// The containers take their address from the compose file: a new address
// given to provision reaches the tool's own compose file before the start;
// a compose file edited by hand is kept with a warning.
struct ComposeCase {
  std::string name;
  std::optional<std::string> given;
  bool edited;                     // the compose file holds an operator's line
  std::vector<std::string> lines;  // between the connection test and the cleanup
  std::string worker_ip_after;     // in the compose file; empty: unchanged
};

class ComposeOnNewAddress : public ProvisionTest, public ::testing::WithParamInterface<ComposeCase> {
 protected:
  // Builds the text provision itself would write, so the values must agree with env_text: the same
  // server address and token, and GPU_COUNT=0 as a cpu worker with no GPU size. If one side
  // changes alone, the tool's own file no longer matches and is taken for an edited one.
  std::string compose_for(const std::string& worker_ip) const {
    return fill_template(
        DOCKER_COMPOSE_TEMPLATE,
        make_template_settings("10.1.2.3", worker_ip, "tok-abcdef123456", "cpu",
                               AcceleratorFigures{.gpu_count = 0, .gpu_size = std::nullopt}, dir.path()));
  }
};

TEST_P(ComposeOnNewAddress, ToolsOwnFileFollowsAnEditedOneIsKept) {
  const ComposeCase& c = GetParam();
  const auto compose = dir.path() / "docker-compose.yaml";
  write_env(env_text("WORKER_IP=203.0.113.7\n"));
  // Equality with the filled template is what marks a file as the tool's own, so a single added
  // comment line is enough to make it an edited one.
  const std::string before = compose_for("203.0.113.7") + (c.edited ? "# the operator's line\n" : "");
  spit(compose, before);
  // Starts with a wider mode than the 0600 expected after a rewrite, so that check can only pass
  // if the rewrite sets the mode.
  std::filesystem::permissions(compose, std::filesystem::perms(0644));

  ASSERT_EQ(provision(c.given), 0);

  auto all = lines();
  auto connected = std::find(all.begin(), all.end(), "✅ Control plane connection successful");
  auto cleaning = std::find(all.begin(), all.end(), "🧹 Cleaning up existing containers and networks...");
  // Both markers must exist, or the range built from them below would be invalid.
  ASSERT_TRUE(connected != all.end() && cleaning != all.end());
  std::vector<std::string> expected = c.lines;
  // The temporary directory is not known when the rows are written, so they say /PATH, five
  // characters, and the real directory is put in its place here.
  for (auto& line : expected)
    if (auto at = line.find("/PATH"); at != std::string::npos) line.replace(at, 5, dir.path().string());
  // Starting after the success line and ending at the cleanup line gives only what the compose
  // step printed; for the rows without lines this must be empty.
  EXPECT_EQ(std::vector<std::string>(connected + 1, cleaning), expected);
  if (c.worker_ip_after.empty()) {
    EXPECT_EQ(slurp(compose), before);
  } else {
    EXPECT_EQ(slurp(compose), compose_for(c.worker_ip_after));
    EXPECT_EQ(testing::mode_of(compose), 0600u);
  }
}

// The end of the warning, appended to the path of the file that was kept.
const std::string kKept =
    ": it is not the file written from the template, and it may name an earlier control "
    "plane, worker IP or hardware token";

// Only an address that differs from the configured one leads to a look at the compose file. The
// last two rows expect silence: the same address again, and no address at all, where even an
// edited file draws no warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeOnNewAddress,
    ::testing::Values(ComposeCase{"NewAddressRewritesTheToolsOwnFile",
                                  "198.51.100.9",
                                  false,
                                  {"✅ docker-compose.yaml rewritten for worker IP 198.51.100.9"},
                                  "198.51.100.9"},
                      ComposeCase{"NewAddressKeepsAnEditedFileWithAWarning",
                                  "198.51.100.9",
                                  true,
                                  {"⚠️  Warning: kept /PATH/docker-compose.yaml" + kKept},
                                  ""},
                      ComposeCase{"SameAddressLeavesTheFileAlone", "203.0.113.7", false, {}, ""},
                      ComposeCase{"NoAddressGivenLeavesAnEditedFileAlone", std::nullopt, true, {}, ""}),
    [](const ::testing::TestParamInfo<ComposeCase>& i) { return i.param.name; });

}  // namespace
}  // namespace fennrow
