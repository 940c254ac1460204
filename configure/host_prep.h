#pragma once

// Pieces of the host preparation stages (open-files limits, Docker's daemon
// defaults, Docker installation) that are worth testing on their own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "worker/host_record.h"

namespace fennrow {

/// Where Docker's daemon reads its defaults.
inline constexpr const char* kDaemonConfigPath = host_record::kDaemonJson;

/// Below this many open files the tool and the programs it starts (sudo,
/// apt-get, docker) cannot be relied on to work: it is the kernel's default
/// soft limit, which those programs are written for.
inline constexpr unsigned long long kMinUsableNofile = 1024;

/// Time allowed to the container probe before the Docker client is killed.
inline constexpr std::chrono::milliseconds kDockerProbeLimit{30000};

/// How long `configure` waits for the daemon to answer `docker info` after a
/// restart: this many attempts, each with its own time limit, a pause apart.
inline constexpr int kDaemonAnswerAttempts = 15;
inline constexpr std::chrono::milliseconds kDaemonInfoLimit{10000};
inline constexpr int kDaemonAnswerPauseSeconds = 2;

/// The operator's answer to the open-files question, read: either the limit
/// or a one-line reason why it cannot be used.
struct NofileChoice {
  std::optional<unsigned long long> value;
  std::string problem;  // set when value is empty
};

/// Reads the answer (surrounding white space ignored): empty means
/// `current_hard`; otherwise a decimal whole number, not negative, that fits
/// in 64 bits and is at least min(kMinUsableNofile, current_hard).
NofileChoice parse_nofile_answer(std::string_view answer, unsigned long long current_hard);

/// The hard open-files limit from the probe's standard output: a decimal
/// whole number with surrounding white space, or nothing.
std::optional<long long> parse_probe_output(std::string_view out);

/// The container probe with a given time limit (get_docker_nofile uses
/// kDockerProbeLimit). Never fails, prints nothing.
std::optional<long long> probe_docker_nofile(Context& ctx, std::chrono::milliseconds limit);

/// The new text of daemon.json: `existing` (empty or white space only: an
/// empty object) with the `nofile` limit of `default-ulimits` set to `nofile`
/// soft and hard (in place, or added last; the other limits kept), every
/// other member kept in its order, two-blank indentation, non-ASCII escaped,
/// one line end. Throws Error when `existing` is not valid JSON or not an
/// object; its content is never shown in the description.
std::string merge_daemon_config(std::string_view existing, unsigned long long nofile);

}  // namespace fennrow
