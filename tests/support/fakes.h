#pragma once

// In-process fakes for the seams of platform/.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/context.h"

namespace fennrow::testing {

/// Records every run; answers from rules keyed by the exact argument list
/// (or a handler). Unknown commands exit 0 with no output.
class FakeRunner : public ProcessRunner {
 public:
  struct Call {
    RunSpec spec;
    std::optional<RunSpec> first;  // set for a pipeline: the first program
  };
  std::vector<Call> calls;
  std::map<std::vector<std::string>, RunResult> answers;
  /// When set, consulted before `answers`.
  std::function<std::optional<RunResult>(const RunSpec&)> handler;

  /// Answer for an argument list: exit status and captured output.
  void answer(std::vector<std::string> argv, int status, std::string out = "", std::string err = "");
  /// The argument list cannot be started (program missing).
  void missing(std::vector<std::string> argv);
  /// Argument lists of all calls, pipelines as "first | second" joined text.
  std::vector<std::string> commands() const;

  RunResult run(const RunSpec& spec) override;
  RunResult run_pipeline(const RunSpec& first, const RunSpec& second) override;

  static RunResult exited(int status, std::string out = "", std::string err = "");
};

class FakeConsole : public Console {
 public:
  std::string output;             // everything written, line ends included
  std::deque<std::string> input;  // lines returned by read_line
  bool terminal = false;
  std::vector<std::string> lines() const;  // output split at "\n"
  void line(std::string_view text) override { output.append(text).append("\n"); }
  void write(std::string_view text) override { output.append(text); }
  std::optional<std::string> read_line() override;
  bool input_is_terminal() override { return terminal; }
};

class FakeHttp : public HttpClient {
 public:
  std::vector<HttpRequest> requests;
  /// Answer per URL; a URL in `failures` throws Error with that text.
  std::map<std::string, HttpResponse> responses;
  std::map<std::string, std::string> failures;
  HttpResponse get(const HttpRequest& request) override;
};

class FakeEnvironment : public Environment {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> get(const std::string& name) override;
};

class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point current{};
  std::vector<int> sleeps;
  std::chrono::system_clock::time_point now() override { return current; }
  void sleep_seconds(int s) override { sleeps.push_back(s); }
};

class FakeSystemFiles : public SystemFiles {
 public:
  std::map<std::string, std::string> files;
  /// Paths that exist but cannot be read.
  std::set<std::string> unreadable;
  std::optional<std::string> read(const std::string& path) override;
  bool exists(const std::string& path) override { return files.count(path) || unreadable.count(path); }
};

class FakeHostOs : public HostOs {
 public:
  UnameInfo uname_info{"Linux", "worker-1", "6.1.0-test", "#1 SMP", "x86_64"};
  std::pair<std::string, std::string> libc{"glibc", "2.36"};
  int bits = 64;
  std::optional<long> cpus = 8;
  std::optional<long> physical = 4;
  std::optional<unsigned long long> root_bytes = 500ULL * 1000 * 1000 * 1000;
  std::pair<unsigned long long, unsigned long long> nofile{1024, 20000};
  std::optional<std::string> set_nofile_error;  // when set, set_nofile throws this
  std::vector<std::pair<unsigned long long, unsigned long long>> nofile_sets;
  std::optional<std::string> passwd_home = "/home/tester";

  UnameInfo uname() override { return uname_info; }
  std::pair<std::string, std::string> libc_version() override { return libc; }
  int word_size_bits() override { return bits; }
  std::optional<long> logical_cpus() override { return cpus; }
  std::optional<long> physical_cores() override { return physical; }
  std::optional<unsigned long long> root_fs_bytes() override { return root_bytes; }
  std::pair<unsigned long long, unsigned long long> get_nofile() override { return nofile; }
  void set_nofile(unsigned long long soft, unsigned long long hard) override;
  std::optional<std::string> home_from_passwd() override { return passwd_home; }
};

class FakeNetwork : public Network {
 public:
  struct Probe {
    std::string host;
    int port;
    std::chrono::milliseconds limit;
  };
  std::vector<Probe> probes;
  TcpProbe answer{TcpProbe::Kind::Connected, ""};
  TcpProbe probe_ipv4(const std::string& host, int port, std::chrono::milliseconds limit) override {
    probes.push_back({host, port, limit});
    return answer;
  }
  struct Exchange {
    std::string host;
    int port;
    std::string request;
    std::chrono::milliseconds connect_limit, reply_limit;
  };
  std::vector<Exchange> exchanges;
  /// What every exchange gets; by default Redis's answer to PING.
  TcpExchange reply{TcpExchange::Kind::Answered, "+PONG\r", ""};
  TcpExchange exchange_ipv4(const std::string& host, int port, const std::string& request,
                            std::chrono::milliseconds connect_limit,
                            std::chrono::milliseconds reply_limit) override {
    exchanges.push_back({host, port, request, connect_limit, reply_limit});
    return reply;
  }
};

/// All fakes wired into one Context.
struct FakeWorld {
  FakeRunner runner;
  FakeConsole console;
  FakeHttp http;
  FakeEnvironment env;
  FakeClock clock;
  FakeSystemFiles sysfiles;
  FakeHostOs host;
  FakeNetwork net;
  Context ctx{runner, console, http, env, clock, sysfiles, host, net};
};

}  // namespace fennrow::testing
