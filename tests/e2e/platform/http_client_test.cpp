// The libcurl client against the local HTTPS server: verification, redirects,
// headers of the final answer, streaming, time limits and aborts.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/process.h"
#include "tests/support/fakes.h"
#include "tests/support/https_server.h"

namespace fennrow::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Sends requests through the real libcurl client to a local HTTPS server and checks both ends: the
// answer or error text the caller gets, and the requests the server logged. A test normally sets a
// route, builds its request with request(), then calls client->get() or, where an error is
// expected, failure(). SetUp names the test CA in env, and without it the server's certificate
// would not verify. Tests that need another certificate or a stalled handshake start a server of
// their own. Timing tests set a limit well below the server's silence, so the elapsed time shows
// what ended the request.
class HttpClientTest : public SharedHttpsServerTest {
 protected:
  // The client member is already built when SetUp runs, so the CA set here counts only if the
  // client reads env at request time.
  void SetUp() override {
    SharedHttpsServerTest::SetUp();
    env.vars["SSL_CERT_FILE"] = HttpsServer::ca_file();
  }

  // The two limits of 2 s keep a broken test from hanging. A test that checks one limit sets it
  // again and keeps the others out of its way.
  HttpRequest request(const std::string& path) {
    HttpRequest r;
    r.url = server.url(path);
    r.connect_timeout = milliseconds(2000);
    r.idle_timeout = milliseconds(2000);
    return r;
  }

  /// The error text of a request that must fail.
  std::string failure(const HttpRequest& r) {
    // Only Error is caught, so an exception of another type ends the test as a failure. The
    // message must be a single line, whichever failure caused it.
    try {
      client->get(r);
    } catch (const Error& e) {
      std::string what = e.what();
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      return what;
    }
    ADD_FAILURE() << "request for " << r.url << " succeeded";
    // An empty text also fails the caller's own check, since neither find() nor the comparison can
    // match it.
    return "";
  }

  FakeEnvironment env;
  // Members are built in order of declaration and destroyed in reverse, so env has to stay above
  // the client that is made from it.
  std::unique_ptr<HttpClient> client = make_real_http_client(env);
};

TEST_F(HttpClientTest, AnswersStatusHeadersAndBodyAndSendsNoHeaderOfItsOwn) {
  // Status 503 shows that an HTTP error status is an ordinary answer to the client: get() returns
  // it with its body and does not throw.
  server.route("/ip", {.status = 503, .headers = {{"X-Answer", "yes"}}, .body = "203.0.113.7\n"});
  int header_calls = 0;
  HttpRequest r = request("/ip");
  r.on_headers = [&](long status, const auto& headers) {
    ++header_calls;
    EXPECT_EQ(status, 503);
    EXPECT_FALSE(headers.empty());
  };
  HttpResponse resp = client->get(r);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "203.0.113.7\n");
  // Header names are looked up without regard to case: both spellings must find X-Answer. The
  // pointer is asserted first because the next line dereferences it.
  ASSERT_NE(resp.header("x-answer"), nullptr);
  EXPECT_EQ(*resp.header("X-ANSWER"), "yes");
  EXPECT_EQ(header_calls, 1);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/ip");
  // A User-Agent or other extra header fails here, and the message names it.
  for (const auto& [name, value] : seen[0].headers)
    EXPECT_TRUE(name == "Host" || name == "Accept") << name << ": " << value;
}

