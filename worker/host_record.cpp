/*
 * Turns the state of daemon.json into text records and stores them as private root files. The
 * "before" record is written once and then kept, so keep_daemon_before has to run ahead of the
 * first change, while note_daemon_written replaces its record on each call.
 */
#include "worker/host_record.h"

#include "platform/errors.h"
#include "tools/privileged.h"
#include "worker/root_file.h"

namespace fennrow::host_record {

namespace {

constexpr const char* kExisted = "fennrow_cli daemon.json before: existed\n";
constexpr const char* kAbsent = "fennrow_cli daemon.json before: absent\n";

}  // namespace

std::string encode(const DaemonBefore& before) {
  // An existing but empty file encodes as the first line alone, which still differs from the
  // record of an absent file.
  return before.existed ? kExisted + before.bytes : std::string(kAbsent);
}

std::optional<DaemonBefore> decode(const std::string& text) {
  const std::string existed = kExisted, absent = kAbsent;
  // The absent record must match as a whole, but the other only by its first line: whatever
  // follows is returned unchanged, even if it looks like a record itself.
  if (text == absent) return DaemonBefore{.existed = false, .bytes = {}};
  if (text.starts_with(existed)) return DaemonBefore{.existed = true, .bytes = text.substr(existed.size())};
  return std::nullopt;
}

void keep_daemon_before(Context& ctx, const std::optional<std::string>& previous) {
  const RunSpec kept = privileged::exists(kDaemonBefore);
  RunResult r = ctx.runner.run(kept);
  if (!r.started) throw Error(run_failure_text(kept, r));
  if (r.ok()) return;  // the first change is recorded; later ones keep it
  write_private_root_file(
      ctx, kDaemonBefore,
      encode(DaemonBefore{.existed = previous.has_value(), .bytes = previous.value_or("")}));
}

void note_daemon_written(Context& ctx, const std::string& text) {
  write_private_root_file(ctx, kDaemonWritten, text);
}

void note_docker_apt(Context& ctx) {
  write_private_root_file(ctx, kDockerApt, std::string(kDockerAptSource) + "\n" + kDockerKeyring + "\n");
}

}  // namespace fennrow::host_record
