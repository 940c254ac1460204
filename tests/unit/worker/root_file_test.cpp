// Root-owned files: reading one (what configure and uninstall both use), and
// replacing one, where the fake runner plays a small root file system, so
// that each test can say what is left on it.
#include "worker/root_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/support/fakes.h"

namespace fennrow {
namespace {

using testing::FakeRunner;
using testing::FakeWorld;
using Strings = std::vector<std::string>;

const std::string kTarget = "/etc/docker/daemon.json";
const std::string kTmp = "/etc/docker/.daemon.json.k3Tq9z";
// Bytes that must reach tee's standard input and nothing else (a proxy
// password in daemon.json, say).
const std::string kNew = "{\n  \"proxies\": {\"http-proxy\": \"http://ops:s3cret-pw@proxy:3128\"}\n}\n";

struct File {
  std::string bytes;
  std::string mode;
  std::string owner;
  bool operator==(const File&) const = default;
};

/// The root file system as the sudo steps see it. A command in `fail` exits
/// 1 and changes nothing; `sync` notes what it flushed.
struct RootFs {
  FakeWorld w;
  std::map<std::string, File> files;
  std::set<std::string> fail;
  Strings synced;

  RootFs() {
    w.runner.handler = [this](const RunSpec& s) -> std::optional<RunResult> {
      if (fail.count(join_argv(s.argv))) return FakeRunner::exited(1, "", "failed on demand\n");
      const Strings& a = s.argv;
      if (a.size() < 2 || a[0] != "sudo") return std::nullopt;
      const std::string& cmd = a[1];
      if (cmd == "test" && a.size() == 4 && a[2] == "-e")
        return FakeRunner::exited(files.count(a[3]) ? 0 : 1);
      if (cmd == "mktemp") {
        files[kTmp] = {"", "0600", "root:root"};
        return std::nullopt;  // the fake runner prints the name
      }
      if (cmd == "tee") {
        files.at(a[2]).bytes = s.input_text;
        return FakeRunner::exited(0);
      }
      if (cmd == "chown" && a[2] == "--reference") files.at(a[4]).owner = files.at(a[3]).owner;
      if (cmd == "chmod" && a[2] == "--reference") files.at(a[4]).mode = files.at(a[3]).mode;
      if (cmd == "chmod" && a.size() == 4) files.at(a[3]).mode = a[2];
      if (cmd == "sync") synced.push_back(a[2]);
      if (cmd == "mv") {
        files[a[5]] = files.at(a[4]);
        files.erase(a[4]);
      }
      if (cmd == "rm") files.erase(a[3]);
      return FakeRunner::exited(0);
    };
  }
  void replace(unsigned mode_when_new = 0644) { replace_root_file(w.ctx, kTarget, kNew, mode_when_new); }
};

const Strings kKeptSequence = {"sudo test -e " + kTarget,
                               "sudo mktemp /etc/docker/.daemon.json.XXXXXX",
                               "sudo tee " + kTmp,
                               "sudo chown --reference " + kTarget + " " + kTmp,
                               "sudo chmod --reference " + kTarget + " " + kTmp,
                               "sudo sync " + kTmp,
                               "sudo mv -f -T " + kTmp + " " + kTarget,
                               "sudo sync /etc/docker"};

TEST(ReplaceRootFile, ExistingFileKeepsOwnerAndMode) {
  RootFs fs;
  fs.files[kTarget] = {"{}\n", "0640", "root:docker"};
  fs.replace();
  EXPECT_EQ(fs.w.runner.commands(), kKeptSequence);
  EXPECT_EQ(fs.files, (std::map<std::string, File>{{kTarget, {kNew, "0640", "root:docker"}}}));
  // The new bytes were flushed before the rename, the rename after it.
  EXPECT_EQ(fs.synced, (Strings{kTmp, "/etc/docker"}));
  EXPECT_EQ(fs.w.console.output, "");
}

TEST(ReplaceRootFile, NewFileGetsTheModeAsked) {
  struct Case {
    unsigned mode;
    std::string shown;
  };
  for (const Case& c : {Case{0644, "0644"}, Case{0600, "0600"}, Case{02750, "2750"}}) {
    SCOPED_TRACE(c.shown);
    RootFs fs;
    fs.replace(c.mode);
    EXPECT_EQ(fs.w.runner.commands(),
              (Strings{"sudo test -e " + kTarget, "sudo mktemp /etc/docker/.daemon.json.XXXXXX",
                       "sudo tee " + kTmp, "sudo chmod " + c.shown + " " + kTmp, "sudo sync " + kTmp,
                       "sudo mv -f -T " + kTmp + " " + kTarget, "sudo sync /etc/docker"}));
    EXPECT_EQ(fs.files, (std::map<std::string, File>{{kTarget, {kNew, c.shown, "root:root"}}}));
  }
}

TEST(ReplaceRootFile, BytesReachOnlyStandardInput) {
  RootFs fs;
  fs.files[kTarget] = {"{}\n", "0644", "root:root"};
  fs.replace();
  int fed = 0;
  for (const auto& call : fs.w.runner.calls) {
    for (const auto& arg : call.spec.argv) EXPECT_EQ(arg.find("s3cret-pw"), std::string::npos) << arg;
    EXPECT_TRUE(call.spec.env.empty());
    if (call.spec.input == Input::Text) {
      EXPECT_EQ(call.spec.argv, (Strings{"sudo", "tee", kTmp}));
      EXPECT_EQ(call.spec.input_text, kNew);
      // tee's copy on standard output is neither shown nor kept.
      EXPECT_EQ(call.spec.out, Output::Discard);
      ++fed;
    } else {
      EXPECT_EQ(call.spec.input_text, "");
      EXPECT_NE(call.spec.out, Output::Terminal) << join_argv(call.spec.argv);
    }
  }
  EXPECT_EQ(fed, 1);
}

// Any step after the temporary file exists that fails leaves the target as
// it was and removes the temporary file; the failure is the step's
// run-failure text.
TEST(ReplaceRootFile, FailedStepLeavesTargetAndRemovesTemporaryFile) {
  for (size_t step = 2; step + 1 < kKeptSequence.size(); ++step) {
    const std::string failing = kKeptSequence[step];
    SCOPED_TRACE(failing);
    RootFs fs;
    const File before{"{\"debug\": true}\n", "0640", "root:docker"};
    fs.files[kTarget] = before;
    fs.fail.insert(failing);
    try {
      fs.replace();
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Command '" + failing + "' returned non-zero exit status 1.");
    }
    EXPECT_EQ(fs.files, (std::map<std::string, File>{{kTarget, before}}));
    Strings expected(kKeptSequence.begin(), kKeptSequence.begin() + static_cast<long>(step) + 1);
    expected.push_back("sudo rm -f " + kTmp);
    EXPECT_EQ(fs.w.runner.commands(), expected);
  }
}

// Before the temporary file exists there is nothing to remove; after the
// rename the target holds the new bytes, but a failed flush of the
// directory is still a failure.
TEST(ReplaceRootFile, FailuresOutsideTheTemporaryFilesLife) {
  struct Case {
    const char* name;
    std::function<void(RootFs&)> arrange;
    std::string error;
    Strings commands;
    std::string target_bytes;
  };
  const std::string mktemp = "sudo mktemp /etc/docker/.daemon.json.XXXXXX";
  const std::vector<Case> cases = {
      {"sudo missing",
       [](RootFs& fs) {
         fs.w.runner.handler = nullptr;
         fs.w.runner.missing({"sudo", "test", "-e", kTarget});
       },
       "[Errno 2] No such file or directory: 'sudo'",
       {"sudo test -e " + kTarget},
       "{}\n"},
      {"test answers neither yes nor no",
       [](RootFs& fs) {
         fs.w.runner.handler = nullptr;
         fs.w.runner.answer({"sudo", "test", "-e", kTarget}, 2);
       },
       "Command 'sudo test -e " + kTarget + "' returned non-zero exit status 2.",
       {"sudo test -e " + kTarget},
       "{}\n"},
      {"mktemp fails",
       [&](RootFs& fs) { fs.fail.insert(mktemp); },
       "Command '" + mktemp + "' returned non-zero exit status 1.",
       {"sudo test -e " + kTarget, mktemp},
       "{}\n"},
      {"mktemp prints no name",
       [&](RootFs& fs) {
         auto real = fs.w.runner.handler;
         fs.w.runner.handler = [real, mktemp](const RunSpec& s) -> std::optional<RunResult> {
           if (join_argv(s.argv) == mktemp) return FakeRunner::exited(0, "\n");
           return real(s);
         };
       },
       "Command '" + mktemp + "' printed no temporary file name",
       {"sudo test -e " + kTarget, mktemp},
       "{}\n"},
      {"mktemp prints another file",
       [&](RootFs& fs) {
         auto real = fs.w.runner.handler;
         fs.w.runner.handler = [real, mktemp](const RunSpec& s) -> std::optional<RunResult> {
           if (join_argv(s.argv) == mktemp) return FakeRunner::exited(0, "/etc/docker/daemon.json\n");
           return real(s);
         };
       },
       "Command '" + mktemp + "' printed no temporary file name",
       {"sudo test -e " + kTarget, mktemp},
       "{}\n"},
      {"the directory's flush fails", [](RootFs& fs) { fs.fail.insert("sudo sync /etc/docker"); },
       "Command 'sudo sync /etc/docker' returned non-zero exit status 1.", kKeptSequence, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootFs fs;
    fs.files[kTarget] = {"{}\n", "0644", "root:root"};
    c.arrange(fs);
    try {
      fs.replace();
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(fs.w.runner.commands(), c.commands);
    if (fs.w.runner.handler) {  // the file system was played
      EXPECT_EQ(fs.files.at(kTarget).bytes, c.target_bytes);
      EXPECT_EQ(fs.files.count(kTmp), 0u);
    }
  }
}

// Only a file that is really absent reads as none: configure writes
// daemon.json from scratch then, and uninstall takes a record for missing.
TEST(ReadRootFile, PresentAbsentUnreadableAndNoSudo) {
  const Strings read = {"sudo", "cat", kTarget};
  const Strings absent = {"sudo", "test", "!", "-e", kTarget};
  struct Case {
    const char* name;
    std::function<void(FakeRunner&)> arrange;
    std::optional<std::string> bytes;
    std::string error;  // empty: no failure
  };
  const std::vector<Case> cases = {
      {"present", [&](FakeRunner& r) { r.answer(read, 0, "{}\n"); }, "{}\n", ""},
      {"absent",
       [&](FakeRunner& r) {
         r.answer(read, 1, "", "cat: no such file\n");
         r.answer(absent, 0);
       },
       std::nullopt, ""},
      {"there, but unreadable",
       [&](FakeRunner& r) {
         r.answer(read, 1, "", "sudo: a password is required\n");
         r.answer(absent, 1);
       },
       std::nullopt,
       "cannot read " + kTarget + " (Command 'sudo cat " + kTarget + "' returned non-zero exit status 1.)"},
      {"no sudo", [&](FakeRunner& r) { r.missing(read); }, std::nullopt,
       "[Errno 2] No such file or directory: 'sudo'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    c.arrange(w.runner);
    try {
      EXPECT_EQ(read_root_file(w.ctx, kTarget), c.bytes);
      EXPECT_EQ(c.error, "");
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace fennrow
