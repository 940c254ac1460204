// The whole lifecycle through scripts/sandbox.sh, the same harness an operator
// runs from the README: configure, provision, status and stop against a real
// Redis, real tmux and venv, and the labelled stand-ins.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/build_paths.h"
#include "tests/support/e2e.h"

namespace fennrow::testing {
namespace {

TEST(SandboxLifecycle, ConfigureProvisionStatusStop) {
  RunSpec spec{.argv = {"bash", tests_dir().string() + "/../scripts/sandbox.sh", built_binary().string()},
               .input = Input::Closed,
               .timeout = std::chrono::minutes(5)};
  RealProcessRunner runner;
  RunResult r = runner.run(spec);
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
  EXPECT_EQ(r.out.find("sandbox-hw-token-0042"), std::string::npos);
  EXPECT_EQ(r.out.find("sandbox-registry-password"), std::string::npos);
  EXPECT_EQ(r.out.find("❌"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace fennrow::testing
