/*
 * Checks how the worker gets its Docker login: setup_docker_config copies the client's config.json
 * into the work directory, and login_to_docker fetches a token from the backend, runs docker login
 * with it and then refreshes that copy. The fixture points HOME and the backend address at test
 * values, and the fakes record requests and commands while files are really written below a
 * temporary directory. Failures in either step are expected as console warnings, not exceptions,
 * so the tests compare the whole output and then look at what was requested, run or left on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "configure/stages.h"
#include "docker/commands.h"
#include "platform/errors.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow::testing {
namespace {

// The base address that SetUp puts in the environment plus the fixed path. The fake HTTP client
// finds its answers by this exact text, so the two must change together.
const char kTokenUrl[] = "https://backend.test/backend/fennrow/hardware/get_aws_token";
const std::string kToken = "QVdTOnMzY3IzdC1QYTU1";  // "AWS:s3cr3t-Pa55"
// Must stay the part of the decoded kToken after the colon.
const std::string kPassword = "s3cr3t-Pa55";
const std::string kRegistry = "https://123456789.dkr.ecr.example";

// Both values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
std::string token_answer(const std::string& token, const std::string& endpoint = kRegistry) {
  return R"({"authorizationData": [{"authorizationToken": ")" + token + R"(", "proxyEndpoint": ")" +
         endpoint + R"("}]})";
}

class RegistryTest : public ::testing::Test {
 protected:
  // The home directory is made without .docker, so each test starts with no client configuration
  // and adds one if it needs it.
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(home());
    w.env.vars["HOME"] = home().string();
    w.env.vars["FENNROW_BACKEND_URL"] = "https://backend.test";
    paths.work_dir = work();
    paths.config_file = work() / ".env";
  }

  fs::path work() const { return dir.path() / "work"; }
  fs::path home() const { return dir.path() / "home"; }
  // What the Docker client reads and writes; the tests play the client's part here.
  fs::path source() const { return home() / ".docker" / "config.json"; }
  // What the worker gets, in a directory that setup_docker_config creates when needed.
  fs::path copy() const { return work() / "configs" / ".docker" / "config.json"; }

  // Replaces any earlier answer for the address, which lets a loop call it once per case.
  void backend(long status, const std::string& body) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    w.http.responses[kTokenUrl] = r;
  }

  TempDir dir{"fennrow-registry"};
  FakeWorld w;
  WorkerPaths paths;
};

const char kCopied[] = "🔧 Setting up Docker configuration...\n✅ Docker config copied successfully\n";
const char kMissing[] =
    "🔧 Setting up Docker configuration...\n"
    "⚠️  Warning: Docker config file not found at ~/.docker/config.json\n"
    "   This is normal if Docker login was not successful\n";

TEST_F(RegistryTest, CopiesTheClientConfigurationWithModeAndTimes) {
  fs::create_directories(source().parent_path());
  spit(source(), R"({"auths": {"r.example": {"auth": "x"}}})");
  ::chmod(source().c_str(), 0600);
  // utimensat takes the access time first, then the modification time. The nanoseconds are not
  // zero, so a copy that kept whole seconds only would fail.
  struct timespec times[2] = {{1600000000, 123456789}, {1650000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source().c_str(), times, 0), 0);
  // An earlier copy is replaced.
  fs::create_directories(copy().parent_path());
  spit(copy(), "old");

  setup_docker_config(w.ctx, paths);
  EXPECT_EQ(w.console.output, kCopied);
  struct stat st;  // before anything reads the copy and touches its access time
  ASSERT_EQ(::stat(copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // The replaced copy was made with default permissions, so 0600 must have come from the source.
  EXPECT_EQ(mode_of(copy()), 0600u);
  EXPECT_EQ(slurp(copy()), R"({"auths": {"r.example": {"auth": "x"}}})");
}

TEST_F(RegistryTest, MissingSourceWarnsAndLeavesAnEarlierCopy) {
  setup_docker_config(w.ctx, paths);
  EXPECT_EQ(w.console.output, kMissing);
  EXPECT_TRUE(fs::is_directory(copy().parent_path()));
  EXPECT_FALSE(fs::exists(copy()));

  // The directory is there already, as the first call created it even without a source.
  spit(copy(), "from an earlier run");
  fs::create_directories(source().parent_path());
  fs::create_symlink(home() / "nowhere.json", source());  // a dangling link counts as missing
  w.console.output.clear();
  setup_docker_config(w.ctx, paths);
  EXPECT_EQ(w.console.output, kMissing);
  EXPECT_EQ(slurp(copy()), "from an earlier run");
}

TEST_F(RegistryTest, SourceFoundThroughALinkOrTheUserDatabase) {
  spit(home() / "real.json", "linked");
  fs::create_directories(source().parent_path());
  fs::create_symlink(home() / "real.json", source());
  setup_docker_config(w.ctx, paths);
  EXPECT_EQ(w.console.output, kCopied);
  EXPECT_EQ(slurp(copy()), "linked");
  // The link's target is copied rather than the link, so the worker's file does not depend on a
  // path in the home directory.
  EXPECT_FALSE(fs::is_symlink(copy()));

  // Without HOME (or with an empty one) the user database names the home.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty HOME" : "no HOME");
    if (empty)
      w.env.vars["HOME"] = "";
    else
      w.env.vars.erase("HOME");
    TempDir other("fennrow-passwd-home");
    fs::create_directories(other.path() / ".docker");
    spit(other.path() / ".docker" / "config.json", "from passwd");
    // The link under the old home still leads to "linked", so reading that home by mistake would
    // show in the copied text.
    w.host.passwd_home = other.path().string();
    w.console.output.clear();
    setup_docker_config(w.ctx, paths);
    EXPECT_EQ(w.console.output, kCopied);
    EXPECT_EQ(slurp(copy()), "from passwd");
  }
}

TEST_F(RegistryTest, LoginHandsThePasswordOnlyToStandardInput) {
  backend(200, token_answer(kToken));
  // The fake finds its answer by the complete argument list, so another user name or registry
  // would not get this result.
  w.runner.answer(docker::login("AWS", kRegistry), 0, "Login Succeeded\n");
  login_to_docker(w.ctx, paths);

  // No line about copying again is expected: this fake login writes no client configuration, so
  // there is nothing to refresh.
  EXPECT_EQ(w.console.output,
            "🔐 Logging into Docker registry...\n✅ Successfully logged into Docker registry\n");
  ASSERT_EQ(w.http.requests.size(), 1u);
  const HttpRequest& req = w.http.requests[0];
  EXPECT_EQ(req.url, kTokenUrl);
  EXPECT_EQ(req.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(req.idle_timeout, std::chrono::seconds(10));
  EXPECT_EQ(req.total_timeout, std::chrono::seconds(30));
  // A limit of 1 MiB bounds what a wrong or endless answer can take up in memory.
  EXPECT_EQ(req.max_body_bytes, 1024u * 1024);
  EXPECT_TRUE(req.headers.empty());
  // A redirect is not followed but comes back as a status, which is how the 302 in a later test
  // reaches the caller.
  EXPECT_FALSE(req.follow_redirects);

  ASSERT_EQ(w.runner.calls.size(), 1u);
  const RunSpec& run = w.runner.calls[0].spec;
  // The password is missing from the arguments on purpose, as other users of a host can often see
  // a process's command line.
  EXPECT_EQ(run.argv, (std::vector<std::string>{"docker", "login", "--username", "AWS", "--password-stdin",
                                                kRegistry}));
  EXPECT_EQ(run.input, Input::Text);
  EXPECT_EQ(run.input_text, kPassword);  // exactly, no line end
  EXPECT_EQ(run.out, Output::Capture);
  EXPECT_EQ(run.err, Output::Capture);
  EXPECT_FALSE(run.timeout.has_value());
  EXPECT_EQ(w.console.output.find(kPassword), std::string::npos);
}

TEST_F(RegistryTest, BackendAddressWithATrailingSlash) {
  // The slash must not be doubled when the path is joined on.
  w.env.vars["FENNROW_BACKEND_URL"] = "https://backend.test/";
  backend(200, token_answer(kToken));
  login_to_docker(w.ctx, paths);
  ASSERT_EQ(w.http.requests.size(), 1u);
  EXPECT_EQ(w.http.requests[0].url, kTokenUrl);
}

TEST_F(RegistryTest, StatusOtherThan200IsItsOwnWarning) {
  // 204 is a success code too, yet only 200 is accepted as carrying a token.
  for (long status : {403L, 500L, 302L, 204L}) {
    SCOPED_TRACE(status);
    w.console.output.clear();
    // The body is a good answer each time, so the status alone must prevent the login.
    backend(status, token_answer(kToken));
    login_to_docker(w.ctx, paths);
    EXPECT_EQ(w.console.output, "🔐 Logging into Docker registry...\n⚠️  Failed to get Docker token: " +
                                    std::to_string(status) + "\n");
  }
  EXPECT_TRUE(w.runner.calls.empty());
}

TEST_F(RegistryTest, FailuresBeforeTheLoginAreOneWarningAndNoLogin) {
  struct Case {
    std::string what, body, description;
  };
  // In "not json" the n could begin null, and the o at byte 2 cannot continue it, hence the
  // position. The message gives that position without quoting the body, which holds the token. In
  // the bad Base64 case the added "=" makes 21 characters, no multiple of four. A registry
  // starting with "-" is refused because docker would read it as an option.
  for (const Case& c : {
           Case{"not JSON", "not json " + kToken, "the token answer is not valid JSON (error at byte 2)"},
           Case{"empty authorizationData", R"({"authorizationData": []})",
                "authorizationData in the token answer is empty"},
           Case{"bad Base64", token_answer(kToken + "="), "authorizationToken is not valid Base64"},
           Case{"second colon", token_answer("QVdTOnMzY3IzdC1QYTU1Ong="),
                "the decoded authorizationToken holds 2 \":\" where it must hold exactly one"},
           Case{"no registry", token_answer(kToken, ""),
                "the token answer names no registry (proxyEndpoint is empty)"},
           Case{"registry read as an option", token_answer(kToken, "--config=/tmp/x"),
                "the registry address in the token answer begins with \"-\""},
       }) {
    SCOPED_TRACE(c.what);
    w.console.output.clear();
    backend(200, c.body);
    login_to_docker(w.ctx, paths);
    EXPECT_EQ(w.console.output,
              "🔐 Logging into Docker registry...\n⚠️  Warning: Could not login to Docker registry: " +
                  c.description + "\n");
  }
  EXPECT_TRUE(w.runner.calls.empty());

  w.console.output.clear();
  // The last good status 200 is still set for this address, but the failure takes precedence over
  // it.
  w.http.failures[kTokenUrl] = "time limit passed: no data received for 10 seconds from backend.test";
  login_to_docker(w.ctx, paths);
  EXPECT_EQ(w.console.output,
            "🔐 Logging into Docker registry...\n⚠️  Warning: Could not login to Docker registry: time "
            "limit passed: no "
            "data received for 10 seconds from backend.test\n");
}

TEST_F(RegistryTest, LoginRunOutcomes) {
  backend(200, token_answer(kToken));
  struct Case {
    std::string what;
    RunResult result;
    std::string last_lines;
  };
  RunResult missing;
  // A start error means the program never ran, so there is no exit status and no error output to
  // report.
  missing.start_error = "[Errno 2] No such file or directory: 'docker'";
  // The warning quotes the error output only, not the standard output, and adds its own line end.
  // Text that already ends in one therefore leaves a blank line, as in the first case.
  for (const Case& c : {
           Case{"refused", FakeRunner::exited(1, "", "Error response from daemon: login denied\n"),
                "⚠️  Docker login failed: Error response from daemon: login denied\n\n"},
           Case{"refused without a line end", FakeRunner::exited(1, "ignored", "denied"),
                "⚠️  Docker login failed: denied\n"},
           Case{"docker missing", missing,
                "⚠️  Warning: Could not login to Docker registry: [Errno 2] No such file or directory: "
                "'docker'\n"},
       }) {
    SCOPED_TRACE(c.what);
    w.console.output.clear();
    // The key is the same in each round, so the new result replaces the previous one.
    w.runner.answers[docker::login("AWS", kRegistry)] = c.result;
    login_to_docker(w.ctx, paths);
    EXPECT_EQ(w.console.output, "🔐 Logging into Docker registry...\n" + c.last_lines);
  }
}

// The first configure: no client configuration before the login, which
// writes one; the worker's copy is taken again right after it.
TEST_F(RegistryTest, FirstLoginReachesTheWorkerCopy) {
  backend(200, token_answer(kToken));
  setup_docker_config(w.ctx, paths);
  EXPECT_EQ(w.console.output, kMissing);
  w.console.output.clear();

  int status = 1;
  // Captures status by reference, so changing the variable between the two logins changes what the
  // same handler does.
  w.runner.handler = [&](const RunSpec& spec) -> std::optional<RunResult> {
    // Only the login command is handled here; for others the handler gives no result.
    if (spec.argv != docker::login("AWS", kRegistry)) return std::nullopt;
    if (status == 0) {  // what the client does: it stores the login
      fs::create_directories(source().parent_path());
      spit(source(), "{\"auths\": {\"registry.test\": {\"auth\": \"QVdTOnNlY3JldA==\"}}}\n");
      fs::permissions(source(), fs::perms(0600));
    }
    return FakeRunner::exited(status, "", status ? "denied\n" : "");
  };
  login_to_docker(w.ctx, paths);  // refused: nothing stored, nothing copied
  EXPECT_FALSE(fs::exists(copy()));

  w.console.output.clear();
  status = 0;
  login_to_docker(w.ctx, paths);
  EXPECT_EQ(w.console.output,
            "🔐 Logging into Docker registry...\n✅ Successfully logged into Docker registry\n"
            "✅ Docker config copied again with the new login\n");
  // The source was written during the login itself, so equal contents prove that the copy was made
  // afterwards.
  EXPECT_EQ(slurp(copy()), slurp(source()));
  EXPECT_EQ(mode_of(copy()), 0600u);
}

}  // namespace
}  // namespace fennrow::testing
