#include "worker/host_record.h"

#include "platform/errors.h"

namespace fennrow::host_record {

namespace {

constexpr const char* kExisted = "fennrow_cli daemon.json before: existed\n";
constexpr const char* kAbsent = "fennrow_cli daemon.json before: absent\n";

}  // namespace

std::string encode(const DaemonBefore& before) {
  return before.existed ? kExisted + before.bytes : std::string(kAbsent);
}

std::optional<DaemonBefore> decode(const std::string& text) {
  const std::string existed = kExisted, absent = kAbsent;
  if (text == absent) return DaemonBefore{.existed = false, .bytes = {}};
  if (text.starts_with(existed)) return DaemonBefore{.existed = true, .bytes = text.substr(existed.size())};
  return std::nullopt;
}

std::optional<std::string> read_root_file(Context& ctx, const std::string& path) {
  const RunSpec cat{.argv = {"sudo", "cat", path}};
  RunResult r = ctx.runner.run(cat);
  if (r.ok()) return r.out;
  if (!r.started) throw Error(run_failure_text(cat, r));
  // Only a file that is really absent counts as none: any other failure
  // would make a kept record look like no record.
  if (ctx.runner.run({.argv = {"sudo", "test", "!", "-e", path}}).ok()) return std::nullopt;
  throw Error("cannot read " + path + " (" + run_failure_text(cat, r) + ")");
}

void write_root_file(Context& ctx, const std::string& path, const std::string& bytes) {
  // install creates the file with its final mode (O_CREAT|O_EXCL, 0600) and
  // the missing directories above it.
  const RunSpec spec{.argv = {"sudo", "install", "-D", "-m", "0600", "/dev/stdin", path},
                     .input = Input::Text,
                     .input_text = bytes};
  RunResult r = ctx.runner.run(spec);
  if (!r.ok()) throw Error(run_failure_text(spec, r));
}

void keep_daemon_before(Context& ctx, const std::optional<std::string>& previous) {
  const RunSpec kept{.argv = {"sudo", "test", "-e", kDaemonBefore}};
  RunResult r = ctx.runner.run(kept);
  if (!r.started) throw Error(run_failure_text(kept, r));
  if (r.ok()) return;  // the first change is recorded; later ones keep it
  write_root_file(ctx, kDaemonBefore,
                  encode(DaemonBefore{.existed = previous.has_value(), .bytes = previous.value_or("")}));
}

void note_daemon_written(Context& ctx, const std::string& text) {
  write_root_file(ctx, kDaemonWritten, text);
}

void note_docker_apt(Context& ctx) {
  write_root_file(ctx, kDockerApt, std::string(kDockerAptSource) + "\n" + kDockerKeyring + "\n");
}

}  // namespace fennrow::host_record
