// The libcurl HTTPS client.
//
// Time limits: CURLOPT_CONNECTTIMEOUT covers name resolution, TCP and the TLS
// handshake of each connection. libcurl has no limit on each wait for data
// (CURLOPT_TIMEOUT and LOW_SPEED_* both cut a slow but steady transfer), so
// the transfer runs on the multi interface and this file keeps an idle timer:
// it is armed when a connection is ready (CURLOPT_PREREQFUNCTION), stamped by
// every header line and body piece, and checked between curl_multi_poll
// calls, which wake up no later than the timer's deadline. A request may also
// set a limit on the whole exchange and a cap on the body's size, so that a
// trickle or an endless answer cannot hold the caller for ever. A caught
// interrupt (platform/interrupt.h) ends the transfer within kInterruptCheckMs.

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/interrupt.h"
#include "platform/text.h"

namespace fennrow {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

/// The longest wait for the network between two looks at the interrupt note.
constexpr int kInterruptCheckMs = 200;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Error("cannot initialise libcurl");
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

/// Header lines and libcurl's error texts are trimmed of blanks and line
/// ends only.
std::string_view trim_blanks(std::string_view s) { return trim(s, kBlanksAndLineEnds); }

/// Text for messages: one line, never longer than needed.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return std::string(trim_blanks(s));
}

/// "1 second", "5 seconds" or "250 ms".
std::string describe_limit(std::chrono::milliseconds limit) {
  return duration_text(limit, WholeSeconds::Singular);
}

