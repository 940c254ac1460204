// The real connection probe against loopback listeners: connected, refused,
// no answer within the limit, and the inputs refused before any connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/tcp.h"
#include "tests/support/loopback.h"

namespace fennrow {
namespace {

using namespace std::chrono_literals;
using testing::Listener;

// Port 0 asks the kernel for a free port, so parallel test runs do not collide; `server.port()`
// then tells which one to probe. The last check looks from the server's side: the probe must have
// closed its connection without sending a byte.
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

// The inner scope ends the listener before the probe starts, which leaves a port number that was
// free a moment ago and that nobody listens on. The kernel then refuses the connection at once,
// well before the 2000 ms limit.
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

// Linux leaves new connection attempts unanswered while a listener's accept queue is full. With a
// backlog of 0 and the queue filled first, the probe therefore neither connects nor is refused,
// and only its own 400 ms limit can end it.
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
  // A DNS label holds at most 63 bytes, so 64 is the shortest one that is too long.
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
    // Error stands for a host that gives no address to connect to; Failed, as in the tests above,
    // for a connection that was tried and did not come about.
    EXPECT_EQ(p.kind, TcpProbe::Kind::Error) << c.host;
    EXPECT_EQ(p.description, c.description) << c.host;
  }
}

/// Accepts one connection on `server`, reads what the client sends (up to
/// 200 ms of quiet), writes `reply` and closes; join() gives what it read.
class OneShotServer {
 public:
  // The thread starts inside the constructor and uses `server` by reference, so the listener must
  // outlive this object. The tests get that by declaring the Listener first.
  OneShotServer(Listener& server, std::string reply)
      : thread_([this, &server, reply = std::move(reply)] {
          pollfd p{server.fd(), POLLIN, 0};
          // Gives up after 3 seconds without a client, so that joining the thread cannot hang the
          // test.
          if (::poll(&p, 1, 3000) != 1) return;
          int c = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          char buf[256];
          pollfd q{c, POLLIN, 0};
          // The client keeps its connection open while it waits for the reply, so there is no end
          // of stream to read up to; 200 ms without data counts as the end of the request.
          while (::poll(&q, 1, 200) == 1) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
          }
          // MSG_NOSIGNAL turns a write to a client that has already gone into an error instead of
          // a SIGPIPE that would end the test program.
          if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          ::close(c);
        }) {}
  // Destroying a std::thread that is still joinable terminates the program, so a test that never
  // called join() is covered here.
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the thread before reading `received`, which the thread writes without a lock. Call
  // it once: joining a second time throws.
  std::string join() {
    thread_.join();
    return received;
  }

 private:
  // Must stay declared before `thread_`: members are constructed in this order, and the thread may
  // append to the string as soon as it starts.
  std::string received;
  std::thread thread_;
};

TEST(RealNetworkExchange, SendsTheRequestAndReturnsTheFirstLine) {
  struct Case {
    std::string reply;  // "" closes without a word
    TcpExchange::Kind kind;
    std::string line;
    std::string description;
  };
  using K = TcpExchange::Kind;
  // The reply runs up to the first '\n', which is dropped while a '\r' before it stays. Without a
  // line end, the peer's close ends the line. 600 bytes without one are cut to kMaxReplyBytes.
  const Case cases[] = {
      {"+PONG\r\n", K::Answered, "+PONG\r", ""},
      {"-NOAUTH Authentication required.\r\n+more\r\n", K::Answered, "-NOAUTH Authentication required.\r",
       ""},
      {"no line end", K::Answered, "no line end", ""},  // the peer closed after it
      {std::string(600, 'x'), K::Answered, std::string(TcpExchange::kMaxReplyBytes, 'x'), ""},
      {"", K::Silent, "", "the connection was closed without a reply"},
  };
  RealNetwork net;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Listener server("127.0.0.1", 0);
    OneShotServer peer(server, c.reply);
    TcpExchange x = net.exchange_ipv4("127.0.0.1", server.port(), "*1\r\n$4\r\nPING\r\n", 2000ms, 2000ms);
    EXPECT_EQ(peer.join(), "*1\r\n$4\r\nPING\r\n");
    EXPECT_EQ(x.kind, c.kind) << x.description;
    EXPECT_EQ(x.reply, c.line);
    EXPECT_EQ(x.description, c.description);
  }
}

// A listener that accepts (the kernel completes the handshake) but never
// answers: the exchange gives up when its reply limit passes, not before.
TEST(RealNetworkExchange, SilentListenerEndsWithinTheReplyLimit) {
  Listener server("127.0.0.1", 0);
  RealNetwork net;
  auto start = std::chrono::steady_clock::now();
  TcpExchange x = net.exchange_ipv4("127.0.0.1", server.port(), "*1\r\n$4\r\nPING\r\n", 2000ms, 400ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(x.kind, TcpExchange::Kind::Silent);
  EXPECT_EQ(x.description, "no reply within 400 ms");
  EXPECT_GE(waited, 400ms);
  // The upper bound tells the two limits apart: had the 2000 ms connection limit been applied to
  // the reply, the wait would have been too long.
  EXPECT_LT(waited, 2000ms);
}

TEST(RealNetworkExchange, ConnectionFailuresAreThoseOfTheProbe) {
  int port;
  {
    Listener gone("127.0.0.1", 0);
    port = gone.port();
  }
  RealNetwork net;
  TcpExchange refused = net.exchange_ipv4("127.0.0.1", port, "x", 2000ms, 2000ms);
  EXPECT_EQ(refused.kind, TcpExchange::Kind::Failed);
  EXPECT_EQ(refused.description, "Connection refused");
  TcpExchange bad = net.exchange_ipv4("127.0.0.1:6379", 6379, "x", 2000ms, 2000ms);
  EXPECT_EQ(bad.kind, TcpExchange::Kind::Error);
}

}  // namespace
}  // namespace fennrow
