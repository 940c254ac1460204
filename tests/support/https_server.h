#pragma once

// A local HTTPS server for tests: tests/support/https_server.py on 127.0.0.1,
// with certificates from a throw-away CA (tests/support/make_test_ca.sh),
// made once per test process.
//
//   HttpsServer server;                                  // trusted certificate
//   server.route("/", {.body = "203.0.113.7\n"});
//   server.route("/old", {.status = 302, .headers = {{"Location", "/"}}});
//   server.route("/slow", {.body = "late", .stall_after_headers = 2.0});
//   env["SSL_CERT_FILE"] = HttpsServer::ca_file();      // trust the test CA
//   http.get({.url = server.url("/")});
//   server.requests();                                   // what the server received
//
// Routes can be changed while the server runs. The server stops (SIGTERM)
// when the object goes away. End-to-end runs of the binary pass the CA the
// same way: sandbox.env["SSL_CERT_FILE"] = HttpsServer::ca_file().

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/e2e.h"

namespace fennrow::testing {

/// How the server answers one path.
struct ServedRoute {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string body_file{};  // when set, the body is this file's content
  /// Declared Content-Length when it should differ from the body (a larger
  /// one gives a short body: the connection closes early).
  std::optional<long long> content_length{};
  bool no_content_length = false;  // the body ends when the connection closes
  double stall_before = 0;         // seconds of silence before the status line
  double stall_after_headers = 0;  // seconds of silence between headers and body
  size_t drip_bytes = 0;           // body sent in pieces of this size ...
  double drip_interval = 0;        // ... with this many seconds between them
  bool endless = false;            // the body is sent again and again, never ending
};

/// One request as the server saw it.
struct ServedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
};

enum class ServerCertificate {
  Trusted,    // signed by ca_file(), for 127.0.0.1, ::1 and localhost
  Untrusted,  // same names, signed by a CA nobody trusts
  WrongHost,  // signed by ca_file(), but for another host name
};

struct HttpsServerOptions {
  ServerCertificate certificate = ServerCertificate::Trusted;
  /// Accept TCP connections and never start TLS: a connection that hangs.
  bool stall_handshake = false;
};

class HttpsServer {
 public:
  explicit HttpsServer(HttpsServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  /// Sets (or replaces) the answer for a path.
  void route(const std::string& path, const ServedRoute& answer);
  int port() const { return port_; }
  /// "https://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path = "") const;
  /// Requests received so far, in order.
  std::vector<ServedRequest> requests() const;
  /// Forgets the requests received so far and every route (a server shared
  /// by several tests starts each one clean).
  void reset();

  /// The throw-away CA that signed the trusted server certificate.
  static std::string ca_file();

 private:
  void write_routes() const;

  TempDir dir_{"fennrow-https"};
  std::map<std::string, ServedRoute> routes_;
  pid_t pid_ = -1;
  int port_ = 0;
};

/// Base of a test suite whose tests share one server (starting python takes
/// a while); each test starts with no routes and an empty request log.
class SharedHttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new HttpsServer(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override { server.reset(); }

 private:
  static inline HttpsServer* shared_ = nullptr;

 protected:
  HttpsServer& server = *shared_;
};

}  // namespace fennrow::testing
