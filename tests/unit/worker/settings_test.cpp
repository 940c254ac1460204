#include "worker/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/errors.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(Settings, GpuFiguresTextForms) {
  EXPECT_EQ(compose_env_file("c", "w", "t", 0, std::nullopt, "/h").find("GPU_SIZE=0\n") != std::string::npos,
            true);
  EXPECT_NE(compose_env_file("c", "w", "t", 1, 80.0, "/h").find("GPU_SIZE=80.0\n"), std::string::npos);
  EXPECT_NE(compose_env_file("c", "w", "t", 1, 0.0, "/h").find("GPU_SIZE=0.0\n"), std::string::npos);
}

TEST(Settings, ReaderTable) {
  struct Case {
    std::string text;
    SettingsMap expect;
  };
  const std::vector<Case> cases = {
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"SERVER_IP=1\nSERVER_IP=2\n", {{"SERVER_IP", "2"}}},
      {"K=a=b==c\n", {{"K", "a=b==c"}}},
      {"  WORKER_IP=1.2.3.4  \n", {{"WORKER_IP", "1.2.3.4"}}},
      {"SERVER_IP =x\n", {{"SERVER_IP ", "x"}}},
      {"# comment\n#K=v\n\nnovalue\n", {{"#K", "v"}}},
      {"K=\"quoted\"\n", {{"K", "\"quoted\""}}},
      {"HW_TOKEN=\n", {{"HW_TOKEN", ""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.expect) << c.text;
}

TEST(Settings, RewriteTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"SERVER_IP=a\nWORKER_IP=old\nHW_TOKEN=t\n", "SERVER_IP=a\nWORKER_IP=new\nHW_TOKEN=t\n"},
      {"WORKER_IP=1\nX=y\nWORKER_IP=2\n", "WORKER_IP=new\nX=y\nWORKER_IP=new\n"},
      {"SERVER_IP=a\nHW_TOKEN=t\n", "SERVER_IP=a\nHW_TOKEN=t\n"},
      {"A=1\r\nWORKER_IP=old\r\nB=2\r\n", "A=1\nWORKER_IP=new\nB=2\n"},
      {"A=1\rB=2", "A=1\nB=2"},
      {" WORKER_IP=old\n", " WORKER_IP=old\n"},
      {"A=1\nWORKER_IP=old", "A=1\nWORKER_IP=new\n"},
      {"WORKER_IPX=1\nWORKER_IP\n", "WORKER_IPX=1\nWORKER_IP\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_worker_ip(c.in, "new"), c.out) << c.in;
}

TEST(Settings, UpdateKeepsModeAndReadsBack) {
  TempDir dir;
  auto f = dir.path() / ".env";
  spit(f, "SERVER_IP=a\r\nWORKER_IP=old\r\n");
  ::chmod(f.c_str(), 0640);
  update_env_worker_ip(f, "198.51.100.2");
  EXPECT_EQ(slurp(f), "SERVER_IP=a\nWORKER_IP=198.51.100.2\n");
  EXPECT_EQ(testing::mode_of(f), 0640u);
  EXPECT_EQ(read_env_file(f).at("WORKER_IP"), "198.51.100.2");
  EXPECT_THROW(update_env_worker_ip(dir.path() / "missing", "x"), Error);
  EXPECT_THROW(read_env_file(dir.path() / "missing"), Error);
}

TEST(Settings, MaskTable) {
  struct Case {
    std::string token, masked;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "*"},
      {"abcd", "****"},
      {"abcde", "*bcde"},
      {"abcdefghijkl", "********ijkl"},
      {"ééééé", "*éééé"},  // characters, not bytes
      {"tök€n-😀😀😀😀", "******😀😀😀😀"},
      {"€€€", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_token(c.token), c.masked) << c.token;
}

}  // namespace
}  // namespace fennrow
