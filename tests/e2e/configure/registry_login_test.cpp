// login_to_docker with the real HTTPS client against the local server and
// the real process runner starting a stand-in `docker` that records its
// argument list and standard input.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "configure/stages.h"
#include "tests/support/e2e.h"
#include "tests/support/net_world.h"

namespace fennrow::testing {
namespace {

using std::chrono::milliseconds;

const char kTokenPath[] = "/backend/fennrow/hardware/get_aws_token";
const std::string kToken = "QVdTOnMzY3IzdC1QYTU1";  // "AWS:s3cr3t-Pa55"
// The same secret as in kToken, which is its encoded form with the user name in front; a change to
// one needs the other changed too.
const std::string kPassword = "s3cr3t-Pa55";
const std::string kRegistry = "https://123456789.dkr.ecr.example";

// The token is pasted in unescaped, so it must not contain a quote or backslash; base64 text has
// neither.
std::string token_answer(const std::string& token) {
  return R"({"authorizationData": [{"authorizationToken": ")" + token + R"(", "proxyEndpoint": ")" +
         kRegistry + R"(", "expiresAt": "2030-01-01T00:00:00Z"}]})";
}

/// Puts the sandbox's stand-ins first on PATH for this process (the real
/// runner passes its environment on) and restores it afterwards.
class StandinPath {
 public:
  explicit StandinPath(const Sandbox& box) {
    // PATH is saved before it is replaced. The system directories stay behind the sandbox's bin()
    // because the docker script calls cat.
    if (const char* p = ::getenv("PATH")) saved_ = p;
    ::setenv("PATH", (box.bin().string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("STANDIN_LOG", box.log().c_str(), 1);
    ::setenv("STANDIN_DIR", box.root().c_str(), 1);
  }
  ~StandinPath() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    ::unsetenv("STANDIN_LOG");
    ::unsetenv("STANDIN_DIR");
  }

 private:
  // Empty when PATH was not set at all, which is not the same as set to an empty string.
  std::optional<std::string> saved_;
};

class RegistryLoginE2eTest : public SharedHttpsServerTest {
 protected:
  void SetUp() override {
    SharedHttpsServerTest::SetUp();
    // The URL carries no path: the stage adds it, and the first test checks that the request
    // arrives at kTokenPath.
    w.env.vars["FENNROW_BACKEND_URL"] = server.url("");
    paths.work_dir = box.work();
    // docker login reads the password from standard input and keeps it.
    box.standin("docker",
                "cat > \"$STANDIN_DIR/login.stdin\"\n"
                "echo 'Login Succeeded'");
  }

  // Written only when the docker script runs, so a missing file shows that no login was attempted.
  fs::path login_stdin() const { return box.root() / "login.stdin"; }

  /// Neither the password nor the token shows anywhere the test can see
  /// except docker login's standard input.
  void expect_secrets_hidden() {
    // The token is searched for as well because it is the password in another encoding, which a
    // search for the plain text would miss.
    for (const std::string& secret : {kPassword, kToken}) {
      EXPECT_EQ(w.console.output.find(secret), std::string::npos) << w.console.output;
      EXPECT_EQ(slurp(box.log()).find(secret), std::string::npos) << slurp(box.log());
    }
  }

  // Declared before standin_path, which reads its directories on construction. Destruction runs in
  // reverse, so PATH is restored while the box still exists.
  Sandbox box;
  StandinPath standin_path{box};
  // The stage asks for 10 s; the requests here run with 500 ms.
  NetWorld w{milliseconds(10000), milliseconds(500)};
  WorkerPaths paths;
};

TEST_F(RegistryLoginE2eTest, PasswordReachesOnlyTheStandardInputOfDockerLogin) {
  server.route(kTokenPath, {.headers = {{"Content-Type", "application/json"}}, .body = token_answer(kToken)});
  login_to_docker(w.ctx, paths);
  EXPECT_EQ(w.console.output,
            "🔐 Logging into Docker registry...\n✅ Successfully logged into Docker registry\n");
  // The whole argument list is compared, so a password passed as an argument would fail here.
  EXPECT_EQ(box.calls(),
            (std::vector<std::string>{"docker login --username AWS --password-stdin " + kRegistry}));
  EXPECT_EQ(slurp(login_stdin()), kPassword);  // exactly: no line end
  expect_secrets_hidden();

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, kTokenPath);
  // Any further header, such as User-Agent, fails the test.
  for (const auto& [name, value] : seen[0].headers) EXPECT_TRUE(name == "Host" || name == "Accept") << name;
}

TEST_F(RegistryLoginE2eTest, RefusedLoginShowsDockersErrorOutput) {
  server.route(kTokenPath, {.body = token_answer(kToken)});
  // Replaces the script from SetUp. It still reads its input before failing, so the password's
  // arrival can be checked, and its standard output must not reach the console.
  box.standin("docker",
              "cat > \"$STANDIN_DIR/login.stdin\"\n"
              "echo 'never shown'\n"
              "echo 'Error response from daemon: Get \"https://123456789.dkr.ecr.example/v2/\": denied' >&2\n"
              "exit 1");
  login_to_docker(w.ctx, paths);
  EXPECT_EQ(w.console.output,
            "🔐 Logging into Docker registry...\n"
            "⚠️  Docker login failed: Error response from daemon: Get "
            "\"https://123456789.dkr.ecr.example/v2/\": "
            "denied\n\n");
  EXPECT_EQ(slurp(login_stdin()), kPassword);
  expect_secrets_hidden();
}

