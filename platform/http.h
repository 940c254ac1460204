#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennrow {

/// One HTTPS GET. Certificate verification is always on; only https
/// addresses are fetched, redirect hops included.
struct HttpRequest {
  std::string url{};
  std::chrono::milliseconds connect_timeout{5000};  // DNS + TCP + TLS handshake
  std::chrono::milliseconds idle_timeout{5000};     // each wait for data
  bool follow_redirects = false;
  long max_redirects = 10;
  std::vector<std::string> headers{};  // "Name: value"
  /// When set, the body goes here piece by piece instead of into
  /// HttpResponse::body; returning false aborts the transfer. An exception
  /// thrown here (or by on_headers) ends the transfer and reaches the caller
  /// of get() unchanged.
  std::function<bool(const char* data, size_t size)> sink{};
  /// Called once the final answer's status line and headers are in, before
  /// any body piece reaches the sink.
  std::function<void(long status, const std::vector<std::pair<std::string, std::string>>& headers)>
      on_headers{};
  /// When set, the whole exchange (connection, redirects and every wait for
  /// data) must end within this time, however steadily data arrives.
  std::optional<std::chrono::milliseconds> total_timeout{};
  /// When set, an answer whose body grows past this many bytes ends the
  /// transfer (the sink, when given, never sees the excess).
  std::optional<size_t> max_body_bytes{};
};

/// Whether two header names are the same, compared without regard to (ASCII)
/// case.
bool same_header_name(std::string_view a, std::string_view b);

/// The value of the first header of that name, or nullptr.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view name);

struct HttpResponse {
  long status = 0;
  /// Headers of the final answer (after redirects), names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when a sink was given

  /// First header of that name, compared without regard to case.
  const std::string* header(const std::string& name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  /// Performs the request. Any transport failure (name, connect, TLS,
  /// time limit, aborted by the sink, too many redirects, a body larger than
  /// max_body_bytes) throws Error with
  /// a one-line description. An HTTP error status is not a failure here.
  virtual HttpResponse get(const HttpRequest& request) = 0;
};

class Environment;

/// The libcurl client. The CA bundle follows SSL_CERT_FILE / SSL_CERT_DIR
/// (and CURL_CA_BUNDLE) as curl does; HTTPS_PROXY / NO_PROXY work.
std::unique_ptr<HttpClient> make_real_http_client(Environment& env);

}  // namespace fennrow
