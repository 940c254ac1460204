// The Redis PING of check and status --json against a real redis-server on
// loopback.
#include "operate/control_plane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "tests/support/fakes.h"
#include "tests/support/loopback.h"

namespace fennrow {
namespace {

using namespace std::chrono_literals;

// A real Redis that wants a password answers PING with -NOAUTH: it is there.
TEST(RedisPing, RealRedisAnswersWithOrWithoutAPassword) {
  for (bool password : {false, true}) {
    SCOPED_TRACE(password ? "requirepass" : "open");
    const std::string address = testing::free_loopback_address(kRedisPort);
    std::vector<std::string> argv = {"redis-server", "--bind", address,        "--port", "6379",
                                     "--save",       "",       "--appendonly", "no"};
    if (password) argv.insert(argv.end(), {"--requirepass", "redis-test-password"});
    testing::BackgroundProcess redis(argv);
    ASSERT_TRUE(testing::wait_until_accepting(address, kRedisPort, 5000ms));
    testing::FakeWorld w;
    RealNetwork real;
    Context ctx{w.runner, w.console, w.http, w.env, w.clock, w.sysfiles, w.host, real};
    RedisAnswer a = ping_control_plane(ctx, address);
    EXPECT_EQ(a.kind, RedisAnswer::Kind::Answers) << a.description;
    EXPECT_EQ(a.reply.substr(0, 7), password ? "-NOAUTH" : "+PONG");
  }
}

}  // namespace
}  // namespace fennrow