TEST_F(HttpClientTest, RefusesCertificatesThatDoNotVerify) {
  // In the third case the server's certificate is the good one and only the variable is left out,
  // which shows that trust comes from the variable.
  struct Case {
    const char* what;
    ServerCertificate certificate;
    bool trust_test_ca;
  };
  for (const Case& c : {Case{"CA not trusted", ServerCertificate::Untrusted, true},
                        Case{"certificate for another host", ServerCertificate::WrongHost, true},
                        Case{"test CA not given", ServerCertificate::Trusted, false}}) {
    SCOPED_TRACE(c.what);
    HttpsServer other({.certificate = c.certificate});
    other.route("/", {.body = "secret"});
    FakeEnvironment bare;
    if (c.trust_test_ca) bare.vars["SSL_CERT_FILE"] = HttpsServer::ca_file();
    auto plain = make_real_http_client(bare);
    HttpRequest r = request("/");
    r.url = other.url("/");
    try {
      plain->get(r);
      ADD_FAILURE() << "the certificate was accepted";
    } catch (const Error& e) {
      std::string what = e.what();
      // The wording comes from libcurl and its TLS library, so either word is accepted.
      EXPECT_TRUE(what.find("certificate") != std::string::npos || what.find("SSL") != std::string::npos)
          << what;
    }
    // Verification belongs to the handshake, so the client must give up before it sends a request
    // line.
    EXPECT_TRUE(other.requests().empty());
  }
}

TEST_F(HttpClientTest, CaBundleFollowsTheUsualVariables) {
  server.route("/", {.body = "ok"});
  TempDir hashed("fennrow-capath");
  fs::copy_file(HttpsServer::ca_file(), hashed.path() / "test-ca.pem");
  RealProcessRunner runner;
  // OpenSSL finds a CA in a directory by a file name made from the subject's hash. Rehash creates
  // those links, and without them test-ca.pem would not be found.
  RunSpec rehash{.argv = {"openssl", "rehash", hashed.path().string()}};
  ASSERT_TRUE(runner.run(rehash).ok());

  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) {
    SCOPED_TRACE(name);
    FakeEnvironment one;
    // Each round sets one variable alone, so no other can supply the CA. The name is compared as a
    // std::string because == on two char pointers would compare addresses.
    one.vars[name] = name == std::string("SSL_CERT_DIR") ? hashed.path().string() : HttpsServer::ca_file();
    EXPECT_EQ(make_real_http_client(one)->get(request("/")).body, "ok");
  }
  FakeEnvironment missing;
  // A bundle path that does not exist must be an error, not a quiet return to the system's own
  // CAs.
  missing.vars["SSL_CERT_FILE"] = (hashed.path() / "absent.pem").string();
  EXPECT_THROW(make_real_http_client(missing)->get(request("/")), Error);
}

