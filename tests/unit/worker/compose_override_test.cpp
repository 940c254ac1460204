// The compose override file that gives both services their restart policy:
// written when missing or different, left as it is when the same, never
// beside a compose file whose services it would not match.
#include "worker/compose_override.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "worker/compose_file.h"

namespace fennrow {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(ComposeOverride, NamesWorkerServicesOnlyForServiceLinesOfBoth) {
  struct Case {
    const char* name;
    std::string text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the template", std::string(DOCKER_COMPOSE_TEMPLATE), true},
      {"CRLF lines", "services:\r\n  fennrow-worker:\r\n    image: a\r\n  info-worker:\r\n    image: b\r\n",
       true},
      {"one service only", "services:\n  fennrow-worker:\n    image: a\n", false},
      {"other services", "services:\n  worker:\n    image: a\n  info:\n    image: b\n", false},
      {"named deeper, not a service",
       "services:\n  w:\n    depends_on:\n      fennrow-worker:\n      info-worker:\n", false},
      {"named in a comment", "# fennrow-worker: info-worker:\nservices:\n  x:\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_worker_services(c.text), c.expected) << c.name;
}

TEST(ComposeOverride, WrittenWhenMissingOrDifferentKeptWhenTheSame) {
  TempDir dir{"override"};
  const fs::path override_file = dir.path() / kComposeOverrideFile;
  spit(dir.path() / kComposeFile, std::string(DOCKER_COMPOSE_TEMPLATE));

  EXPECT_TRUE(ensure_compose_override(dir.path()));
  EXPECT_EQ(slurp(override_file), kComposeOverrideText);
  struct stat st {};
  ASSERT_EQ(::stat(override_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const ino_t first = st.st_ino;

  EXPECT_FALSE(ensure_compose_override(dir.path()));
  ASSERT_EQ(::stat(override_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, first) << "an unchanged override is not written again";

  spit(override_file, "services:\n  fennrow-worker:\n    restart: \"no\"\n");
  EXPECT_TRUE(ensure_compose_override(dir.path()));
  EXPECT_EQ(slurp(override_file), kComposeOverrideText);

  // Both services get the policy that survives a daemon restart but not down.
  const std::string text(kComposeOverrideText);
  EXPECT_NE(text.find("  fennrow-worker:\n    restart: unless-stopped\n"), std::string::npos);
  EXPECT_NE(text.find("  info-worker:\n    restart: unless-stopped\n"), std::string::npos);
}

TEST(ComposeOverride, NoneBesideAForeignOrMissingComposeFile) {
  TempDir dir{"override"};
  EXPECT_FALSE(ensure_compose_override(dir.path()));
  spit(dir.path() / kComposeFile, "services:\n  worker:\n    image: a\n");
  EXPECT_FALSE(ensure_compose_override(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / kComposeOverrideFile));
}

}  // namespace
}  // namespace fennrow
