#include "worker/root_file.h"

#include <cstdio>
#include <filesystem>

#include "platform/errors.h"
#include "tools/privileged.h"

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

std::optional<std::string> read_root_file(Context& ctx, const std::string& path) {
  const RunSpec cat = privileged::read(path);
  RunResult r = ctx.runner.run(cat);
  if (r.ok()) return r.out;
  if (!r.started) throw Error(run_failure_text(cat, r));
  // Any other failure would make a file that is there look like none.
  if (ctx.runner.run(privileged::absent(path)).ok()) return std::nullopt;
  throw Error("cannot read " + path + " (" + run_failure_text(cat, r) + ")");
}

void write_private_root_file(Context& ctx, const std::string& path, const std::string& bytes) {
  // install creates the file with its final mode (O_CREAT|O_EXCL, 0600) and
  // the missing directories above it.
  run_step(ctx, privileged::install_private(path, bytes));
}

void replace_root_file(Context& ctx, const std::string& path, const std::string& bytes,
                       unsigned mode_when_new) {
  const std::filesystem::path target(path);
  const std::string dir = target.parent_path().string();
  const std::string template_name = "." + target.filename().string() + ".XXXXXX";

  const RunSpec exists = privileged::exists(path);
  RunResult r = ctx.runner.run(exists);
  // test -e ends 1 for a missing file; anything else is no answer.
  if (!r.ok() && (!r.started || r.timed_out || r.signal != 0 || r.exit_status != 1))
    throw Error(run_failure_text(exists, r));
  const bool existed = r.ok();

  // Beside the target, so that the rename stays within one file system.
  const RunSpec make = privileged::make_temp(dir + "/" + template_name);
  r = ctx.runner.run(make);
  if (!r.ok()) throw Error(run_failure_text(make, r));
  std::string tmp = r.out;
  if (tmp.ends_with('\n')) tmp.pop_back();
  if (!made_from(tmp, template_name))
    throw Error("Command '" + join_argv(make.argv) + "' printed no temporary file name");

  try {
    run_step(ctx, privileged::write(tmp, bytes));
    if (existed) {
      // Owner first: a change of owner may clear set-id bits of the mode.
      run_step(ctx, privileged::copy_owner(path, tmp));
      run_step(ctx, privileged::copy_mode(path, tmp));
    } else {
      run_step(ctx, privileged::set_mode(octal(mode_when_new), tmp));
    }
    run_step(ctx, privileged::sync(tmp));
    run_step(ctx, privileged::move(tmp, path));
  } catch (...) {
    try {
      ctx.runner.run(privileged::remove({tmp}));
    } catch (...) {  // best effort: the first failure is the one to report
    }
    throw;
  }
  // The rename itself reaches the disk with the directory.
  run_step(ctx, privileged::sync(dir));
}

}  // namespace fennrow
