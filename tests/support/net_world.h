#pragma once

// Stages run in-process against the local HTTPS server with the real HTTPS
// client and the real process runner; the console and the rest stay fakes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/context.h"
#include "tests/support/fakes.h"
#include "tests/support/https_server.h"

namespace fennrow::testing {

/// Both small requests (IP echo, registry token) must end within 30 s in all.
inline constexpr std::chrono::milliseconds kAskedWholeLimit{30000};
/// What the tests run with instead.
inline constexpr std::chrono::milliseconds kUsedWholeLimit{2000};

/// Checks the time limits a stage asks for, then sends the request with
/// shorter ones, so a test of a time limit does not wait the real one out.
class ShortenedLimits : public HttpClient {
 public:
  ShortenedLimits(HttpClient& real, std::chrono::milliseconds asked, std::chrono::milliseconds used)
      : real_(real), asked_(asked), used_(used) {}
  HttpResponse get(const HttpRequest& request) override {
    EXPECT_EQ(request.connect_timeout, asked_);
    EXPECT_EQ(request.idle_timeout, asked_);
    EXPECT_EQ(request.total_timeout, kAskedWholeLimit);
    HttpRequest shorter = request;
    shorter.connect_timeout = used_;
    shorter.idle_timeout = used_;
    shorter.total_timeout = kUsedWholeLimit;
    return real_.get(shorter);
  }

 private:
  HttpClient& real_;
  std::chrono::milliseconds asked_, used_;
};

struct NetWorld {
  /// `asked`: the limit the stage must ask for; requests run with `used`.
  NetWorld(std::chrono::milliseconds asked, std::chrono::milliseconds used) : http(*real_http, asked, used) {
    env.vars["SSL_CERT_FILE"] = HttpsServer::ca_file();
  }
  FakeEnvironment env;
  std::unique_ptr<HttpClient> real_http = make_real_http_client(env);
  ShortenedLimits http;
  RealProcessRunner runner;
  FakeConsole console;
  FakeClock clock;
  FakeSystemFiles sysfiles;
  FakeHostOs host;
  FakeNetwork net;
  Context ctx{runner, console, http, env, clock, sysfiles, host, net};
};

}  // namespace fennrow::testing
