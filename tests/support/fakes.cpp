/*
 * Scripted replies take the place of processes, network, clock and system, so code that uses a
 * Context runs without real waiting. A test fills the public maps and queues, the fakes look
 * answers up there and record requests, and the test then reads the records. Stop signals are
 * raised for real, so the test must be catching them.
 */
#include "tests/support/fakes.h"

#include <signal.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/interrupt.h"

namespace fennrow::testing {

RunResult FakeRunner::exited(int status, std::string out, std::string err) {
  return {.started = true, .exit_status = status, .out = std::move(out), .err = std::move(err)};
}

void FakeRunner::answer(std::vector<std::string> argv, int status, std::string out, std::string err) {
  answers[std::move(argv)] = exited(status, std::move(out), std::move(err));
}

void FakeRunner::missing(std::vector<std::string> argv) {
  answers[argv] = {
      .started = false, .start_error = start_error_text(argv.at(0), ENOENT), .start_errno = ENOENT};
}

std::vector<std::string> FakeRunner::commands() const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    std::string s;
    if (c.first) s = join_argv(c.first->argv) + " | ";
    out.push_back(s + join_argv(c.spec.argv));
  }
  return out;
}

RunResult FakeRunner::run(const RunSpec& spec) {
  // Recorded before an answer is chosen, so a handler already finds the call in calls; a handler
  // that returns nullopt passes the run on to the map.
  calls.push_back({spec, std::nullopt});
  if (handler)
    if (auto r = handler(spec)) return *r;
  auto it = answers.find(spec.argv);
  if (it != answers.end()) return it->second;
  const std::vector<std::string>& a = spec.argv;
  const size_t at = !a.empty() && a[0] == "sudo" ? 1 : 0;
  if (a.size() == at + 2 && a[at] == "mktemp") {
    std::string made = a[at + 1];
    // Fills at most six X's from the right: a.XXXXXX becomes a.k3Tq9z, and a.XXX becomes a.q9z.
    for (size_t i = made.size(), n = 0; i > 0 && made[i - 1] == 'X' && n < 6; --i, ++n)
      made[i - 1] = kMktempSuffix[5 - n];
    return exited(0, made + "\n");
  }
  return exited(0);
}

void script_runs(FakeRunner& runner, FakeClock& clock, std::vector<std::string> argv,
                 std::deque<TimedRun> runs) {
  // The queue is shared because a handler may be copied, and all copies must use up the same
  // script. clock is held by reference and must outlive the handler.
  auto script = std::make_shared<std::deque<TimedRun>>(std::move(runs));
  runner.handler = [&clock, argv = std::move(argv), script,
                    before = std::move(runner.handler)](const RunSpec& spec) -> std::optional<RunResult> {
    if (spec.argv != argv) return before ? before(spec) : std::nullopt;
    if (script->empty()) {  // nothing more scripted: a stop signal ends this run
      ::raise(SIGTERM);
      return RunResult{.started = true, .signal = SIGTERM};
    }
    const TimedRun r = script->front();
    script->pop_front();
    clock.steady += r.lasted;
    if (r.stop_during) ::raise(SIGTERM);
    return r.end;
  };
}

void FakeClock::sleep(std::chrono::milliseconds d) {
  // An interrupted sleep is recorded but does not advance steady. An interrupt_at_sleep of 0 never
  // matches, as sleeps now holds at least one entry.
  sleeps.push_back(d);
  if (sleeps.size() == interrupt_at_sleep) ::raise(interrupt_signal);
  throw_if_interrupted();
  steady += d;
}

RunResult FakeRunner::run_pipeline(const RunSpec& first, const RunSpec& second) {
  calls.push_back({second, first});
  if (handler)
    if (auto r = handler(second)) return *r;
  auto f = answers.find(first.argv);
  // The first program's answer counts only when it could not start; its exit status is otherwise
  // ignored, and the handler is asked about the second alone.
  if (f != answers.end() && !f->second.started) return f->second;
  auto it = answers.find(second.argv);
  if (it != answers.end()) return it->second;
  return exited(0);
}

// A final line end adds no empty entry, but blank lines in between are kept as empty strings.
std::vector<std::string> FakeConsole::lines() const {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(output.substr(start));
      break;
    }
    out.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::optional<std::string> FakeConsole::read_line() {
  if (input.empty()) return std::nullopt;
  std::string s = input.front();
  input.pop_front();
  return s;
}

HttpResponse FakeHttp::get(const HttpRequest& request) {
  requests.push_back(request);
  auto f = failures.find(request.url);
  if (f != failures.end()) throw Error(f->second);
  auto it = responses.find(request.url);
  if (it == responses.end()) throw Error("Failed to connect to " + request.url);
  HttpResponse r = it->second;
  if (request.on_headers) request.on_headers(r.status, r.headers);
  if (request.sink) {
    // The sink gets the body in pieces, 20000 bytes as 8192, 8192 and 3616, and the returned
    // response then has an empty body.
    for (size_t off = 0; off < r.body.size(); off += 8192) {
      size_t n = std::min<size_t>(8192, r.body.size() - off);
      if (!request.sink(r.body.data() + off, n)) throw Error("transfer aborted");
    }
    r.body.clear();
  }
  return r;
}

std::optional<std::string> FakeEnvironment::get(const std::string& name) {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

void FakeHostOs::set_nofile(unsigned long long soft, unsigned long long hard) {
  // A scripted failure leaves both the limits and nofile_sets untouched.
  if (set_nofile_error) throw Error(*set_nofile_error);
  nofile_sets.emplace_back(soft, hard);
  nofile = {soft, hard};
}

std::vector<ProcessEntry> FakeHostOs::processes() {
  // The queue must not be empty; its last snapshot is repeated for later calls.
  std::vector<ProcessEntry> now = process_snapshots.front();
  if (process_snapshots.size() > 1) process_snapshots.pop_front();
  return now;
}

bool FakeHostOs::send_signal(long pid, int signal) {
  if (foreign.count(pid)) return false;
  signals.emplace_back(pid, signal);
  return true;
}

std::optional<std::string> FakeHostOs::user_name(unsigned uid) {
  auto it = users.find(uid);
  if (it == users.end()) return std::nullopt;
  return it->second;
}

// A path listed only in unreadable gives nullopt here although exists() is true for it.
std::optional<std::string> FakeSystemFiles::read(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

}  // namespace fennrow::testing
