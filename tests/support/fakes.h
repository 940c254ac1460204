#pragma once

// In-process fakes for the seams of platform/.

#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/context.h"

namespace fennrow::testing {

/// Records every run; answers from rules keyed by the exact argument list
/// (or a handler). Unknown commands exit 0 with no output, except
/// `[sudo] mktemp TEMPLATE`, which prints the template with its trailing X's
/// replaced by kMktempSuffix, as mktemp prints the file it made.
class FakeRunner : public ProcessRunner {
 public:
  struct Call {
    RunSpec spec;
    std::optional<RunSpec> first;  // set for a pipeline: the first program
  };
  static constexpr const char* kMktempSuffix = "k3Tq9z";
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

/// Whole seconds as the durations a FakeClock records.
inline std::vector<std::chrono::milliseconds> seconds_list(std::initializer_list<int> seconds) {
  std::vector<std::chrono::milliseconds> out;
  for (int s : seconds) out.push_back(std::chrono::seconds(s));
  return out;
}

/// Time stands still but for the sleeps, which move the monotonic time on
/// (the wall clock only where a test sets it). Like the real clock, a sleep
/// ends with interrupted_report when an interrupt has been caught.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point current{};
  std::chrono::steady_clock::time_point steady{};
  std::vector<std::chrono::milliseconds> sleeps;
  /// When set, a stop signal (`interrupt_signal`, raised: the test catches
  /// interrupts, see tests/support/interrupts.h) arrives during this
  /// many'th sleep, 1-based.
  size_t interrupt_at_sleep = 0;
  int interrupt_signal = 15;  // SIGTERM
  std::chrono::system_clock::time_point now() override { return current; }
  std::chrono::steady_clock::time_point monotonic() override { return steady; }
  void sleep(std::chrono::milliseconds d) override;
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
  /// What processes() returns: the front snapshot, dropped after each call
  /// while more than one is left (a process table that changes over time).
  std::deque<std::vector<ProcessEntry>> process_snapshots{{}};
  /// Signals sent: (pid, signal). Pids in `foreign` are not ours to signal.
  std::vector<std::pair<long, int>> signals;
  std::set<long> foreign;
  unsigned euid = 1000;
  std::map<unsigned, std::string> users{{0, "root"}, {1000, "op"}, {1001, "other"}};

  UnameInfo uname() override { return uname_info; }
  std::pair<std::string, std::string> libc_version() override { return libc; }
  int word_size_bits() override { return bits; }
  std::optional<long> logical_cpus() override { return cpus; }
  std::optional<long> physical_cores() override { return physical; }
  std::optional<unsigned long long> root_fs_bytes() override { return root_bytes; }
  std::pair<unsigned long long, unsigned long long> get_nofile() override { return nofile; }
  void set_nofile(unsigned long long soft, unsigned long long hard) override;
  std::optional<std::string> home_from_passwd() override { return passwd_home; }
  std::vector<ProcessEntry> processes() override;
  bool send_signal(long pid, int signal) override;
  unsigned effective_uid() override { return euid; }
  std::optional<std::string> user_name(unsigned uid) override;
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

/// One run of a program that a supervisor keeps running, as a test
/// scripts it.
struct TimedRun {
  RunResult end;
  std::chrono::seconds lasted{0};
  bool stop_during = false;  // a stop signal (SIGTERM) arrives while it runs
};

/// Answers the runs of `argv` with `runs`, in turn, each moving `clock`'s
/// monotonic time on by how long it lasted; one with stop_during raises
/// SIGTERM (the test catches interrupts). With none left, a stop signal
/// ends the next run, as it ends a supervised one. Other runs go to the
/// handler set before.
void script_runs(FakeRunner& runner, FakeClock& clock, std::vector<std::string> argv,
                 std::deque<TimedRun> runs);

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
