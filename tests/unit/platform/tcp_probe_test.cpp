// The real connection probe against loopback listeners: connected, refused,
// no answer within the limit, and the inputs refused before any connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/tcp.h"
#include "tests/support/loopback.h"

namespace fennrow {
namespace {

using namespace std::chrono_literals;
using testing::Listener;

TEST(RealNetworkProbe, ConnectsAndClosesWithoutSending) {
  Listener server("127.0.0.1", 0);
  RealNetwork net;
  TcpProbe p = net.probe_ipv4("127.0.0.1", server.port(), 2000ms);
  EXPECT_EQ(p.kind, TcpProbe::Kind::Connected) << p.description;
  EXPECT_TRUE(server.accept_closed_without_data());
}

TEST(RealNetworkProbe, ResolvesANameToItsIPv4Address) {
  Listener server("127.0.0.1", 0);
  RealNetwork net;
  TcpProbe p = net.probe_ipv4("localhost", server.port(), 2000ms);  // from /etc/hosts, no query leaves
  EXPECT_EQ(p.kind, TcpProbe::Kind::Connected) << p.description;
}

TEST(RealNetworkProbe, ClosedPortFails) {
  int port;
  {
    Listener gone("127.0.0.1", 0);
    port = gone.port();
  }
  RealNetwork net;
  TcpProbe p = net.probe_ipv4("127.0.0.1", port, 2000ms);
  EXPECT_EQ(p.kind, TcpProbe::Kind::Failed);
  EXPECT_EQ(p.description, "Connection refused");
}

TEST(RealNetworkProbe, NoAnswerFailsWhenTheLimitPasses) {
  Listener server("127.0.0.1", 0, 0);
  server.fill_backlog();
  RealNetwork net;
  auto start = std::chrono::steady_clock::now();
  TcpProbe p = net.probe_ipv4("127.0.0.1", server.port(), 400ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(p.kind, TcpProbe::Kind::Failed);
  EXPECT_EQ(p.description, "no answer within 400 ms");
  // The attempt really waited for its limit instead of failing early.
  EXPECT_GE(waited, 400ms);
}

struct BadHost {
  std::string host;
  std::string description;
};

TEST(RealNetworkProbe, HostsWithoutAnIPv4AddressAreErrors) {
  const std::string long_label(64, 'a');
  const BadHost cases[] = {
      {"", "no host address given"},
      {"::1", "'::1' is an IPv6 address; an IPv4 address or host name is needed"},
      {"[::1]", "'[::1]' is an IPv6 address; an IPv4 address or host name is needed"},
      {"fe80::1", "'fe80::1' is an IPv6 address; an IPv4 address or host name is needed"},
      {"127.0.0.1:6379", "'127.0.0.1:6379' is not a host address (a port cannot be attached; 6379 is used)"},
      {"redis.example:6379",
       "'redis.example:6379' is not a host address (a port cannot be attached; 6379 is used)"},
      {"10.0.0.1 ", "'10.0.0.1 ' is not a valid host name"},
      {"bad..name", "cannot resolve 'bad..name' to an IPv4 address: Name or service not known"},
      {long_label + ".example",
       "cannot resolve '" + long_label + ".example' to an IPv4 address: Name or service not known"},
  };
  RealNetwork net;
  for (const auto& c : cases) {
    TcpProbe p = net.probe_ipv4(c.host, 6379, 1000ms);
    EXPECT_EQ(p.kind, TcpProbe::Kind::Error) << c.host;
    EXPECT_EQ(p.description, c.description) << c.host;
  }
}

}  // namespace
}  // namespace fennrow