TEST_F(HttpClientTest, FollowsRedirectsAndKeepsOnlyTheFinalAnswersHeaders) {
  // The first hop gives a relative Location and the second an absolute one, so both forms are
  // resolved.
  server.route("/start",
               {.status = 301, .headers = {{"Location", "/middle"}, {"X-Hop", "start"}}, .body = "moved"});
  server.route("/middle",
               {.status = 302, .headers = {{"Location", server.url("/end")}}, .body = std::string(999, 'm')});
  server.route("/end", {.headers = {{"X-Final", "1"}}, .body = "final body"});

  HttpRequest r = request("/start");
  r.follow_redirects = true;
  std::optional<std::string> length_seen;
  // The callback must not see the hops: a call with 301 or 302 fails the status check.
  r.on_headers = [&](long status, const auto& headers) {
    EXPECT_EQ(status, 200);
    for (const auto& [name, value] : headers)
      if (name == "Content-Length") length_seen = value;
  };
  HttpResponse resp = client->get(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "final body");
  ASSERT_NE(resp.header("Content-Length"), nullptr);
  // The final body has 10 bytes and the middle hop's 999, so a length left over from the hop would
  // show here.
  EXPECT_EQ(*resp.header("Content-Length"), "10");
  EXPECT_EQ(resp.header("X-Hop"), nullptr);
  EXPECT_NE(resp.header("X-Final"), nullptr);
  EXPECT_EQ(length_seen, "10");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClientTest, RedirectNotFollowedUnlessAsked) {
  server.route("/start", {.status = 302, .headers = {{"Location", "/end"}}, .body = "moved"});
  server.route("/end", {.body = "final"});
  // request() leaves follow_redirects at its default, so the 302 comes back as the answer, with
  // its own body and Location.
  HttpResponse resp = client->get(request("/start"));
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.body, "moved");
  ASSERT_NE(resp.header("location"), nullptr);
  EXPECT_EQ(*resp.header("location"), "/end");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RedirectFailures) {
  server.route("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  server.route("/plain", {.status = 302, .headers = {{"Location", "http://127.0.0.1:9/"}}});
  HttpRequest loop = request("/loop");
  loop.follow_redirects = true;
  loop.max_redirects = 3;
  EXPECT_NE(failure(loop).find("redirect"), std::string::npos);
  // The limit counts redirects, not requests: the first request plus 3 followed ones makes 4 in
  // the server's log.
  EXPECT_EQ(server.requests().size(), 4u);

  // The first hop is HTTPS and only its target is not, so the scheme has to be checked again for a
  // redirect.
  HttpRequest plain = request("/plain");
  plain.follow_redirects = true;
  EXPECT_NE(failure(plain).find("only HTTPS"), std::string::npos);
}

TEST_F(HttpClientTest, RefusesAddressesThatAreNotHttps) {
  HttpRequest r = request("/");
  // The port is that of the running server, so the refusal must come from the scheme and not from
  // a closed port.
  r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  EXPECT_NE(failure(r).find("only HTTPS"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, StreamsTheBodyToTheSinkInPieces) {
  TempDir dir("fennrow-body");
  std::string big;
  // The text counts 0,1,2, and so on past 3 MiB. A lost, repeated or swapped piece then changes
  // the result, which a run of one letter could hide.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  spit(dir.path() / "big.bin", big);
  server.route("/big", {.body_file = (dir.path() / "big.bin").string()});

  HttpRequest r = request("/big");
  std::string received;
  size_t pieces = 0;
  bool headers_first = false;
  // Nothing may have reached the sink yet when the headers are reported.
  r.on_headers = [&](long, const auto&) { headers_first = received.empty(); };
  r.sink = [&](const char* data, size_t n) {
    received.append(data, n);
    ++pieces;
    return true;
  };
  HttpResponse resp = client->get(r);
  // With a sink set, the body goes there and the response keeps no copy.
  EXPECT_TRUE(resp.body.empty());
  EXPECT_TRUE(headers_first);
  EXPECT_EQ(received, big);
  // A client that gathered the whole body first could pass it on in one call, and the count rules
  // that out.
  EXPECT_GT(pieces, 10u);
}

TEST_F(HttpClientTest, SinkAndHeaderCallbackCanStopTheTransfer) {
  server.route("/data", {.body = std::string(200000, 'x')});
  {
    HttpRequest r = request("/data");
    size_t calls = 0;
    // The first call returns true (1 < 2) and the second false (2 < 2). A count of exactly 2 shows
    // that the sink is not called again after it refuses.
    r.sink = [&](const char*, size_t) { return ++calls < 2; };
    EXPECT_NE(failure(r).find("aborted"), std::string::npos);
    EXPECT_EQ(calls, 2u);
  }
  {
    HttpRequest r = request("/data");
    // An Error thrown by the sink must come out of get() word for word, not replaced by the
    // general text about an aborted transfer.
    r.sink = [](const char*, size_t) -> bool {
      throw Error("cannot write /x/archive: No space left on device");
    };
    EXPECT_EQ(failure(r), "cannot write /x/archive: No space left on device");
  }
  {
    HttpRequest r = request("/data");
    bool sunk = false;
    r.on_headers = [](long, const auto&) { throw Error("Content-Length is not a whole number"); };
    // The assignment is also the return value, so the sink would accept data if it were called. It
    // must not be, because the header callback has already thrown.
    r.sink = [&](const char*, size_t) { return sunk = true; };
    EXPECT_EQ(failure(r), "Content-Length is not a whole number");
    EXPECT_FALSE(sunk);
  }
}

TEST_F(HttpClientTest, BodyShorterThanAnnouncedIsAFailureAndUnannouncedLengthIsNot) {
  // The route sends 9 bytes and announces 5000, so the close comes too early. Without a
  // Content-Length the close itself marks the end of the body, and the same event is a success.
  server.route("/short", {.body = "only part", .content_length = 5000});
  server.route("/open", {.body = "until close", .no_content_length = true});
  EXPECT_FALSE(failure(request("/short")).empty());
  EXPECT_EQ(client->get(request("/open")).body, "until close");
}

TEST_F(HttpClientTest, TimeLimitOnEachWaitForData) {
  struct Case {
    const char* what;
    ServedRoute route;
  };
  // Each silence lasts 6 s; the 400 ms limit must end the request long
  // before that (the connection itself may take a moment on a busy machine).
  for (const Case& c : {Case{"silent before the answer", {.body = "late", .stall_before = 6}},
                        Case{"silent between headers and body", {.body = "late", .stall_after_headers = 6}},
                        Case{"silent in the middle of the body",
                             {.body = "0123456789", .drip_bytes = 5, .drip_interval = 6}}}) {
    SCOPED_TRACE(c.what);
    server.route("/slow", c.route);
    HttpRequest r = request("/slow");
    r.idle_timeout = milliseconds(400);
    auto start = Clock::now();
    std::string what = failure(r);
    auto took = Clock::now() - start;
    EXPECT_NE(what.find("time limit"), std::string::npos) << what;
    EXPECT_NE(what.find("400 ms"), std::string::npos) << what;
    // The lower bound shows that the client really waited for its limit and did not fail at once
    // for another reason.
    EXPECT_GE(took, milliseconds(400));
    EXPECT_LT(took, milliseconds(3000));
  }
}

TEST_F(HttpClientTest, SlowButSteadyTransferIsNotCut) {
  // Ten pieces 300 ms apart: 2.7 s in all, well over the 1 s limit that
  // applies to each wait.
  server.route("/drip",
               {.body = std::string(100, 'd'), .stall_before = 0.3, .drip_bytes = 10, .drip_interval = 0.3});
  HttpRequest r = request("/drip");
  // The limit starts anew with each piece, so a gap of 300 ms leaves 700 ms to spare although the
  // whole transfer lasts longer than 1 s.
  r.idle_timeout = milliseconds(1000);
  auto start = Clock::now();
  EXPECT_EQ(client->get(r).body, std::string(100, 'd'));
  // The lower bound proves that the server did space out its pieces. An answer sent at once would
  // pass the body check and show nothing about the limit.
  EXPECT_GE(Clock::now() - start, milliseconds(2700));
}

TEST_F(HttpClientTest, WholeRequestLimitEndsATrickle) {
  // One byte every 200 ms, for ever: each wait is short, the exchange never
  // ends.
  server.route("/trickle", {.body = "x", .drip_bytes = 1, .drip_interval = 0.2, .endless = true});
  HttpRequest r = request("/trickle");
  // The idle limit stays at 2000 ms and no wait is longer than about 200 ms, so only the total
  // limit can end this request.
  r.total_timeout = milliseconds(1500);
  auto start = Clock::now();
  EXPECT_EQ(failure(r), "time limit passed: the whole request to 127.0.0.1 took longer than 1500 ms");
  auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, milliseconds(4000));

  // The limit also covers a connection that never completes.
  HttpsServer silent({.stall_handshake = true});
  r.url = silent.url("/");
  // The connect limit is raised to 10 s so that the total limit of 1 s passes first and is the one
  // named.
  r.connect_timeout = milliseconds(10000);
  r.total_timeout = milliseconds(1000);
  start = Clock::now();
  // A limit of whole seconds is written in seconds, while 1500 ms above stays in milliseconds.
  EXPECT_EQ(failure(r), "time limit passed: the whole request to 127.0.0.1 took longer than 1 second");
  EXPECT_LT(Clock::now() - start, milliseconds(3500));
}

TEST_F(HttpClientTest, BodyLargerThanTheCapEndsTheTransfer) {
  server.route("/endless", {.body = std::string(1000, 'e'), .endless = true});
  server.route("/exact", {.body = std::string(4096, 'x')});
  server.route("/over", {.body = std::string(4097, 'x')});
  HttpRequest r = request("/endless");
  // 64 * 1024 is 65536 bytes, which the error shows as 64 KiB.
  r.max_body_bytes = 64 * 1024;
  EXPECT_EQ(failure(r), "the answer from 127.0.0.1 is larger than 64 KiB");

  size_t sunk = 0;
  r.sink = [&](const char*, size_t n) {
    sunk += n;
    return true;
  };
  EXPECT_EQ(failure(r), "the answer from 127.0.0.1 is larger than 64 KiB");
  // The cap also holds for a sink: it may get up to 65536 bytes but none beyond.
  EXPECT_LE(sunk, 64u * 1024);

  // A new request drops the sink set above; with it, the returned body would be empty.
  r = request("/exact");
  r.max_body_bytes = 4096;
  EXPECT_EQ(client->get(r).body.size(), 4096u);
  r.url = server.url("/over");
  EXPECT_EQ(failure(r), "the answer from 127.0.0.1 is larger than 4 KiB");
  // 4096 divides evenly by 1024 and is shown as 4 KiB. 4000 does not, so it is given in bytes.
  r.max_body_bytes = 4000;
  EXPECT_EQ(failure(r), "the answer from 127.0.0.1 is larger than 4000 bytes");
}

TEST_F(HttpClientTest, TimeLimitOnEstablishingTheConnection) {
  HttpsServer silent({.stall_handshake = true});
  HttpRequest r = request("/");
  r.url = silent.url("/");
  r.connect_timeout = milliseconds(300);
  // The idle limit is far above the connect limit, so the 300 ms in the message can only be the
  // connect limit. The TLS handshake counts as part of connecting.
  r.idle_timeout = milliseconds(5000);
  auto start = Clock::now();
  std::string what = failure(r);
  EXPECT_NE(what.find("time limit"), std::string::npos) << what;
  EXPECT_NE(what.find("300 ms"), std::string::npos) << what;
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
}

TEST_F(HttpClientTest, ConnectionAndNameFailuresAreOneLineErrors) {
  // A port where no server is expected, a name with an empty label, and a label of 70 characters
  // where DNS allows 63. failure() checks that each message is one line.
  for (const std::string& url : std::vector<std::string>{"https://127.0.0.1:9/", "https://bad..name/",
                                                         "https://" + std::string(70, 'a') + ".example/"}) {
    SCOPED_TRACE(url);
    HttpRequest r = request("/");
    r.url = url;
    EXPECT_FALSE(failure(r).empty());
  }
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentAndNoProxy) {
  server.route("/", {.body = "direct"});
  // The variables go into the real process environment, not into env, and later tests share it.
  // The destructor removes them however the test ends.
  struct Restore {
    ~Restore() {
      ::unsetenv("HTTPS_PROXY");
      ::unsetenv("NO_PROXY");
    }
  } restore;
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  // The error must name the proxy's port, and the server's empty log shows that the client did not
  // go around the proxy.
  std::string what = failure(request("/"));
  EXPECT_NE(what.find("127.0.0.1 port 9"), std::string::npos) << what;
  EXPECT_TRUE(server.requests().empty());

  ::setenv("NO_PROXY", "127.0.0.1", 1);
  // The same client now connects directly, so a change of the proxy variables takes effect on the
  // next request.
  EXPECT_EQ(client->get(request("/")).body, "direct");
}

}  // namespace
}  // namespace fennrow::testing