TEST_F(RegistryLoginE2eTest, BackendFailuresAreWarningsWithoutLogin) {
  struct Case {
    std::string what;
    ServedRoute route;
    std::string line;
  };
  const std::string warning = "⚠️  Warning: Could not login to Docker registry: ";
  // Several bodies hold the valid token, so a login after a failed answer would show up below and
  // an error message that quoted the body would be caught. In the trickling case a byte every 0.1
  // s never meets the 500 ms silence limit; over 100 bytes at that pace need more than 10 s, so
  // the 2 s limit on the whole request ends it.
  for (const Case& c : {
           Case{"forbidden",
                {.status = 403, .body = token_answer(kToken)},
                "⚠️  Failed to get Docker token: 403"},
           Case{"redirect not followed",
                {.status = 302, .headers = {{"Location", "/elsewhere"}}},
                "⚠️  Failed to get Docker token: 302"},
           Case{"not JSON",
                {.body = "<html>" + kToken + "</html>"},
                warning + "the token answer is not valid JSON (error at byte 1)"},
           Case{"empty authorizationData",
                {.body = R"({"authorizationData": []})"},
                warning + "authorizationData in the token answer is empty"},
           Case{"second colon",
                {.body = token_answer("QVdTOnMzY3IzdC1QYTU1Ong=")},
                warning + "the decoded authorizationToken holds 2 \":\" where it must hold exactly one"},
           Case{"silent backend",
                {.body = token_answer(kToken), .stall_before = 6},
                warning + "time limit passed: no data received for 500 ms from 127.0.0.1"},
           Case{"body cut short",
                {.body = token_answer(kToken), .content_length = 4096},
                warning + "transfer closed with "},
           Case{"answer that never ends",
                {.body = token_answer(kToken), .endless = true},
                warning + "the answer from 127.0.0.1 is larger than 1 MiB"},
           Case{"answer that trickles",
                {.body = token_answer(kToken), .drip_bytes = 1, .drip_interval = 0.1},
                warning + "time limit passed: the whole request to 127.0.0.1 took longer than 2 seconds"},
       }) {
    SCOPED_TRACE(c.what);
    // The cases share one console; without this the earlier output would stand in front and the
    // prefix check would fail.
    w.console.output.clear();
    server.route(kTokenPath, c.route);
    login_to_docker(w.ctx, paths);
    std::string expected = "🔐 Logging into Docker registry...\n" + c.line;
    // Only the start is compared because some messages go on with details that are not fixed here,
    // as after "transfer closed with ". The line count then makes sure that nothing follows the
    // warning.
    EXPECT_TRUE(w.console.output.starts_with(expected)) << w.console.output;
    EXPECT_EQ(w.console.lines().size(), 2u) << w.console.output;
  }
  // The call log is not cleared between cases, so one check after the loop covers them all.
  EXPECT_TRUE(box.calls().empty());
  EXPECT_FALSE(fs::exists(login_stdin()));
  expect_secrets_hidden();
}

TEST_F(RegistryLoginE2eTest, CertificateThatDoesNotVerify) {
  HttpsServer untrusted({.certificate = ServerCertificate::Untrusted});
  // The answer itself is good, which leaves the certificate as the only reason to fail.
  untrusted.route(kTokenPath, {.body = token_answer(kToken)});
  w.env.vars["FENNROW_BACKEND_URL"] = untrusted.url("");
  login_to_docker(w.ctx, paths);
  EXPECT_EQ(
      w.console.output,
      "🔐 Logging into Docker registry...\n"
      "⚠️  Warning: Could not login to Docker registry: SSL certificate problem: unable to get local "
      "issuer "
      "certificate\n");
  EXPECT_TRUE(box.calls().empty());
}

TEST_F(RegistryLoginE2eTest, DockerThatCannotBeStarted) {
  server.route(kTokenPath, {.body = token_answer(kToken)});
  // Removing the script is not enough: a docker installed in a system directory would be found
  // next, so PATH is narrowed too. The fixture's standin_path puts it back afterwards.
  fs::remove(box.bin() / "docker");
  ::setenv("PATH", box.bin().c_str(), 1);  // no docker anywhere
  login_to_docker(w.ctx, paths);
  auto lines = w.console.lines();
  // Stops the test here on a mismatch, since lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u) << w.console.output;
  EXPECT_TRUE(lines[1].starts_with("⚠️  Warning: Could not login to Docker registry: ")) << lines[1];
  // The search is case-sensitive and the fixed prefix says "Docker", so a match has to come from
  // the reason after it, which must name the program.
  EXPECT_NE(lines[1].find("docker"), std::string::npos) << lines[1];
  expect_secrets_hidden();
}

}  // namespace
}  // namespace fennrow::testing
