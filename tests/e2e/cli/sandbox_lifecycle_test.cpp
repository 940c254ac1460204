// The whole lifecycle through scripts/sandbox.sh, the same harness an operator
// runs from the README: configure, provision, status, report and stop against
// a real Redis, real tmux and venv, and the labelled stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "platform/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/e2e.h"

extern char** environ;

namespace fennrow::testing {
namespace {

const std::string kHwToken = "sandbox-hw-token-0042";
const std::string kRegistryPassword = "sandbox-registry-password";

class SandboxLifecycle : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> scratch;
  static inline RunResult run;

  static fs::path bundle() { return scratch->path() / "support-bundle.tar.gz"; }

  // One run of the sandbox serves every test of the suite.
  static void SetUpTestSuite() {
    scratch = std::make_unique<TempDir>("fennrow-lifecycle");
    RunSpec spec{.argv = {"bash", tests_dir().string() + "/../scripts/sandbox.sh", built_binary().string()},
                 .input = Input::Closed,
                 .timeout = std::chrono::minutes(5)};
    for (char** e = environ; *e; ++e)
      if (!std::string(*e).starts_with("SANDBOX_REPORT=")) spec.env.emplace_back(*e);
    spec.env.push_back("SANDBOX_REPORT=" + bundle().string());
    run = RealProcessRunner().run(spec);
  }
  static void TearDownTestSuite() { scratch.reset(); }
};

TEST_F(SandboxLifecycle, ConfigureProvisionStatusStop) {
  const RunResult& r = run;
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const std::vector<std::string> in_order = {
      "🔧 Configuring Fennrow Worker...",
      "📍 Detected worker IP: 127.0.0.1",
      "✅ .env file created successfully",
      "✅ Successfully logged into Docker registry",
      "✅ Prompt library extracted successfully",
      "✅ Configuration completed successfully!",
      "🚀 Provisioning Fennrow Worker...",
      "✅ Control plane connection successful",
      "✅ Containers started successfully!",
      "✅ K3s Manager started in tmux session 'fennrow_k3s'",
      "🎉 Worker provisioned successfully!",
      "   Hardware Token: *****************0042",
      "fennrow_k3s:",
      "📊 Fennrow Worker Status",
      "fennrow_worker   work-fennrow-worker (stand-in)",
      "✅ Worker stopped successfully",
      "fennrow_k3s:",
  };
  size_t at = 0;
  for (const auto& line : in_order) {
    size_t found = r.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << r.out;
    at = found + line.size();
  }
  // Secrets: the hardware token and the registry password never show.
  EXPECT_EQ(r.out.find(kHwToken), std::string::npos);
  EXPECT_EQ(r.out.find(kRegistryPassword), std::string::npos);
  EXPECT_EQ(r.out.find("❌"), std::string::npos) << r.out;
}

/// The Base64 of `text`, by the coreutils program.
std::string base64_of(const std::string& text) {
  RunResult r = RealProcessRunner().run({.argv = {"base64", "-w0"},
                                         .input = Input::Text,
                                         .input_text = text,
                                         .timeout = std::chrono::seconds(10)});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

TEST_F(SandboxLifecycle, ReportBundleHoldsNoSecretInAnyForm) {
  const RunResult& r = run;
  ASSERT_TRUE(r.ok()) << r.out << r.err;

  // Written 0600, its path the last line the command printed.
  struct stat st {};
  ASSERT_EQ(::stat(bundle().c_str(), &st), 0) << r.out;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string tail =
      "✅ Support bundle written; attach this file to the ticket:\n" + bundle().string() + "\n";
  const size_t report_end = r.out.find(tail);
  ASSERT_NE(report_end, std::string::npos) << r.out;
  // What follows is the sandbox's next heading, not more of report.
  EXPECT_EQ(r.out.compare(report_end + tail.size(), 2, "\n\033"), 0) << r.out.substr(report_end);

  const fs::path out = scratch->path() / "x";
  fs::create_directories(out);
  RunResult x = RealProcessRunner().run(
      {.argv = {"tar", "-xzf", bundle().string(), "-C", out.string()}, .input = Input::Closed});
  ASSERT_TRUE(x.ok()) << x.err;

  // Every form to look for. Both secrets are made of URL-unreserved
  // characters, so their URL-encoded form is the plain one. For Base64, the
  // middle of the encoding of the secret after 0, 1 and 2 lead bytes: four
  // characters off each end leave only those that depend on the secret.
  std::vector<std::string> forms = {kHwToken, kRegistryPassword, base64_of("AWS:" + kRegistryPassword)};
  for (const std::string& secret : {kHwToken, kRegistryPassword})
    for (const std::string lead : {"", "a", "ab"}) {
      const std::string enc = base64_of(lead + secret);
      forms.push_back(enc.substr(4, enc.size() - 8));
    }

  std::map<std::string, std::string> members;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) members[fs::relative(e.path(), out).string()] = slurp(e.path());
  for (const std::string name :
       {"README.txt", "status.json", "check.json", "version.txt", "docker_version.txt", "docker_info.txt",
        "docker_compose_ps.txt", "logs/fennrow_worker.txt", "logs/info_worker.txt",
        "logs/fennrow_k3s_pane.txt", "env.txt", "docker-compose.yaml", "system_info.json", "uname.txt",
        "nofile.txt"})
    EXPECT_TRUE(members.count("fennrow_report/" + name)) << name;
  for (const auto& [name, bytes] : members)
    for (const std::string& form : forms)
      EXPECT_EQ(bytes.find(form), std::string::npos) << name << ": " << form;
  // The worker's log did echo the token: the stand-in's lines are there, masked.
  EXPECT_NE(members["fennrow_report/logs/fennrow_worker.txt"].find("HW_TOKEN=[MASKED]"), std::string::npos)
      << members["fennrow_report/logs/fennrow_worker.txt"];
  EXPECT_NE(members["fennrow_report/env.txt"].find("HW_TOKEN=*****************0042"), std::string::npos);
}

}  // namespace
}  // namespace fennrow::testing
