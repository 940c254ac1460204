// The readers of what Docker says about the worker's containers.
#include "operate/containers.h"

#include <gtest/gtest.h>

namespace fennrow {
namespace {

TEST(ContainerParse, ComposePsJson) {
  // Compose up to 2.20 prints one array, later ones one object per line.
  const std::string array =
      R"([{"Name":"fennrow_worker","Service":"fennrow-worker","State":"running","Health":"healthy"},)"
      R"({"Name":"info_worker","Service":"info-worker","State":"exited","Health":""}])";
  // The same two containers as above, one object per line, so the loop can hold both forms to the
  // same expectations.
  const std::string lines =
      "{\"Name\":\"fennrow_worker\",\"Service\":\"fennrow-worker\",\"State\":\"running\",\"Health\":"
      "\"healthy\"}\n"
      "{\"Name\":\"info_worker\",\"Service\":\"info-worker\",\"State\":\"exited\",\"Health\":\"\"}\n";
  for (const std::string& text : {array, lines}) {
    auto got = parse_compose_ps_json(text);
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].service, "fennrow-worker");
    EXPECT_EQ((*got)[0].health, "healthy");
    EXPECT_TRUE((*got)[0].up());
    EXPECT_EQ((*got)[1].state, "exited");
    // An empty Health means the container has no health check. It must become nullopt and not "",
    // because up() accepts a running container only with no health or with "healthy".
    EXPECT_EQ((*got)[1].health, std::nullopt);
    EXPECT_FALSE((*got)[1].up());
  }
  // Blank output is a valid answer with no containers, while text that is not JSON, or JSON whose
  // elements are not objects, gives nullopt. Callers can tell "nothing there" from "not
  // understood".
  EXPECT_EQ(parse_compose_ps_json("  \n")->size(), 0u);
  EXPECT_EQ(parse_compose_ps_json("NAME  IMAGE  SERVICE\n"), std::nullopt);  // a table, not JSON
  EXPECT_EQ(parse_compose_ps_json("[1, 2]"), std::nullopt);
  // Found by the fuzz target: a name as docker inspect writes it loses its
  // leading "/" here too, as ContainerState promises.
  EXPECT_EQ(parse_compose_ps_json(R"([{"Name":"/fennrow_worker","State":"running"}])")->at(0).name,
            "fennrow_worker");
}

TEST(ContainerParse, DockerInspect) {
  // The second container has neither a Health object nor labels (null). Both gaps are accepted:
  // the service stays empty and the container still counts as up.
  auto got = parse_docker_inspect(
      R"([{"Name":"/fennrow_worker","State":{"Status":"running","Health":{"Status":"unhealthy"}},)"
      R"("Config":{"Labels":{"com.docker.compose.service":"fennrow-worker"}}},)"
      R"({"Name":"/info_worker","State":{"Status":"running"},"Config":{"Labels":null}}])");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "fennrow_worker");
  EXPECT_EQ((*got)[0].service, "fennrow-worker");
  EXPECT_EQ((*got)[0].health, "unhealthy");
  EXPECT_FALSE((*got)[0].up());
  EXPECT_EQ((*got)[1].service, "");
  EXPECT_TRUE((*got)[1].up());
  // The top level must be an array, so even a well-formed lone object is refused.
  EXPECT_EQ(parse_docker_inspect("{}"), std::nullopt);
  EXPECT_EQ(parse_docker_inspect("Error: No such object"), std::nullopt);
}

TEST(ContainerParse, ContainerUpNeedsRunningAndNoBadHealth) {
  struct Case {
    const char* state;
    std::optional<std::string> health;
    bool up;
  };
  // "starting" is not up yet, and "healthy" does not rescue a container that has exited: both
  // conditions must hold at once.
  const Case cases[] = {{"running", std::nullopt, true},     {"running", "healthy", true},
                        {"running", "starting", false},      {"running", "unhealthy", false},
                        {"restarting", std::nullopt, false}, {"exited", "healthy", false}};
  for (const Case& c : cases)
    EXPECT_EQ((ContainerState{.service = "s", .name = "n", .state = c.state, .health = c.health}.up()), c.up)
        << c.state;
}

}  // namespace
}  // namespace fennrow
