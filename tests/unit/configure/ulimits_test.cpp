// The open-files stage against fakes: the exact commands, their modes, the
// daemon configuration written, and the lines printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "configure/host_prep.h"
#include "configure/stages.h"
#include "platform/errors.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::FakeRunner;
using testing::FakeWorld;
using Strings = std::vector<std::string>;

const std::vector<std::string> kProbe = {"docker", "run", "--rm",      "python:3.11-slim",
                                         "sh",     "-c",  "ulimit -Hn"};
const std::vector<std::string> kCat = {"sudo", "cat", "/etc/docker/daemon.json"};
const std::vector<std::string> kAbsent = {"sudo", "test", "!", "-e", "/etc/docker/daemon.json"};
const std::vector<std::string> kMkdir = {"sudo", "mkdir", "-p", "/etc/docker"};
const std::vector<std::string> kExists = {"sudo", "test", "-e", "/etc/docker/daemon.json"};
// The new bytes go to a temporary file beside daemon.json, which then
// replaces it in one rename.
const std::string kTmp = "/etc/docker/.daemon.json.k3Tq9z";
const std::vector<std::string> kTee = {"sudo", "tee", kTmp};
const std::vector<std::string> kRestart = {"sudo", "systemctl", "restart", "docker"};
const std::vector<std::string> kInfo = {"docker", "info", "--format", "{{.ServerVersion}}"};
const std::string kServerVersion = "26.1.5+dfsg1\n";
// What `docker info --format` gives when the daemon does not answer: the
// client of Docker 20.10 exits 1; later ones exit 0 with the template's
// empty text (captured from Debian 13's docker-cli 26.1.5).
const std::string kCannotConnect =
    "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n";
struct Silence {
  const char* client;
  RunResult result;
};
const Silence kSilences[] = {{"Docker 20.10", FakeRunner::exited(1, "", kCannotConnect)},
                             {"Docker 26", FakeRunner::exited(0, "\n", kCannotConnect)}};
const std::vector<std::string> kRunning = {"docker",         "ps",       "--filter",
                                           "status=running", "--format", "{{.Names}}"};
const std::vector<std::string> kRemove = {"sudo", "rm", "-f", "/etc/docker/daemon.json"};

const std::string kKept = "sudo test -e /var/lib/fennrow_cli/daemon.json.before";
const std::string kKeepBefore = "sudo install -D -m 0600 /dev/stdin /var/lib/fennrow_cli/daemon.json.before";
const std::string kNoteWritten =
    "sudo install -D -m 0600 /dev/stdin /var/lib/fennrow_cli/daemon.json.written";
const Strings kReplaceNew = {"sudo test -e /etc/docker/daemon.json",
                             "sudo mktemp /etc/docker/.daemon.json.XXXXXX",
                             "sudo tee " + kTmp,
                             "sudo chmod 0644 " + kTmp,
                             "sudo sync " + kTmp,
                             "sudo mv -f -T " + kTmp + " /etc/docker/daemon.json",
                             "sudo sync /etc/docker"};
const Strings kReplaceKept = {"sudo test -e /etc/docker/daemon.json",
                              "sudo mktemp /etc/docker/.daemon.json.XXXXXX",
                              "sudo tee " + kTmp,
                              "sudo chown --reference /etc/docker/daemon.json " + kTmp,
                              "sudo chmod --reference /etc/docker/daemon.json " + kTmp,
                              "sudo sync " + kTmp,
                              "sudo mv -f -T " + kTmp + " /etc/docker/daemon.json",
                              "sudo sync /etc/docker"};
const std::string kProbeLine = "docker run --rm python:3.11-slim sh -c 'ulimit -Hn'";
const std::string kInfoLine = "docker info --format {{.ServerVersion}}";
const std::string kRunningLine = "docker ps --filter status=running --format {{.Names}}";
const std::string kPrompt =
    "Enter nofile limit (press Enter to use 20000, or type a value e.g. 524288, 1048576): ";

std::string daemon_json(unsigned long long n) {
  const std::string v = std::to_string(n);
  return "{\n  \"default-ulimits\": {\n    \"nofile\": {\n      \"Name\": \"nofile\",\n      \"Hard\": " + v +
         ",\n      \"Soft\": " + v + "\n    }\n  }\n}\n";
}

