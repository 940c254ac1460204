#include "worker/root_file.h"

#include <cstdio>
#include <filesystem>

#include "platform/errors.h"

namespace fennrow {

namespace {

void run_step(Context& ctx, const RunSpec& spec) {
  RunResult r = ctx.runner.run(spec);
  if (!r.ok()) throw Error(run_failure_text(spec, r));
}

/// The name mktemp printed, when it is one made from `template_name` (the
/// same file name with its X's replaced; the directory is not compared, as a
/// stand-in sudo may map it elsewhere).
bool made_from(const std::string& printed, const std::string& template_name) {
  if (printed.empty() || printed.front() != '/' ||
      printed.find_first_of(std::string("\n\0", 2)) != std::string::npos)
    return false;
  const std::string name = std::filesystem::path(printed).filename().string();
  const std::string fixed = template_name.substr(0, template_name.find_last_not_of('X') + 1);
  return name.size() == template_name.size() && name.starts_with(fixed);
}

std::string octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

}  // namespace

void replace_root_file(Context& ctx, const std::string& path, const std::string& bytes,
                       unsigned mode_when_new) {
  const std::filesystem::path target(path);
  const std::string dir = target.parent_path().string();
  const std::string template_name = "." + target.filename().string() + ".XXXXXX";

  const RunSpec exists{.argv = {"sudo", "test", "-e", path}};
  RunResult r = ctx.runner.run(exists);
  // test -e ends 1 for a missing file; anything else is no answer.
  if (!r.ok() && (!r.started || r.timed_out || r.signal != 0 || r.exit_status != 1))
    throw Error(run_failure_text(exists, r));
  const bool existed = r.ok();

  // Beside the target, so that the rename stays within one file system.
  const RunSpec make{.argv = {"sudo", "mktemp", dir + "/" + template_name}};
  r = ctx.runner.run(make);
  if (!r.ok()) throw Error(run_failure_text(make, r));
  std::string tmp = r.out;
  if (tmp.ends_with('\n')) tmp.pop_back();
  if (!made_from(tmp, template_name))
    throw Error("Command '" + join_argv(make.argv) + "' printed no temporary file name");

  try {
    run_step(
        ctx,
        {.argv = {"sudo", "tee", tmp}, .input = Input::Text, .input_text = bytes, .out = Output::Discard});
    if (existed) {
      // Owner first: a change of owner may clear set-id bits of the mode.
      run_step(ctx, {.argv = {"sudo", "chown", "--reference", path, tmp}});
      run_step(ctx, {.argv = {"sudo", "chmod", "--reference", path, tmp}});
    } else {
      run_step(ctx, {.argv = {"sudo", "chmod", octal(mode_when_new), tmp}});
    }
    run_step(ctx, {.argv = {"sudo", "sync", tmp}});
    run_step(ctx, {.argv = {"sudo", "mv", "-f", "-T", tmp, path}});
  } catch (...) {
    try {
      ctx.runner.run({.argv = {"sudo", "rm", "-f", tmp}});
    } catch (...) {  // best effort: the first failure is the one to report
    }
    throw;
  }
  // The rename itself reaches the disk with the directory.
  run_step(ctx, {.argv = {"sudo", "sync", dir}});
}

}  // namespace fennrow
