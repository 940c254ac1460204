// Merging the open-files defaults into an operator's daemon.json.
#include <gtest/gtest.h>

#include <string>

#include "configure/host_prep.h"
#include "platform/errors.h"

namespace fennrow {
namespace {

std::string limits_block(const std::string& indent, unsigned long long n) {
  const std::string v = std::to_string(n);
  return indent + "\"default-ulimits\": {\n" + indent + "  \"nofile\": {\n" + indent +
         "    \"Name\": \"nofile\",\n" + indent + "    \"Hard\": " + v + ",\n" + indent +
         "    \"Soft\": " + v + "\n" + indent + "  }\n" + indent + "}";
}

struct MergeCase {
  const char* name;
  std::string existing;
  std::string expected;
};

class MergeDaemonConfig : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeDaemonConfig, WritesExactText) {
  EXPECT_EQ(merge_daemon_config(GetParam().existing, 1048576), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeDaemonConfig,
    ::testing::Values(
        MergeCase{
            "NoFile", "",
            "{\n  \"default-ulimits\": {\n    \"nofile\": {\n      \"Name\": \"nofile\",\n      \"Hard\": "
            "1048576,\n      \"Soft\": 1048576\n    }\n  }\n}\n"},
        MergeCase{"BlankFile", " \n\t\n", "{\n" + limits_block("  ", 1048576) + "\n}\n"},
        MergeCase{"EmptyObject", "{}", "{\n" + limits_block("  ", 1048576) + "\n}\n"},
        // Other members keep their values and order; the limits go last.
        MergeCase{
            "OtherMembersKeepOrder",
            R"({"registry-mirrors":["https://m.example"],"log-driver":"local","data-root":"/srv/docker",)"
            R"("features":{},"insecure-registries":[],"debug":false,"max-concurrent-downloads":3,"x":null,)"
            R"("ratio":0.5})",
            "{\n  \"registry-mirrors\": [\n    \"https://m.example\"\n  ],\n  \"log-driver\": \"local\",\n"
            "  \"data-root\": \"/srv/docker\",\n  \"features\": {},\n  \"insecure-registries\": [],\n"
            "  \"debug\": false,\n  \"max-concurrent-downloads\": 3,\n  \"x\": null,\n  \"ratio\": 0.5,\n" +
                limits_block("  ", 1048576) + "\n}\n"},
        // An existing entry stays where it was.
        MergeCase{
            "ExistingLimitsReplacedInPlace",
            R"({"log-driver":"local","default-ulimits":{"nofile":{"Soft":1,"Name":"nofile","Hard":2}},"debug":true})",
            "{\n  \"log-driver\": \"local\",\n" + limits_block("  ", 1048576) + ",\n  \"debug\": true\n}\n"},
        // An operator's other limits (memlock for RDMA/NCCL) stay, in their
        // order: nofile is set in place ...
        MergeCase{
            "OtherLimitsKeptNofileInPlace",
            R"({"default-ulimits":{"memlock":{"Name":"memlock","Hard":-1,"Soft":-1},)"
            R"("nofile":{"Soft":1,"Name":"nofile","Hard":2},"nproc":{"Name":"nproc","Hard":99,"Soft":99}}})",
            "{\n  \"default-ulimits\": {\n    \"memlock\": {\n      \"Name\": \"memlock\",\n      "
            "\"Hard\": -1,\n      \"Soft\": -1\n    },\n    \"nofile\": {\n      \"Name\": \"nofile\",\n     "
            " "
            "\"Hard\": 1048576,\n      \"Soft\": 1048576\n    },\n    \"nproc\": {\n      \"Name\": "
            "\"nproc\",\n      \"Hard\": 99,\n      \"Soft\": 99\n    }\n  }\n}\n"},
        // ... or added last.
        MergeCase{"OtherLimitsKeptNofileAddedLast",
                  R"({"default-ulimits":{"memlock":{"Name":"memlock","Hard":-1,"Soft":-1}},"debug":true})",
                  "{\n  \"default-ulimits\": {\n    \"memlock\": {\n      \"Name\": \"memlock\",\n      "
                  "\"Hard\": -1,\n      \"Soft\": -1\n    },\n    \"nofile\": {\n      \"Name\": "
                  "\"nofile\",\n      "
                  "\"Hard\": 1048576,\n      \"Soft\": 1048576\n    }\n  },\n  \"debug\": true\n}\n"},
        MergeCase{
            "NonAsciiEscaped", "{\"label\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\"}",
            "{\n  \"label\": \"caf\\u00e9 \\ud83d\\ude00\",\n" + limits_block("  ", 1048576) + "\n}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MergeDaemonConfigValue, EveryCountIsAJsonNumber) {
  EXPECT_EQ(merge_daemon_config("", 4096), "{\n" + limits_block("  ", 4096) + "\n}\n");
}

struct RefusedCase {
  const char* name;
  std::string existing;
  std::string message;
};

class RefusedDaemonConfig : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDaemonConfig, NamesTheProblem) {
  try {
    merge_daemon_config(GetParam().existing, 65536);
    FAIL() << "accepted " << GetParam().existing;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDaemonConfig,
    ::testing::Values(
        RefusedCase{"Array", "[{\"a\": 1}]",
                    "/etc/docker/daemon.json holds an array, not a JSON object; the file was left unchanged"},
        RefusedCase{"Text", "\"x\"",
                    "/etc/docker/daemon.json holds a string, not a JSON object; the file was left unchanged"},
        RefusedCase{"Number", "42",
                    "/etc/docker/daemon.json holds a number, not a JSON object; the file was left unchanged"},
        RefusedCase{
            "Boolean", "true",
            "/etc/docker/daemon.json holds a boolean, not a JSON object; the file was left unchanged"},
        RefusedCase{"Null", "null",
                    "/etc/docker/daemon.json holds null, not a JSON object; the file was left unchanged"},
        RefusedCase{
            "Truncated", "{\"a\": 1,",
            "/etc/docker/daemon.json is not valid JSON (error at line 1, column 9); the file was left "
            "unchanged"},
        RefusedCase{
            "TrailingText", "{\"a\": 1} {",
            "/etc/docker/daemon.json is not valid JSON (error at line 1, column 10); the file was left "
            "unchanged"},
        RefusedCase{
            "HugeNumber", "{\"a\": 1e400}",
            "/etc/docker/daemon.json holds a number out of range for JSON; the file was left unchanged"},
        RefusedCase{
            "InvalidUtf8", "{\"a\": \"\xff\"}",
            "/etc/docker/daemon.json is not valid JSON (error at line 1, column 8); the file was left "
            "unchanged"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file may hold proxy credentials: a parse error names the place, never
// the text around it.
TEST(RefusedDaemonConfigSecrets, ContentIsNotShown) {
  const std::string existing = "{\n  \"proxies\": {\"http-proxy\": \"http://u:s3cret@proxy\"} oops\n}";
  try {
    merge_daemon_config(existing, 65536);
    FAIL() << "accepted invalid JSON";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "/etc/docker/daemon.json is not valid JSON (error at line 2, column 54); the file was left "
              "unchanged");
  }
}

}  // namespace
}  // namespace fennrow
