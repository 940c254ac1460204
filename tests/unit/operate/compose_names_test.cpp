// The compose template and the command lines that act on what Compose makes
// of it name the same containers, network and services.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "docker/commands.h"
#include "operate/containers.h"
#include "worker/compose_file.h"
#include "worker/compose_override.h"

namespace fennrow {
namespace {

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ComposeNames, TheTemplateNamesWhatTheCommandsActOn) {
  const std::string_view compose = DOCKER_COMPOSE_TEMPLATE;
  // Equal totals here and exactly one match for each name below leave no room for a container that
  // the commands do not know.
  EXPECT_EQ(occurrences(compose, "container_name: "), docker::worker_containers().size());
  for (const std::string& container : docker::worker_containers())
    EXPECT_EQ(occurrences(compose, "    container_name: " + container + "\n"), 1u) << container;
  const std::string network = docker::kWorkerNetwork;
  EXPECT_EQ(occurrences(compose, "\n  " + network + ":\n    name: " + network + "\n"), 1u);
  // The line break, two-space indent and closing colon tie the match to a whole key, so a service
  // whose name merely begins or ends with this one is not counted.
  for (const std::string& service : worker_services())
    EXPECT_EQ(occurrences(compose, "\n  " + service + ":\n"), 1u) << service;
  EXPECT_TRUE(names_worker_services(compose));
  for (const std::string& service : worker_services())
    EXPECT_EQ(occurrences(kComposeOverrideText, "\n  " + service + ":\n"), 1u) << service;
}

}  // namespace
}  // namespace fennrow
