/*
 * Builds the sudo command lines for work on root-owned files and runs none of them: each function
 * returns a RunSpec for the caller to run. They all go through one helper that adds sudo and the
 * time limit, and those that carry file contents pass them on standard input, not as an argument.
 */
#include "tools/privileged.h"

#include <utility>

namespace fennrow::privileged {

namespace {

RunSpec sudo(std::vector<std::string> args) {
  args.insert(args.begin(), "sudo");
  return {.argv = std::move(args), .timeout = kLimit};
}

// Takes the spec by value and returns it changed, so it can wrap the result of sudo() directly.
RunSpec with_input(RunSpec spec, std::string bytes) {
  spec.input = Input::Text;
  spec.input_text = std::move(bytes);
  return spec;
}

}  // namespace

RunSpec read(const std::string& path) { return sudo({"cat", path}); }
RunSpec exists(const std::string& path) { return sudo({"test", "-e", path}); }
RunSpec absent(const std::string& path) { return sudo({"test", "!", "-e", path}); }
RunSpec install_private(const std::string& path, std::string bytes) {
  // install reads the contents from /dev/stdin, which with_input fills; -D makes the parent
  // directories.
  return with_input(sudo({"install", "-D", "-m", "0600", "/dev/stdin", path}), std::move(bytes));
}
RunSpec make_dirs(const std::string& dir) { return sudo({"mkdir", "-p", dir}); }
RunSpec remove(const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"rm", "-f"};
  args.insert(args.end(), paths.begin(), paths.end());
  return sudo(std::move(args));
}
RunSpec make_temp(const std::string& name_template) { return sudo({"mktemp", name_template}); }
RunSpec write(const std::string& path, std::string bytes) {
  RunSpec spec = with_input(sudo({"tee", path}), std::move(bytes));
  // tee repeats its input on standard output, which would otherwise hand the file's contents back
  // to the caller.
  spec.out = Output::Discard;
  return spec;
}
RunSpec copy_owner(const std::string& reference, const std::string& path) {
  return sudo({"chown", "--reference", reference, path});
}
RunSpec copy_mode(const std::string& reference, const std::string& path) {
  return sudo({"chmod", "--reference", reference, path});
}
RunSpec set_mode(const std::string& octal_mode, const std::string& path) {
  return sudo({"chmod", octal_mode, path});
}
RunSpec sync(const std::string& path) { return sudo({"sync", path}); }
// Without -T, a `to` that is a directory would receive the file inside it. Both paths must be on
// one filesystem, or mv copies instead of renaming.
RunSpec move(const std::string& from, const std::string& to) { return sudo({"mv", "-f", "-T", from, to}); }

}  // namespace fennrow::privileged
