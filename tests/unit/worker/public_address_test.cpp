#include "worker/public_address.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/fakes.h"
#include "worker/ip_address.h"

namespace fennrow::testing {
namespace {

TEST(IsIpAddress, OneAddressAndNothingElse) {
  for (const char* ok : {"203.0.113.7", "0.0.0.0", "255.255.255.255", "2001:db8::1", "::1",
                         "::", "2001:0db8:0000:0000:0000:0000:0000:0001", "::ffff:192.0.2.1", "FE80::1"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(is_ip_address(ok));
  }
  for (const char* bad :
       {"", "203.0.113", "203.0.113.7.1", "256.0.0.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "203.0.113.7:8080",
        "[2001:db8::1]", "[2001:db8::1]:443", "fe80::1%eth0", "2001:db8::1/64", "2001:db8:::1",
        "1.2.3.4 5.6.7.8", "0x7f.0.0.1", "localhost", "<html>203.0.113.7</html>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_ip_address(bad));
  }
  EXPECT_FALSE(is_ip_address(std::string("1.2.3.4\0junk", 12)));
}

class PublicAddressTest : public ::testing::Test {
 protected:
  void SetUp() override { w.env.vars["FENNROW_IP_ECHO_URL"] = "https://echo.test"; }

  void answer(long status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    w.http.responses["https://echo.test/"] = r;
  }

  /// The description of a lookup that must fail; the lookup itself prints
  /// nothing and leaves the line and the status to the command.
  std::string failure() {
    try {
      std::string address = get_real_ip_address(w.ctx);
      ADD_FAILURE() << "the lookup gave " << address;
    } catch (const Error& e) {
      EXPECT_EQ(w.console.output, "");
      return e.what();
    }
    return "";
  }

  FakeWorld w;
};

TEST_F(PublicAddressTest, AsksTheRootOnceWithFiveSecondLimitsAndNoHeaders) {
  answer(200, "203.0.113.7\n");
  EXPECT_EQ(get_real_ip_address(w.ctx), "203.0.113.7");
  ASSERT_EQ(w.http.requests.size(), 1u);
  const HttpRequest& r = w.http.requests[0];
  EXPECT_EQ(r.url, "https://echo.test/");
  EXPECT_EQ(r.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(r.idle_timeout, std::chrono::seconds(5));
  // A trickle or an endless answer must not hold the run.
  EXPECT_EQ(r.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(r.max_body_bytes, 4096u);
  EXPECT_FALSE(r.follow_redirects);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(w.console.output, "");

  w.env.vars["FENNROW_IP_ECHO_URL"] = "https://echo.test/";
  EXPECT_EQ(get_real_ip_address(w.ctx), "203.0.113.7");
  EXPECT_EQ(w.http.requests.back().url, "https://echo.test/");
}

TEST_F(PublicAddressTest, TakesTheTrimmedBodyWhateverTheStatus) {
  struct Case {
    long status;
    std::string body, address;
  };
  for (const Case& c :
       {Case{200, "203.0.113.7", "203.0.113.7"}, Case{200, "203.0.113.7\r\n", "203.0.113.7"},
        Case{503, "203.0.113.7\n", "203.0.113.7"}, Case{404, " \t2001:db8::1\n", "2001:db8::1"},
        Case{200, "\n\n::ffff:192.0.2.1 \n", "::ffff:192.0.2.1"}}) {
    SCOPED_TRACE(c.body);
    answer(c.status, c.body);
    EXPECT_EQ(get_real_ip_address(w.ctx), c.address);
  }
  EXPECT_EQ(w.console.output, "");
}

TEST_F(PublicAddressTest, AnythingButOneAddressIsAFailureThatShowsTheAnswer) {
  struct Case {
    std::string body, line;
    long status = 200;
  };
  const std::string not_one = "the IP-echo service did not answer with one IP address: ";
  for (const Case& c : {
           Case{"", "the IP-echo service answered with an empty text"},
           Case{" \r\n\t ", "the IP-echo service answered with an empty text"},
           Case{"<html><body>Service Unavailable</body></html>\n",
                not_one + "\"<html><body>Service Unavailable</body></...\""},
           Case{"<html>\n<h1>502 Bad Gateway</h1>\n</html>\n",
                not_one + "\"<html>?<h1>502 Bad Gateway</h1>?</html>\"", 502},
           Case{"203.0.113.7 198.51.100.2", not_one + "\"203.0.113.7 198.51.100.2\""},
           Case{"203.0.113.7, 198.51.100.2\n", not_one + "\"203.0.113.7, 198.51.100.2\""},
           Case{"203.0.113.7\n198.51.100.2\n", not_one + "\"203.0.113.7?198.51.100.2\""},
           Case{"203.0.113.7:8080", not_one + "\"203.0.113.7:8080\""},
           Case{"[2001:db8::1]:443", not_one + "\"[2001:db8::1]:443\""},
           Case{"fe80::1%eth0", not_one + "\"fe80::1%eth0\""},
           Case{"upstream error\nplease retry", not_one + "\"upstream error?please retry\""},
           Case{std::string("203.0.113.7\0", 12), not_one + "\"203.0.113.7?\""},
           Case{"\xff\xfe"
                "203.0.113.7",
                not_one + "\"??203.0.113.7\""},
       }) {
    SCOPED_TRACE(c.body);
    w.console.output.clear();
    answer(c.status, c.body);
    EXPECT_EQ(failure(), c.line);
  }
}

TEST_F(PublicAddressTest, TransportFailureIsAFailureWithItsDescription) {
  w.http.failures["https://echo.test/"] = "time limit passed: no data received for 5 seconds from echo.test";
  EXPECT_EQ(failure(), "time limit passed: no data received for 5 seconds from echo.test");
}

}  // namespace
}  // namespace fennrow::testing
