// get_real_ip_address over the real HTTPS client: status, slow and redirected
// answers, time limits, certificates. What counts as an address is the unit
// table's business (tests/unit/worker/public_address_test.cpp).

#include "worker/public_address.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/net_world.h"

namespace fennrow::testing {
namespace {

using std::chrono::milliseconds;

// Runs the address lookup against a local HTTPS server, which a test reaches through the echo URL
// in the fake environment. SetUp points that URL at the shared server, and a test can call use
// again to switch to a server of its own between lookups. Failing lookups go through failure,
// which turns the thrown Error into text to compare and requires an empty console.
class PublicAddressE2eTest : public SharedHttpsServerTest {
 protected:
  void SetUp() override {
    SharedHttpsServerTest::SetUp();
    use(server);
  }
  void use(const HttpsServer& s) { w.env.vars["FENNROW_IP_ECHO_URL"] = s.url(""); }

  /// The description of a lookup that must fail (a failure, not an
  /// ExitRequest: the command prints it).
  std::string failure() {
    // Only Error is caught, so an exception of another type escapes and fails the test. An
    // unexpected success is recorded here, and the empty string returned then also fails the
    // caller's comparison.
    try {
      std::string address = get_real_ip_address(w.ctx);
      ADD_FAILURE() << "the lookup gave " << address;
    } catch (const Error& e) {
      EXPECT_EQ(w.console.output, "");
      return e.what();
    }
    return "";
  }

  // The stage asks for 5 s; the requests here run with 500 ms.
  NetWorld w{milliseconds(5000), milliseconds(500)};
};

TEST_F(PublicAddressE2eTest, AddressBodyWhateverTheStatus) {
  struct Case {
    ServedRoute route;
    std::string address;
  };
  // The last case sends 10 bytes, 2 every 0.2 s: the whole answer outlasts the 500 ms limit, but
  // no single gap does, so the lookup must succeed.
  for (const Case& c : {Case{{.body = "203.0.113.7\n"}, "203.0.113.7"},
                        Case{{.status = 503, .body = "198.51.100.20"}, "198.51.100.20"},
                        Case{{.body = "2001:db8::42\r\n"}, "2001:db8::42"},
                        Case{{.body = "192.0.2.1\n", .drip_bytes = 2, .drip_interval = 0.2}, "192.0.2.1"}}) {
    SCOPED_TRACE(c.address);
    server.route("/", c.route);
    EXPECT_EQ(get_real_ip_address(w.ctx), c.address);
  }
  EXPECT_EQ(w.console.output, "");
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.target, "/");
    // A header beyond these two, such as a User-Agent, fails the test.
    for (const auto& [name, value] : r.headers) EXPECT_TRUE(name == "Host" || name == "Accept") << name;
  }
}

TEST_F(PublicAddressE2eTest, RedirectIsNotFollowed) {
  server.route("/", {.status = 302, .headers = {{"Location", "/elsewhere"}}});
  server.route("/elsewhere", {.body = "203.0.113.7"});
  EXPECT_EQ(failure(), "the IP-echo service answered with an empty text");
  // The second route holds a valid address, so following the redirect would have made the lookup
  // succeed.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PublicAddressE2eTest, SilentServiceEndsWithTheTimeLimit) {
  server.route("/", {.body = "203.0.113.7", .stall_before = 6});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(), "time limit passed: no data received for 500 ms from 127.0.0.1");
  // Well below the 6 s stall, so the client's limit ended the wait, not the server's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));

  HttpsServer silent({.stall_handshake = true});
  use(silent);
  w.console.output.clear();
  EXPECT_TRUE(
      failure().starts_with("time limit passed: no connection to 127.0.0.1 within "
                            "500 ms"));
}

TEST_F(PublicAddressE2eTest, TrickleAndEndlessAnswersEndTheLookup) {
  // Each wait is shorter than the 500 ms limit; only the whole-request limit
  // ends it.
  server.route("/", {.body = "2", .drip_bytes = 1, .drip_interval = 0.2, .endless = true});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(),
            "time limit passed: the whole request to 127.0.0.1 took longer than "
            "2 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));

  w.console.output.clear();
  // Without a drip interval, the endless body reaches the size limit before the 2-second limit.
  server.route("/", {.body = "203.0.113.7 ", .endless = true});
  EXPECT_EQ(failure(), "the answer from 127.0.0.1 is larger than 4 KiB");
}

TEST_F(PublicAddressE2eTest, CertificateThatDoesNotVerify) {
  HttpsServer untrusted({.certificate = ServerCertificate::Untrusted});
  untrusted.route("/", {.body = "203.0.113.7"});
  use(untrusted);
  EXPECT_EQ(failure(), "SSL certificate problem: unable to get local issuer certificate");
  // Verification fails during the TLS handshake, before an HTTP request is sent.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(PublicAddressE2eTest, NoService) {
  // Relies on nothing listening on local port 9.
  w.env.vars["FENNROW_IP_ECHO_URL"] = "https://127.0.0.1:9";
  EXPECT_TRUE(failure().starts_with("Failed to connect to 127.0.0.1 port 9"));
  w.console.output.clear();
  // The empty label between the dots makes the name invalid, so the result doesn't depend on DNS
  // records.
  w.env.vars["FENNROW_IP_ECHO_URL"] = "https://bad..name";
  EXPECT_EQ(failure(), "Could not resolve host: bad..name");
}

}  // namespace
}  // namespace fennrow::testing