/// "512 bytes", "4 KiB" or "1 MiB".
std::string describe_size(size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

/// The host part of a URL for messages (never its user, password or query).
std::string host_of(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (!u) return host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  return host;
}

/// State of one exchange, shared with the libcurl callbacks.
struct Transfer {
  explicit Transfer(const HttpRequest& r) : req(r) {}

  const HttpRequest& req;
  HttpResponse response;
  long status = 0;  // of the answer whose headers were read last
  Headers headers;  // of that answer
  bool has_location = false;
  bool headers_delivered = false;
  bool connected = false;     // a connection is ready for the current hop
  bool redirect_gap = false;  // between a redirect's headers and the next hop's connection
  SteadyClock::time_point last_activity = SteadyClock::now();
  const SteadyClock::time_point started = SteadyClock::now();
  size_t body_bytes = 0;       // of the final answer, so far
  std::exception_ptr failure;  // thrown by the sink or on_headers, or the size cap

  /// When the idle timer runs out, if it is armed.
  std::optional<SteadyClock::time_point> deadline() const {
    if (redirect_gap) return last_activity + req.idle_timeout + req.connect_timeout;
    if (!connected) return std::nullopt;  // CURLOPT_CONNECTTIMEOUT governs
    return last_activity + req.idle_timeout;
  }

  /// When the whole exchange must be over, if the request sets a limit.
  std::optional<SteadyClock::time_point> total_deadline() const {
    if (!req.total_timeout) return std::nullopt;
    return started + *req.total_timeout;
  }

  void stamp() { last_activity = SteadyClock::now(); }

  /// Hands the final answer's status and headers to on_headers, once.
  bool deliver_headers() {
    if (headers_delivered) return true;
    headers_delivered = true;
    response.status = status;
    response.headers = headers;
    if (!req.on_headers) return true;
    try {
      req.on_headers(response.status, response.headers);
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  }
};

int on_prereq(void* clientp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(clientp);
  t->connected = true;
  t->redirect_gap = false;
  t->stamp();
  return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  t->stamp();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (a redirect hop, an interim 1xx or the final one): only
    // the last one's headers count.
    t->headers.clear();
    t->has_location = false;
    t->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string code(trim_blanks(line.substr(sp + 1, 4)));
      try {
        t->status = std::stol(code);
      } catch (const std::exception&) {
        t->status = 0;
      }
    }
    return n;
  }
  if (trim_blanks(line).empty()) {
    // End of a header block. libcurl follows a 3xx that names a Location;
    // the next hop may need a new connection.
    if (t->req.follow_redirects && t->status >= 300 && t->status < 400 && t->has_location) {
      t->redirect_gap = true;
      t->connected = false;
    }
    return n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
    std::string& value = t->headers.back().second;  // folded continuation line
    value += ' ';
    value += trim_blanks(line);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  t->headers.emplace_back(name, trim_blanks(line.substr(colon + 1)));
  if (same_header_name(name, "location")) t->has_location = true;
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  t->stamp();
  if (!t->deliver_headers()) return CURL_WRITEFUNC_ERROR;
  if (t->req.max_body_bytes && n > *t->req.max_body_bytes - t->body_bytes) {
    std::string host = host_of(t->req.url);
    t->failure = std::make_exception_ptr(Error("the answer" + (host.empty() ? "" : " from " + host) +
                                               " is larger than " + describe_size(*t->req.max_body_bytes)));
    return CURL_WRITEFUNC_ERROR;
  }
  t->body_bytes += n;
  if (!t->req.sink) {
    t->response.body.append(data, n);
    return n;
  }
  try {
    if (t->req.sink(data, n)) return n;
  } catch (...) {
    t->failure = std::current_exception();
  }
  return CURL_WRITEFUNC_ERROR;
}

template <typename T>
void set(CURL* h, CURLoption opt, T value) {
  CURLcode rc = curl_easy_setopt(h, opt, value);
  if (rc != CURLE_OK)
    throw Error(std::string("cannot configure the HTTPS client: ") + curl_easy_strerror(rc));
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(Environment& env) : env_(env) {}

  HttpResponse get(const HttpRequest& request) override {
    // Here, not in the constructor: libcurl is loaded on first use, and
    // commands that make no request never load it.
    global_init_once();
    // Declared first so that they outlive the handles that point to them.
    Transfer t(request);
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistDeleter> header_list;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw Error("cannot start the HTTPS client");
    CURL* h = easy.get();

    set(h, CURLOPT_URL, request.url.c_str());
    set(h, CURLOPT_HTTPGET, 1L);
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_ERRORBUFFER, errbuf);
    // HTTPS only, also for every redirect hop; certificates always checked.
    set(h, CURLOPT_PROTOCOLS_STR, "https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    apply_ca_settings(h);
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    set(h, CURLOPT_MAXREDIRS, request.max_redirects);
    set(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    for (const auto& line : request.headers) {
      // Appending keeps the list's head, so ownership stays with header_list.
      curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
      if (!head) throw Error("cannot configure the HTTPS client: out of memory");
      if (!header_list) header_list.reset(head);
    }
    if (header_list) set(h, CURLOPT_HTTPHEADER, header_list.get());
    set(h, CURLOPT_PREREQFUNCTION, on_prereq);
    set(h, CURLOPT_PREREQDATA, &t);
    set(h, CURLOPT_HEADERFUNCTION, on_header);
    set(h, CURLOPT_HEADERDATA, &t);
    set(h, CURLOPT_WRITEFUNCTION, on_body);
    set(h, CURLOPT_WRITEDATA, &t);

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) throw Error("cannot start the HTTPS client");
    struct Detach {
      CURLM* m;
      CURL* e;
      ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{multi.get(), h};
    CURLcode rc = run(multi.get(), t);

    if (t.failure) std::rethrow_exception(t.failure);
    if (rc != CURLE_OK) throw Error(describe(rc, errbuf, request));
    if (!t.deliver_headers()) std::rethrow_exception(t.failure);
    return std::move(t.response);
  }

 private:
  /// Debian's libcurl does not read these itself; curl and OpenSSL do.
  void apply_ca_settings(CURL* h) {
    auto nonempty = [this](const char* name) -> std::optional<std::string> {
      auto v = env_.get(name);
      if (v && !v->empty()) return v;
      return std::nullopt;
    };
    std::optional<std::string> file = nonempty("CURL_CA_BUNDLE");
    if (!file) file = nonempty("SSL_CERT_FILE");
    if (file) set(h, CURLOPT_CAINFO, file->c_str());
    if (auto dir = nonempty("SSL_CERT_DIR")) set(h, CURLOPT_CAPATH, dir->c_str());
  }

  /// Drives the transfer to its end; an idle time-out ends it early.
  static CURLcode run(CURLM* multi, Transfer& t) {
    for (;;) {
      throw_if_interrupted();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) throw Error(std::string("HTTPS client failure: ") + curl_multi_strerror(mc));
      if (running == 0) break;
      auto deadline = t.deadline();
      auto now = SteadyClock::now();
      if (deadline && now >= *deadline) {
        std::string host = host_of(t.req.url);
        throw Error("time limit passed: no data received for " + describe_limit(t.req.idle_timeout) +
                    (host.empty() ? "" : " from " + host));
      }
      auto total = t.total_deadline();
      if (total && now >= *total) {
        std::string host = host_of(t.req.url);
        throw Error("time limit passed: the whole request" + (host.empty() ? "" : " to " + host) +
                    " took longer than " + describe_limit(*t.req.total_timeout));
      }
      int wait_ms = kInterruptCheckMs;
      for (const auto& d : {deadline, total}) {
        if (!d) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - now).count() + 1;
        wait_ms = static_cast<int>(std::min<long long>(std::max<long long>(left, 1), wait_ms));
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) throw Error(std::string("HTTPS client failure: ") + curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    return CURLE_OK;
  }

  static std::string describe(CURLcode rc, const char* errbuf, const HttpRequest& req) {
    std::string text = one_line(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    switch (rc) {
      case CURLE_WRITE_ERROR:
        return "transfer aborted by the receiver of the body";
      case CURLE_OPERATION_TIMEDOUT: {
        std::string host = host_of(req.url);
        return "time limit passed: no connection" + (host.empty() ? "" : " to " + host) + " within " +
               describe_limit(req.connect_timeout) + " (" + text + ")";
      }
      case CURLE_UNSUPPORTED_PROTOCOL:
        return "only HTTPS addresses are allowed (" + text + ")";
      default:
        return text;
    }
  }

  Environment& env_;
};

}  // namespace

std::unique_ptr<HttpClient> make_real_http_client(Environment& env) {
  return std::make_unique<CurlHttpClient>(env);
}

}  // namespace fennrow
