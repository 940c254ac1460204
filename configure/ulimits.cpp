// The open-files stage: the tool's own limit, Docker's default container
// limit in /etc/docker/daemon.json, and the limit a fresh container sees.
#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <string>

#include "configure/host_prep.h"
#include "configure/stages.h"
#include "docker/commands.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "tools/privileged.h"
#include "worker/host_record.h"
#include "worker/limits.h"
#include "worker/root_file.h"

namespace fennrow {

namespace {

constexpr const char* kDaemonFailure = "Could not configure Docker ulimits: ";
constexpr const char* kWorkerStops =
    "⚠️  Warning: restarting Docker stops the running worker containers (fennrow_worker, info_worker); "
    "run ./fennrow_cli provision to start them again";
constexpr const char* kNoAnswer =
    "❌ No nofile limit given: standard input ended before an answer was read "
    "(for an unattended run pipe the answer in, e.g. echo 1048576 | fennrow_cli configure ...)";

std::string prompt(unsigned long long current) {
  return "Enter nofile limit (press Enter to use " + std::to_string(current) +
         ", or type a value e.g. 524288, 1048576): ";
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

/// The answer as it may be shown back: control characters replaced, and
/// cut short when it is too long to be a number anyway.
std::string printable(std::string_view s) {
  constexpr size_t kShown = 40;
  std::string out;
  for (char c : s.substr(0, kShown)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > kShown) out += "...";
  return out;
}

/// The limit asked for and applied to this process, or the line that says
/// why there is none.
struct Asked {
  std::optional<unsigned long long> nofile;
  std::string refusal;
};

/// Asks until an answer is usable and applied to this process. Off a
/// terminal there is nobody to ask again: the first unusable answer is the
/// last.
Asked ask_and_apply(Context& ctx, unsigned long long current) {
  for (;;) {
    ctx.console.write(prompt(current));
    std::optional<std::string> answer = ctx.console.read_line();
    const bool terminal = ctx.console.input_is_terminal();
    if (!answer) return {.nofile = std::nullopt, .refusal = kNoAnswer};
    NofileChoice choice = parse_nofile_answer(*answer, current);
    std::string problem = choice.problem;
    if (choice.value) {
      const unsigned long long nofile = *choice.value;
      try {
        ctx.host.set_nofile(nofile, nofile);
        return {.nofile = nofile, .refusal = {}};
      } catch (const Error& e) {
        // Lowering never fails, so a refusal means a raise beyond the hard limit.
        problem = "The system refused nofile limit " + std::to_string(nofile) + " (" + e.what() +
                  "): a limit above the current hard limit " + std::to_string(current) +
                  " needs the privilege to raise it";
      }
    }
    if (!terminal) return {.nofile = std::nullopt, .refusal = "❌ " + problem};
    ctx.console.line("❌ " + problem);
  }
}

void run_checked(Context& ctx, const RunSpec& spec) {
  RunResult r = ctx.runner.run(spec);
  if (!r.ok()) throw Error(run_failure_text(spec, r));
}

/// The daemon's current configuration text; nothing when there is no file.
/// Only a file that is really absent may be written from scratch: when sudo
/// or the read failed for any other reason, writing would replace the
/// operator's settings with ours.
std::optional<std::string> read_daemon_config(Context& ctx) {
  try {
    return read_root_file(ctx, kDaemonConfigPath);
  } catch (const Error& e) {
    throw Error(std::string(e.what()) + "; the file was left unchanged");
  }
}

/// Replaces the file in one rename, so that a power cut leaves the old bytes
/// or the new ones: Docker does not start with an empty or partial file.
void write_daemon_config(Context& ctx, const std::string& text) {
  replace_root_file(ctx, kDaemonConfigPath, text, host_record::kDaemonJsonMode);
}

/// The restart's failure text, or nothing when it exited 0.
std::optional<std::string> restart_daemon(Context& ctx) {
  const RunSpec restart{.argv = docker::restart_daemon(), .out = Output::Terminal, .err = Output::Terminal};
  RunResult r = ctx.runner.run(restart);
  if (r.ok()) return std::nullopt;
  return run_failure_text(restart, r);
}

bool daemon_answers_once(Context& ctx) {
  return docker::daemon_answered(
      ctx.runner.run({.argv = docker::daemon_info(), .timeout = kDaemonInfoLimit}));
}

/// Waits, within a bounded time, for the daemon to answer `docker info`.
bool daemon_answers(Context& ctx) {
  for (int attempt = 1;; ++attempt) {
    if (daemon_answers_once(ctx)) return true;
    if (attempt == kDaemonAnswerAttempts) return false;
    ctx.clock.sleep(std::chrono::seconds(kDaemonAnswerPauseSeconds));
  }
}

bool worker_containers_run(Context& ctx) {
  RunResult r = ctx.runner.run({.argv = docker::running_container_names()});
  if (!r.ok()) return false;
  for (std::string_view rest = r.out; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view name = trim(rest.substr(0, end));
    if (name == docker::kWorkerContainer || name == docker::kInfoContainer) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return false;
}

/// Restarts the daemon for a daemon.json whose bytes changed. When the
/// daemon answered before and does not come back, the previous bytes are put
/// back (or the file removed) and the daemon restarted again: a "❌" line
/// says so, and when it still does not answer the run ends with status 1
/// (a reported Error).
/// A restart command that fails while the daemon answers (Docker that is no
/// systemd unit: a snap, a daemon started by hand) is no daemon that is
/// down: its failure is the block's failure line and the run goes on; the
/// same holds for the restart after the rollback. A daemon
/// that was not answering before (no Docker yet) only gets the restart's
/// failure as an Error.
void restart_for(Context& ctx, const std::optional<std::string>& previous) {
  const bool answered = daemon_answers_once(ctx);
  if (answered && worker_containers_run(ctx)) ctx.console.line(kWorkerStops);
  std::optional<std::string> failure = restart_daemon(ctx);
  if (!answered) {
    if (failure) throw Error(*failure);
    return;
  }
  // A restart command that failed is not a daemon that is down: ask it.
  if (daemon_answers(ctx)) {
    if (failure) throw Error(*failure);
    return;
  }
  if (!failure) failure = "docker info did not answer after the restart";

  const std::string refused = "❌ Docker did not come back with the new settings (" + *failure + ")";
  try {
    if (previous)
      write_daemon_config(ctx, *previous);
    else
      run_checked(ctx, privileged::remove({kDaemonConfigPath}));
  } catch (const Error& e) {
    throw exit_with(1, {refused + "; the previous " + kDaemonConfigPath + " could not be restored (" +
                        e.what() + "). Docker does not answer: nothing after this step can work"});
  }
  std::optional<std::string> again = restart_daemon(ctx);
  const std::string restored = refused + ": they were not applied, and " +
                               (previous ? "the previous " + std::string(kDaemonConfigPath) + " was restored"
                                         : std::string(kDaemonConfigPath) + " was removed again, as before");
  if (daemon_answers(ctx)) {
    ctx.console.line(restored);
    return;
  }
  throw exit_with(1, {restored, "❌ Docker does not answer with the previous settings either (" +
                                    again.value_or("docker info did not answer after the restart") +
                                    "): nothing after this step can work; repair the Docker daemon and run "
                                    "configure again"});
}

/// Writes the default container limit and, when the file's bytes changed,
/// restarts the daemon; throws Error at the first step that fails.
void write_daemon_defaults(Context& ctx, unsigned long long nofile) {
  RunSpec make_dir = privileged::make_dirs(std::filesystem::path(kDaemonConfigPath).parent_path().string());
  make_dir.out = make_dir.err = Output::Terminal;
  run_checked(ctx, make_dir);
  const std::optional<std::string> previous = read_daemon_config(ctx);
  std::string text = merge_daemon_config(previous.value_or(""), nofile);
  // The daemon already runs with these exact bytes: a restart would only
  // stop the worker's containers.
  const bool unchanged = previous == text;
  // uninstall puts back the bytes from before the first change, and keeps
  // an operator's later edit, so both ends are kept before the file changes.
  if (!unchanged) host_record::keep_daemon_before(ctx, previous);
  write_daemon_config(ctx, text);
  if (!unchanged) {
    host_record::note_daemon_written(ctx, text);
    restart_for(ctx, previous);
  }
}

}  // namespace

NofileChoice parse_nofile_answer(std::string_view answer, unsigned long long current_hard) {
  std::string_view text = trim(answer);
  if (text.empty()) return {current_hard, ""};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  const std::string shown = "Invalid nofile limit '" + printable(text) + "': ";
  if (text.front() == '-' && all_digits(text.substr(1)))
    return {std::nullopt, shown + "the limit cannot be negative"};
  if (!all_digits(digits)) return {std::nullopt, shown + "enter a whole number of open files, e.g. 1048576"};
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return {std::nullopt, shown + "the number is too large"};
  // Never lower the limit below what the tool itself needs to keep working;
  // a host that already runs with less keeps what it has.
  const unsigned long long floor = std::min(kMinUsableNofile, current_hard);
  if (value < floor)
    return {std::nullopt, "nofile limit " + std::to_string(value) +
                              " is too small: the tool and the programs it starts need at least " +
                              std::to_string(floor) + " open files"};
  return {value, ""};
}

std::optional<long long> parse_probe_output(std::string_view out) {
  std::string_view text = trim(out);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<long long> probe_docker_nofile(Context& ctx, std::chrono::milliseconds limit) {
  const RunSpec spec{.argv = docker::container_nofile_probe(), .timeout = limit};
  try {
    RunResult r = ctx.runner.run(spec);
    if (!r.ok()) return std::nullopt;
    return parse_probe_output(r.out);
  } catch (const std::exception&) {
    return std::nullopt;  // no pipe or process to be had: no value either
  }
}

std::optional<long long> get_docker_nofile(Context& ctx) {
  return probe_docker_nofile(ctx, kDockerProbeLimit);
}

void setup_ulimits(Context& ctx) {
  const unsigned long long current = ctx.host.get_nofile().second;
  ctx.console.line("Current nofile hard limit: " + std::to_string(current));
  const Asked asked = ask_and_apply(ctx, current);
  // Without a usable answer the run ends before anything is changed. What
  // ended it was not echoed: an empty line ends the prompt's line.
  if (!asked.nofile) throw exit_with(1, {"", asked.refusal});
  const unsigned long long nofile = *asked.nofile;
  if (nofile < kBenchmarkNofileMinimum)
    ctx.console.line("ERROR: nofile limit " + std::to_string(nofile) + " is below " +
                     std::to_string(kBenchmarkNofileMinimum) + " minimum for benchmarking");
  if (nofile != current)
    ctx.console.line("ulimit nofile: " + std::to_string(current) + " -> " + std::to_string(nofile));
  else
    ctx.console.line("ulimit nofile: " + std::to_string(nofile) + " (unchanged)");

  const std::optional<long long> before = get_docker_nofile(ctx);
  try {
    write_daemon_defaults(ctx, nofile);
  } catch (const std::exception& e) {
    // Docker that does not answer ends the run: an ExitRequest, not caught here.
    ctx.console.line(kDaemonFailure + std::string(e.what()));
  }
  const std::optional<long long> after = get_docker_nofile(ctx);

  if (before && after && *before != *after)
    ctx.console.line("Docker ulimit nofile: " + std::to_string(*before) + " -> " + std::to_string(*after));
  else if (after)
    ctx.console.line("Docker ulimit nofile: " + std::to_string(*after));
}

}  // namespace fennrow
