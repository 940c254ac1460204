/*
 * Runs a Python HTTPS server as a child process and steers it through files in a temporary
 * directory. The constructor writes the routes, spawns the child and blocks until it reports its
 * port over a pipe. From then on route() and reset() rewrite the routes file, and requests()
 * parses the log file. Instances have their own directory and child but share one set of
 * certificates per test process.
 */
#include "tests/support/https_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"
#include "tests/support/build_paths.h"

extern char** environ;

namespace fennrow::testing {

namespace {

const fs::path& certificate_dir() {
  // Made once per test process, removed at its exit.
  static const std::unique_ptr<TempDir> dir = [] {
    auto d = std::make_unique<TempDir>("fennrow-test-ca");
    RealProcessRunner runner;
    RunSpec spec{.argv = {"bash", tests_dir().string() + "/support/make_test_ca.sh", d->path().string()},
                 .input = Input::Closed};
    RunResult r = runner.run(spec);
    // A throw leaves the static uninitialised, so the next caller runs the script again.
    if (!r.ok())
      throw std::runtime_error("make_test_ca.sh failed: " + run_failure_text(spec, r) + "\n" + r.err);
    return d;
  }();
  return dir->path();
}

// Two lowercase digits per byte, high half first: "A\n" gives "410a". JSON strings must be UTF-8,
// so a binary body could not go into the routes file as it is.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

/// Reads "PORT <n>\n" from fd, waiting at most `limit`.
int read_port(int fd, std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout, which means wait forever, away from poll.
    if (left.count() <= 0) throw std::runtime_error("the HTTPS test server did not report its port");
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline test.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the HTTPS test server ended before reporting its port");
    text.append(buf, static_cast<size_t>(n));
  }
  if (!text.starts_with("PORT "))
    throw std::runtime_error("unexpected output from the HTTPS test server: " + text);
  // stoi stops at the line feed: "PORT 43123\n" gives 43123.
  return std::stoi(text.substr(5));
}

}  // namespace

std::string HttpsServer::ca_file() { return (certificate_dir() / "ca.pem").string(); }

HttpsServer::HttpsServer(HttpsServerOptions options) {
  // Indexed by the enumerator's value, so the order must follow ServerCertificate: WrongHost is 2
  // and picks wronghost.pem and wronghost.key.
  const char* names[] = {"server", "untrusted", "wronghost"};
  std::string cert_name = names[static_cast<int>(options.certificate)];
  fs::path certs = certificate_dir();
  write_routes();
  std::vector<std::string> args = {"python3",  tests_dir().string() + "/support/https_server.py",
                                   "--cert",   (certs / (cert_name + ".pem")).string(),
                                   "--key",    (certs / (cert_name + ".key")).string(),
                                   "--routes", (dir_.path() / "routes.json").string(),
                                   "--log",    (dir_.path() / "requests.jsonl").string()};
  if (options.stall_handshake) args.push_back("--stall-handshake");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must be complete by now: a later
  // push_back could move them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 loses the close-on-exec flag; both original ends close when python3
  // starts.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // With the parent's write end closed, read_port gets end of file if the child dies early.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start python3 for the HTTPS test server");
  }
  // A constructor that throws gets no destructor call, so the child is killed and reaped here.
  try {
    port_ = read_port(out[0], std::chrono::seconds(20));
  } catch (...) {
    ::close(out[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw;
  }
  ::close(out[0]);
}

HttpsServer::~HttpsServer() {
  // kill with pid -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HttpsServer::route(const std::string& path, const ServedRoute& answer) {
  routes_[path] = answer;
  write_routes();
}

void HttpsServer::reset() {
  routes_.clear();
  write_routes();
  spit(dir_.path() / "requests.jsonl", "");
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsServer::write_routes() const {
  // An explicit object makes an empty route table "{}"; a default json value would be written as
  // "null".
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [path, r] : routes_) {
    nlohmann::json j;
    j["status"] = r.status;
    j["headers"] = nlohmann::json::array();
    for (const auto& [k, v] : r.headers) j["headers"].push_back({k, v});
    if (!r.body_file.empty())
      j["body_file"] = r.body_file;
    else
      j["body_hex"] = hex(r.body);
    // no_content_length wins over content_length; with neither, the key is left out.
    if (r.no_content_length)
      j["length"] = "none";
    else if (r.content_length)
      j["length"] = *r.content_length;
    j["stall_before"] = r.stall_before;
    j["stall_after_headers"] = r.stall_after_headers;
    j["drip_bytes"] = r.drip_bytes;
    j["drip_interval"] = r.drip_interval;
    if (r.endless) j["endless"] = true;
    all[path] = j;
  }
  // Replaced whole: the server rereads the file for every request.
  fs::path tmp = dir_.path() / "routes.json.tmp";
  // Written beside the target, because rename replaces a file in one step only within one
  // filesystem.
  spit(tmp, all.dump());
  fs::rename(tmp, dir_.path() / "routes.json");
}

std::vector<ServedRequest> HttpsServer::requests() const {
  std::vector<ServedRequest> out;
  std::istringstream in(slurp(dir_.path() / "requests.jsonl"));  // missing: nothing yet
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    ServedRequest r;
    r.method = j.at("method").get<std::string>();
    r.target = j.at("target").get<std::string>();
    for (const auto& h : j.at("headers"))
      r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace fennrow::testing
