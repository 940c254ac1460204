// The privileged file steps as data: each line spelled out, each through
// sudo with the one time limit, the bytes on standard input only.
#include "tools/privileged.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fennrow {
namespace {

using Argv = std::vector<std::string>;

TEST(Privileged, EachStepIsOneSudoLineWithTheLimit) {
  const std::string f = "/etc/docker/daemon.json";
  const std::string tmp = "/etc/docker/.daemon.json.k3Tq9z";
  struct Case {
    RunSpec spec;
    Argv argv;
    std::string input;  // what reaches standard input, when anything does
  };
  const std::vector<Case> cases = {
      {privileged::read(f), {"sudo", "cat", f}, ""},
      {privileged::exists(f), {"sudo", "test", "-e", f}, ""},
      {privileged::absent(f), {"sudo", "test", "!", "-e", f}, ""},
      {privileged::install_private("/var/lib/fennrow_cli/x", "secret"),
       {"sudo", "install", "-D", "-m", "0600", "/dev/stdin", "/var/lib/fennrow_cli/x"},
       "secret"},
      {privileged::make_dirs("/etc/docker"), {"sudo", "mkdir", "-p", "/etc/docker"}, ""},
      {privileged::remove({f, tmp}), {"sudo", "rm", "-f", f, tmp}, ""},
      {privileged::make_temp("/etc/docker/.daemon.json.XXXXXX"),
       {"sudo", "mktemp", "/etc/docker/.daemon.json.XXXXXX"},
       ""},
      {privileged::write(tmp, "{}\n"), {"sudo", "tee", tmp}, "{}\n"},
      {privileged::copy_owner(f, tmp), {"sudo", "chown", "--reference", f, tmp}, ""},
      {privileged::copy_mode(f, tmp), {"sudo", "chmod", "--reference", f, tmp}, ""},
      {privileged::set_mode("0644", tmp), {"sudo", "chmod", "0644", tmp}, ""},
      {privileged::sync(tmp), {"sudo", "sync", tmp}, ""},
      {privileged::move(tmp, f), {"sudo", "mv", "-f", "-T", tmp, f}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join_argv(c.argv));
    EXPECT_EQ(c.spec.argv, c.argv);
    EXPECT_EQ(c.spec.timeout, std::chrono::minutes(6));
    EXPECT_EQ(c.spec.input, c.input.empty() ? Input::Inherit : Input::Text);
    EXPECT_EQ(c.spec.input_text, c.input);
  }
  // tee would echo the bytes: they go nowhere.
  EXPECT_EQ(privileged::write(tmp, "x").out, Output::Discard);
}

}  // namespace
}  // namespace fennrow