/// A world whose container probe answers `before` and then `after` (nothing:
/// the probe exits 125), with no daemon.json on the host.
struct Stage {
  FakeWorld w;
  int probes = 0;
  Stage(std::optional<long long> before, std::optional<long long> after, std::string answer) {
    w.console.input.push_back(std::move(answer));
    w.runner.answer(kCat, 1, "", "cat: /etc/docker/daemon.json: No such file or directory\n");
    w.runner.answer(kExists, 1);
    w.runner.answer(kInfo, 0, kServerVersion);
    w.runner.handler = [this, before, after](const RunSpec& s) -> std::optional<RunResult> {
      if (s.argv != kProbe) return std::nullopt;
      auto v = probes++ == 0 ? before : after;
      return v ? FakeRunner::exited(0, std::to_string(*v) + "\n")
               : FakeRunner::exited(125, "", "no daemon\n");
    };
  }
  /// daemon.json exists with `text`.
  void file(const std::string& text) {
    w.runner.answer(kCat, 0, text);
    w.runner.answer(kExists, 0);
  }
  const RunSpec* call(const std::vector<std::string>& argv) const {
    for (const auto& c : w.runner.calls)
      if (c.spec.argv == argv) return &c.spec;
    return nullptr;
  }
};

TEST(SetupUlimits, FirstRunWritesDefaultsAndRestartsDocker) {
  Stage s(1024, 1048576, "1048576");
  s.w.runner.answer({"sudo", "test", "-e", "/var/lib/fennrow_cli/daemon.json.before"}, 1);
  setup_ulimits(s.w.ctx);
  EXPECT_EQ(s.w.console.output, "Current nofile hard limit: 20000\n" + kPrompt +
                                    "ulimit nofile: 20000 -> 1048576\n"
                                    "Docker ulimit nofile: 1024 -> 1048576\n");
  Strings expected{kProbeLine,
                   "sudo mkdir -p /etc/docker",
                   "sudo cat /etc/docker/daemon.json",
                   "sudo test ! -e /etc/docker/daemon.json",
                   kKept,
                   kKeepBefore};
  expected.insert(expected.end(), kReplaceNew.begin(), kReplaceNew.end());
  expected.insert(expected.end(), {kNoteWritten, kInfoLine, kRunningLine, "sudo systemctl restart docker",
                                   kInfoLine, kProbeLine});
  EXPECT_EQ(s.w.runner.commands(), expected);
  // For uninstall: the file did not exist before this first change; a copy
  // of what was written.
  std::string written;
  for (const auto& c : s.w.runner.calls) {
    if (join_argv(c.spec.argv) == kKeepBefore) {
      EXPECT_EQ(c.spec.input_text, "fennrow_cli daemon.json before: absent\n");
    }
    if (join_argv(c.spec.argv) == kNoteWritten) written = c.spec.input_text;
  }
  EXPECT_EQ(written, s.call(kTee)->input_text);
  ASSERT_EQ(s.w.host.nofile_sets.size(), 1u);
  EXPECT_EQ(s.w.host.nofile_sets[0], std::make_pair(1048576ULL, 1048576ULL));

  // Modes: the probe captured with its limit; sudo steps on the terminal
  // where the operator may be asked for a password; tee fed the text into
  // the temporary file, its copy on standard output dropped.
  const RunSpec* probe = s.call(kProbe);
  EXPECT_EQ(probe->timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(probe->out, Output::Capture);
  for (const auto& argv : {kMkdir, kRestart}) {
    EXPECT_EQ(s.call(argv)->out, Output::Terminal) << argv[1];
    EXPECT_EQ(s.call(argv)->err, Output::Terminal) << argv[1];
  }
  EXPECT_EQ(s.call(kCat)->out, Output::Capture);
  EXPECT_EQ(s.call(kCat)->err, Output::Capture);
  const RunSpec* tee = s.call(kTee);
  EXPECT_EQ(tee->input, Input::Text);
  EXPECT_EQ(tee->input_text, daemon_json(1048576));
  EXPECT_EQ(tee->out, Output::Discard);
}

TEST(SetupUlimits, ExistingFileIsMergedNotReplaced) {
  Stage s(65536, 65536, "70000");
  s.file("{\"log-driver\": \"local\", \"default-ulimits\": {\"nproc\": {}}, \"debug\": true}\n");
  setup_ulimits(s.w.ctx);
  EXPECT_EQ(
      s.call(kTee)->input_text,
      "{\n  \"log-driver\": \"local\",\n  \"default-ulimits\": {\n    \"nproc\": {},\n    \"nofile\": {\n"
      "      \"Name\": \"nofile\",\n      \"Hard\": 70000,\n      \"Soft\": 70000\n    }\n  },\n  \"debug\": "
      "true\n}\n");
  EXPECT_EQ(s.call(kAbsent), nullptr);  // the file was read: no question whether it exists
}

// A restart stops every container the daemon runs: none for bytes that
// did not change.
TEST(SetupUlimits, UnchangedContentDoesNotRestartDocker) {
  Stage s(20000, 20000, "");
  s.file(daemon_json(20000));
  setup_ulimits(s.w.ctx);
  EXPECT_EQ(s.call(kTee)->input_text, daemon_json(20000));
  EXPECT_EQ(s.call(kRestart), nullptr);
  EXPECT_EQ(s.call(kRunning), nullptr);
  EXPECT_EQ(s.w.console.output, "Current nofile hard limit: 20000\n" + kPrompt +
                                    "ERROR: nofile limit 20000 is below 65536 minimum for benchmarking\n"
                                    "ulimit nofile: 20000 (unchanged)\nDocker ulimit nofile: 20000\n");
}

// A restart that does happen while the worker runs says so, once.
struct WorkerRunsCase {
  const char* name;
  RunResult running;
  bool warned;
};

class RestartWhileWorkerRuns : public ::testing::TestWithParam<WorkerRunsCase> {};

TEST_P(RestartWhileWorkerRuns, OneWarningLine) {
  Stage s(20000, 65536, "65536");
  s.w.runner.answers[kRunning] = GetParam().running;
  setup_ulimits(s.w.ctx);
  const std::string warning =
      "⚠️  Warning: restarting Docker stops the running worker containers (fennrow_worker, info_worker); "
      "run ./fennrow_cli provision to start them again\n";
  EXPECT_EQ(s.w.console.output, "Current nofile hard limit: 20000\n" + kPrompt +
                                    "ulimit nofile: 20000 -> 65536\n" + (GetParam().warned ? warning : "") +
                                    "Docker ulimit nofile: 20000 -> 65536\n");
  EXPECT_NE(s.call(kRestart), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartWhileWorkerRuns,
    ::testing::Values(WorkerRunsCase{"BothRun", FakeRunner::exited(0, "info_worker\nfennrow_worker\n"), true},
                      WorkerRunsCase{"OneRuns", FakeRunner::exited(0, "db\ninfo_worker\n"), true},
                      WorkerRunsCase{"OthersOnly", FakeRunner::exited(0, "fennrow_worker_old\nredis\n"),
                                     false},
                      WorkerRunsCase{"NoneRun", FakeRunner::exited(0, ""), false},
                      WorkerRunsCase{"ListFails", FakeRunner::exited(1, "fennrow_worker\n"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A daemon that answered before the restart and does not answer after it
// (whether the restart command failed or not): the previous bytes are put
// back (or the file removed) and Docker restarted again. The run goes on
// when it answers then, and ends with status 1 when it does not. A failed
// restart command after which Docker answers is only the block's failure.
struct RollbackCase {
  const char* name;
  std::optional<std::string> previous;  // daemon.json before the run; nothing: no file
  int failing_restarts;                 // restarts that exit 1, from the first
  int silent_infos;                     // `docker info` runs after the first that do not answer
  Strings commands;                     // after the new bytes replaced the file
  std::string lines;                    // between "ulimit nofile" and the report (or the end)
  bool ends_run;
};

class DaemonRollback : public ::testing::TestWithParam<RollbackCase> {};
void rollback_case(const RollbackCase& c, const RunResult& silent);

// Each case with the silence of either client.
TEST_P(DaemonRollback, PreviousBytesRestored) {
  for (const Silence& silence : kSilences) {
    SCOPED_TRACE(silence.client);
    rollback_case(GetParam(), silence.result);
  }
}

void rollback_case(const RollbackCase& c, const RunResult& silent) {
  Stage s(20000, 20000, "65536");
  if (c.previous) s.file(*c.previous);
  int restarts = 0, infos = 0;
  s.w.runner.handler = [&](const RunSpec& spec) -> std::optional<RunResult> {
    if (spec.argv == kProbe) return FakeRunner::exited(0, "20000\n");
    if (spec.argv == kRestart) return FakeRunner::exited(++restarts <= c.failing_restarts ? 1 : 0);
    if (spec.argv == kInfo) {
      const bool first = infos++ == 0;
      return !first && infos - 1 <= c.silent_infos ? silent : FakeRunner::exited(0, kServerVersion);
    }
    return std::nullopt;
  };
  std::string head = "Current nofile hard limit: 20000\n" + kPrompt + "ulimit nofile: 20000 -> 65536\n";
  if (c.ends_run) {
    try {
      setup_ulimits(s.w.ctx);
      ADD_FAILURE() << "the run went on with Docker down";
    } catch (const ExitRequest& r) {
      EXPECT_EQ(r.status, 1);
      std::string reported;
      for (const auto& line : r.lines) reported += line + "\n";
      EXPECT_EQ(s.w.console.output + reported, head + c.lines);
    }
  } else {
    setup_ulimits(s.w.ctx);
    EXPECT_EQ(s.w.console.output, head + c.lines + "Docker ulimit nofile: 20000\n");
  }
  Strings commands = s.w.runner.commands();
  const Strings& first = c.previous ? kReplaceKept : kReplaceNew;
  auto replaced = std::search(commands.begin(), commands.end(), first.begin(), first.end());
  ASSERT_NE(replaced, commands.end());
  EXPECT_EQ(Strings(replaced + first.size(), commands.end()), c.commands);
  // The previous bytes, exactly, are what a second replacement writes.
  std::vector<const RunSpec*> tees;
  for (const auto& call : s.w.runner.calls)
    if (call.spec.argv == kTee) tees.push_back(&call.spec);
  if (tees.size() == 2) {
    ASSERT_TRUE(c.previous);
    EXPECT_EQ(tees[1]->input_text, *c.previous);
  }
}

const std::string kOld = "{\n  \"log-level\": \"info\"\n}\n";
const std::string kRefused =
    "❌ Docker did not come back with the new settings (Command 'sudo systemctl restart docker' returned "
    "non-zero exit status 1.): they were not applied, and ";
const std::string kStillDown = "❌ Docker does not answer with the previous settings either (";
const std::string kStillDownEnd =
    "): nothing after this step can work; repair the Docker daemon and run configure again\n";
// Attempts of the bounded wait for `docker info`, as command lines.
Strings waits(int n) { return Strings(n, kInfoLine); }
Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonRollback,
    ::testing::Values(
        // A restart command that fails says nothing of the daemon: when it
        // answers, the failure is the block's one line and nothing is rolled
        // back (Docker that is no systemd unit, a snap say).
        RollbackCase{
            "RestartFailsDockerAnswers",
            kOld,
            100,
            0,
            {kNoteWritten, kInfoLine, kRunningLine, "sudo systemctl restart docker", kInfoLine, kProbeLine},
            "Could not configure Docker ulimits: Command 'sudo systemctl restart docker' returned "
            "non-zero exit status 1.\n",
            false},
        // When it does not answer either (within the bounded wait), the
        // previous bytes are put back.
        RollbackCase{"RestartFailsPreviousRestored", kOld, 1, 15,
                     concat({{kNoteWritten, kInfoLine, kRunningLine, "sudo systemctl restart docker"},
                             waits(15),
                             kReplaceKept,
                             {"sudo systemctl restart docker", kInfoLine, kProbeLine}}),
                     kRefused + "the previous /etc/docker/daemon.json was restored\n", false},
        RollbackCase{"RestartFailsNoFileBeforeRemoved", std::nullopt, 1, 15,
                     concat({{kNoteWritten, kInfoLine, kRunningLine, "sudo systemctl restart docker"},
                             waits(15),
                             {"sudo rm -f /etc/docker/daemon.json", "sudo systemctl restart docker",
                              kInfoLine, kProbeLine}}),
                     kRefused + "/etc/docker/daemon.json was removed again, as before\n", false},
        // The restart "succeeds" but the daemon never answers: a bounded
        // wait, then the same rollback.
        RollbackCase{
            "NoAnswerAfterRestart", kOld, 0, 15,
            concat({{kNoteWritten, kInfoLine, kRunningLine, "sudo systemctl restart docker"},
                    waits(15),
                    kReplaceKept,
                    {"sudo systemctl restart docker", kInfoLine, kProbeLine}}),
            "❌ Docker did not come back with the new settings (docker info did not answer after the "
            "restart): they were not applied, and the previous /etc/docker/daemon.json was restored\n",
            false},
        // The restart after the rollback fails too, but Docker answers: the
        // run goes on with the previous bytes.
        RollbackCase{"RollbackRestartFailsDockerAnswers", kOld, 2, 15,
                     concat({{kNoteWritten, kInfoLine, kRunningLine, "sudo systemctl restart docker"},
                             waits(15),
                             kReplaceKept,
                             {"sudo systemctl restart docker", kInfoLine, kProbeLine}}),
                     kRefused + "the previous /etc/docker/daemon.json was restored\n", false},
        RollbackCase{"StillDownEndsTheRun", kOld, 2, 100,
                     concat({{kNoteWritten, kInfoLine, kRunningLine, "sudo systemctl restart docker"},
                             waits(15),
                             kReplaceKept,
                             {"sudo systemctl restart docker"},
                             waits(15)}),
                     kRefused + "the previous /etc/docker/daemon.json was restored\n" + kStillDown +
                         "Command 'sudo systemctl restart docker' returned non-zero exit status 1." +
                         kStillDownEnd,
                     true},
        RollbackCase{"StillSilentEndsTheRun", kOld, 1, 100,
                     concat({{kNoteWritten, kInfoLine, kRunningLine, "sudo systemctl restart docker"},
                             waits(15),
                             kReplaceKept,
                             {"sudo systemctl restart docker"},
                             waits(15)}),
                     kRefused + "the previous /etc/docker/daemon.json was restored\n" + kStillDown +
                         "docker info did not answer after the restart" + kStillDownEnd,
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonRollback, WaitIsBounded) {
  Stage s(20000, 20000, "65536");
  int infos = 0;
  s.w.runner.handler = [&](const RunSpec& spec) -> std::optional<RunResult> {
    if (spec.argv == kInfo) return infos++ == 0 ? FakeRunner::exited(0, kServerVersion) : kSilences[1].result;
    return std::nullopt;
  };
  EXPECT_THROW(setup_ulimits(s.w.ctx), ExitRequest);
  // Two waits (after the restart, after the rollback), each of 15 attempts
  // with 14 pauses of 2 s between them; each attempt with its own limit.
  EXPECT_EQ(s.w.clock.sleeps, std::vector<std::chrono::milliseconds>(28, std::chrono::seconds(2)));
  EXPECT_EQ(s.call(kInfo)->timeout, std::chrono::milliseconds(10000));
}

struct AnswerLinesCase {
  const char* name;
  std::string answer;
  unsigned long long applied;
  std::string lines;  // printed after the prompt, before the Docker report
};

class AnswerLines : public ::testing::TestWithParam<AnswerLinesCase> {};

TEST_P(AnswerLines, AppliedAndReported) {
  const auto& c = GetParam();
  Stage s(std::nullopt, std::nullopt, c.answer);
  setup_ulimits(s.w.ctx);
  EXPECT_EQ(s.w.console.output, "Current nofile hard limit: 20000\n" + kPrompt + c.lines);
  ASSERT_EQ(s.w.host.nofile_sets.size(), 1u);
  EXPECT_EQ(s.w.host.nofile_sets[0], std::make_pair(c.applied, c.applied));
  // Below the benchmarking minimum the value is still written for Docker.
  EXPECT_EQ(s.call(kTee)->input_text, daemon_json(c.applied));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerLines,
    ::testing::Values(
        // Enter alone raises the soft limit to the hard one.
        AnswerLinesCase{"EnterKeepsHardLimit", "", 20000,
                        "ERROR: nofile limit 20000 is below 65536 minimum for benchmarking\n"
                        "ulimit nofile: 20000 (unchanged)\n"},
        AnswerLinesCase{"CurrentTypedExplicitly", " 20000 ", 20000,
                        "ERROR: nofile limit 20000 is below 65536 minimum for benchmarking\n"
                        "ulimit nofile: 20000 (unchanged)\n"},
        AnswerLinesCase{"BelowMinimumStillApplied", "4096", 4096,
                        "ERROR: nofile limit 4096 is below 65536 minimum for benchmarking\n"
                        "ulimit nofile: 20000 -> 4096\n"},
        AnswerLinesCase{"ExactlyMinimum", "65536", 65536, "ulimit nofile: 20000 -> 65536\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReportCase {
  const char* name;
  std::optional<long long> before, after;
  std::string line;  // the last line, or nothing
};

class DockerReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DockerReport, LastLine) {
  const auto& c = GetParam();
  Stage s(c.before, c.after, "65536");
  setup_ulimits(s.w.ctx);
  EXPECT_EQ(s.w.console.output,
            "Current nofile hard limit: 20000\n" + kPrompt + "ulimit nofile: 20000 -> 65536\n" + c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DockerReport,
    ::testing::Values(ReportCase{"Changed", 1024, 65536, "Docker ulimit nofile: 1024 -> 65536\n"},
                      ReportCase{"Same", 65536, 65536, "Docker ulimit nofile: 65536\n"},
                      ReportCase{"OnlyAfter", std::nullopt, 65536, "Docker ulimit nofile: 65536\n"},
                      ReportCase{"OnlyBefore", 1024, std::nullopt, ""},
                      ReportCase{"Neither", std::nullopt, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The first step of the daemon block that fails ends the block with one line;
// the second probe still runs and nothing after the failed step does.
struct BlockFailureCase {
  const char* name;
  std::function<void(FakeRunner&)> arrange;
  Strings commands_between_probes;
  std::string line;
};

class DaemonBlockFailure : public ::testing::TestWithParam<BlockFailureCase> {};

TEST_P(DaemonBlockFailure, OneLineAndTheRunGoesOn) {
  const auto& c = GetParam();
  Stage s(std::nullopt, 65536, "65536");
  c.arrange(s.w.runner);
  setup_ulimits(s.w.ctx);
  EXPECT_EQ(s.w.console.output, "Current nofile hard limit: 20000\n" + kPrompt +
                                    "ulimit nofile: 20000 -> 65536\n" + c.line +
                                    "\nDocker ulimit nofile: 65536\n");
  Strings expected{kProbeLine};
  expected.insert(expected.end(), c.commands_between_probes.begin(), c.commands_between_probes.end());
  expected.push_back(kProbeLine);
  EXPECT_EQ(s.w.runner.commands(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonBlockFailure,
    ::testing::Values(
        BlockFailureCase{"SudoMissing",
                         [](FakeRunner& r) { r.missing(kMkdir); },
                         {"sudo mkdir -p /etc/docker"},
                         "Could not configure Docker ulimits: [Errno 2] No such file or directory: 'sudo'"},
        BlockFailureCase{
            "MkdirFails",
            [](FakeRunner& r) { r.answer(kMkdir, 1); },
            {"sudo mkdir -p /etc/docker"},
            "Could not configure Docker ulimits: Command 'sudo mkdir -p /etc/docker' returned non-zero "
            "exit status 1."},
        BlockFailureCase{
            "FileHoldsArray",
            [](FakeRunner& r) { r.answer(kCat, 0, "[1, 2]\n"); },
            {"sudo mkdir -p /etc/docker", "sudo cat /etc/docker/daemon.json"},
            "Could not configure Docker ulimits: /etc/docker/daemon.json holds an array, not a JSON "
            "object; the file was left unchanged"},
        BlockFailureCase{
            "FileNotJson",
            [](FakeRunner& r) { r.answer(kCat, 0, "{\"debug\": true,,}\n"); },
            {"sudo mkdir -p /etc/docker", "sudo cat /etc/docker/daemon.json"},
            "Could not configure Docker ulimits: /etc/docker/daemon.json is not valid JSON (error at "
            "line 1, column 16); the file was left unchanged"},
        // A read that fails while the file is there (sudo refused, say)
        // must not lead to the operator's settings being overwritten.
        BlockFailureCase{
            "FileThereButUnreadable",
            [](FakeRunner& r) {
              r.answer(kCat, 1, "", "sudo: 3 incorrect password attempts\n");
              r.answer(kAbsent, 1);
            },
            {"sudo mkdir -p /etc/docker", "sudo cat /etc/docker/daemon.json",
             "sudo test ! -e /etc/docker/daemon.json"},
            "Could not configure Docker ulimits: cannot read /etc/docker/daemon.json (Command 'sudo cat "
            "/etc/docker/daemon.json' returned non-zero exit status 1.); the file was left unchanged"},
        // A failed write or rename leaves daemon.json as it was: the
        // temporary file goes, nothing is noted as written, no restart.
        BlockFailureCase{"TeeFails", [](FakeRunner& r) { r.answer(kTee, 1); },
                         concat({{"sudo mkdir -p /etc/docker", "sudo cat /etc/docker/daemon.json",
                                  "sudo test ! -e /etc/docker/daemon.json", kKept},
                                 Strings(kReplaceNew.begin(), kReplaceNew.begin() + 3),
                                 {"sudo rm -f " + kTmp}}),
                         "Could not configure Docker ulimits: Command 'sudo tee " + kTmp +
                             "' returned non-zero exit status 1."},
        BlockFailureCase{"RenameFails",
                         [](FakeRunner& r) {
                           r.answer({"sudo", "mv", "-f", "-T", kTmp, "/etc/docker/daemon.json"}, 1);
                         },
                         concat({{"sudo mkdir -p /etc/docker", "sudo cat /etc/docker/daemon.json",
                                  "sudo test ! -e /etc/docker/daemon.json", kKept},
                                 Strings(kReplaceNew.begin(), kReplaceNew.end() - 1),
                                 {"sudo rm -f " + kTmp}}),
                         "Could not configure Docker ulimits: Command 'sudo mv -f -T " + kTmp +
                             " /etc/docker/daemon.json' returned non-zero exit status 1."},
        // A host without Docker yet (no daemon answered before): the file
        // is written, the restart fails, nothing is rolled back.
        BlockFailureCase{
            "RestartFails",
            [](FakeRunner& r) {
              r.answer(kRestart, 5);
              r.answer(kInfo, 1, "", "Cannot connect to the Docker daemon\n");
            },
            concat({{"sudo mkdir -p /etc/docker", "sudo cat /etc/docker/daemon.json",
                     "sudo test ! -e /etc/docker/daemon.json", kKept},
                    kReplaceNew,
                    {kNoteWritten, kInfoLine, "sudo systemctl restart docker"}}),
            "Could not configure Docker ulimits: Command 'sudo systemctl restart docker' returned "
            "non-zero exit status 5."}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProbeCase {
  const char* name;
  std::function<RunResult()> result;
  std::optional<long long> value;
};

class ContainerProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ContainerProbe, ValueOrNothing) {
  FakeWorld w;
  auto result = GetParam().result;
  w.runner.handler = [result](const RunSpec&) { return std::optional<RunResult>(result()); };
  EXPECT_EQ(get_docker_nofile(w.ctx), GetParam().value);
  EXPECT_EQ(w.console.output, "");
}

RunResult timed_out() {
  RunResult r = FakeRunner::exited(-1, "1048576\n");
  r.timed_out = true;
  return r;
}

RunResult not_started() {
  RunResult r;
  r.start_error = "[Errno 2] No such file or directory: 'docker'";
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerProbe,
    ::testing::Values(
        ProbeCase{"Number", [] { return FakeRunner::exited(0, "1048576\n"); }, 1048576},
        ProbeCase{"NumberWithBlanks", [] { return FakeRunner::exited(0, "  524288 \r\n"); }, 524288},
        ProbeCase{"Unlimited", [] { return FakeRunner::exited(0, "unlimited\n"); }, std::nullopt},
        ProbeCase{"Empty", [] { return FakeRunner::exited(0, ""); }, std::nullopt},
        ProbeCase{"TrailingText", [] { return FakeRunner::exited(0, "1024 files\n"); }, std::nullopt},
        ProbeCase{"Overflow", [] { return FakeRunner::exited(0, "99999999999999999999\n"); }, std::nullopt},
        ProbeCase{"NonZeroStatus", [] { return FakeRunner::exited(125, "1024\n"); }, std::nullopt},
        ProbeCase{"TimedOut", timed_out, std::nullopt},
        ProbeCase{"NoDockerClient", not_started, std::nullopt},
        ProbeCase{"RunnerThrows",
                  []() -> RunResult { throw std::runtime_error("pipe: Too many open files"); },
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fennrow
