// replace_root_file at the level of system calls: the real runner starts
// each step under strace, through the stand-in sudo of tests/standins/
// (/etc/... mapped into a temporary directory), and the trace shows what
// the coreutils did to the file and its directory.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "tests/support/build_paths.h"
#include "tests/support/e2e.h"
#include "tests/support/fakes.h"
#include "worker/root_file.h"

namespace fennrow::testing {
namespace {

constexpr const char* kTraced = "trace=openat,write,fsync,fdatasync,rename,renameat,renameat2";

/// The real runner with the stand-ins first on PATH and /etc/... mapped
/// into `root`; with a log, every program starts under `strace -f`, all
/// appending to that log.
class SandboxRunner : public ProcessRunner {
 public:
  SandboxRunner(const fs::path& root, std::optional<fs::path> log)
      : log_(std::move(log)),
        env_{"PATH=" + (tests_dir() / "standins").string() + ":/usr/bin:/bin",
             "FENNROW_SANDBOX_ROOT=" + root.string(), "LANG=C"} {}
  RunResult run(const RunSpec& spec) override {
    // The runner looks programs up on this process's PATH: strace, or env,
    // finds the stand-ins on the PATH given to the child.
    RunSpec s = spec;
    s.env = env_;
    s.argv = log_ ? std::vector<std::string>{"strace", "-f",           "-qq", "-y",    "-A",
                                             "-o",     log_->string(), "-e",  kTraced, "--"}
                  : std::vector<std::string>{"env", "--"};
    s.argv.insert(s.argv.end(), spec.argv.begin(), spec.argv.end());
    return real_.run(s);
  }
  RunResult run_pipeline(const RunSpec&, const RunSpec&) override {
    throw Error("replace_root_file runs no pipeline");
  }

 private:
  RealProcessRunner real_;
  std::optional<fs::path> log_;
  std::vector<std::string> env_;
};

/// One traced system call: its name, its first quoted path (or the path
/// strace -y gives for its first descriptor), the whole line, and whether it
/// returned 0 or a descriptor.
struct Call {
  std::string name, path, line;
  bool succeeded = false;
};

std::optional<Call> parse(const std::string& line) {
  // "PID  name(args) = result", where a path argument is quoted and a
  // descriptor reads 3</path>.
  const size_t open = line.find('(');
  const size_t eq = line.rfind(") = ");
  if (open == std::string::npos || eq == std::string::npos) return std::nullopt;
  size_t name_at = line.find_last_of(' ', open);
  Call c{.name = line.substr(name_at + 1, open - name_at - 1), .path = {}, .line = line, .succeeded = false};
  const std::string result = line.substr(eq + 4);
  c.succeeded = !result.empty() && result[0] != '-' && result[0] != '?';
  const std::string args = line.substr(open + 1, eq - open - 1);
  const size_t angle = args.find('<'), quote = args.find('"');
  if (c.name == "fsync" || c.name == "fdatasync" || c.name == "write") {
    if (angle != std::string::npos) c.path = args.substr(angle + 1, args.find('>', angle) - angle - 1);
  } else if (quote != std::string::npos) {
    c.path = args.substr(quote + 1, args.find('"', quote + 1) - quote - 1);
  }
  return c;
}

/// The second quoted path of a rename, its destination.
std::string rename_target(const std::string& line) {
  size_t q = line.find('"');
  q = line.find('"', line.find('"', q + 1) + 1);
  return line.substr(q + 1, line.find('"', q + 1) - q - 1);
}

bool has_flag(const std::string& line, const std::string& flag) {
  for (size_t at = line.find(flag); at != std::string::npos; at = line.find(flag, at + 1)) {
    const char after = at + flag.size() < line.size() ? line[at + flag.size()] : ' ';
    if (after == '|' || after == ',' || after == ')') return true;
  }
  return false;
}

/// Why strace cannot be used here, or nothing.
std::optional<std::string> strace_unusable() {
  RealProcessRunner runner;
  RunResult r = runner.run({.argv = {"strace", "-qq", "-o", "/dev/null", "--", "true"}});
  if (!r.started) return "strace is not installed (" + r.start_error + ")";
  if (!r.ok()) return "strace cannot trace here: " + r.err;
  return std::nullopt;
}

struct Traced {
  TempDir root{"fennrow-rootfile"};
  fs::path dir = root.path() / "etc/docker";
  fs::path target = dir / "daemon.json";
  fs::path log = root.path() / "strace.log";
  std::vector<Call> calls;

  Traced() { fs::create_directories(dir); }

  void replace(const std::string& bytes, unsigned mode_when_new) {
    SandboxRunner runner(root.path(), log);
    FakeWorld w;
    Context ctx{runner, w.console, w.http, w.env, w.clock, w.sysfiles, w.host, w.net};
    replace_root_file(ctx, "/etc/docker/daemon.json", bytes, mode_when_new);
    EXPECT_EQ(w.console.output, "");
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);)
      if (auto c = parse(line)) calls.push_back(*c);
  }
};

TEST(ReplaceRootFileTrace, NewBytesArriveByOneRenameAfterAnFsync) {
  if (auto why = strace_unusable()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    std::optional<unsigned> existing_mode;  // nothing: no file before
    unsigned mode_after;
  };
  for (const Case& c : {Case{"existing file", 0640u, 0640u}, Case{"new file", std::nullopt, 0644u}}) {
    SCOPED_TRACE(c.name);
    Traced t;
    if (c.existing_mode) {
      spit(t.target, "{\"debug\": true}\n");
      fs::permissions(t.target, static_cast<fs::perms>(*c.existing_mode));
    }
    const std::string bytes = "{\n  \"default-ulimits\": {}\n}\n";
    t.replace(bytes, 0644);
    ASSERT_FALSE(t.calls.empty()) << slurp(t.log);

    // The temporary file: the first file created, exclusively, beside the
    // target (later opens of it, tee's, find it there).
    std::optional<std::string> tmp;
    for (const Call& call : t.calls) {
      if (call.name != "openat" || !call.succeeded || !has_flag(call.line, "O_CREAT")) continue;
      if (call.path == t.target.string()) continue;  // judged below
      EXPECT_TRUE(has_flag(call.line, "O_EXCL")) << call.line;
      tmp = call.path;
      break;
    }
    ASSERT_TRUE(tmp) << slurp(t.log);
    EXPECT_EQ(fs::path(*tmp).parent_path(), t.dir);
    EXPECT_TRUE(fs::path(*tmp).filename().string().starts_with(".daemon.json.")) << *tmp;

    // The target is never opened for writing, nor written through.
    for (const Call& call : t.calls) {
      if (call.path != t.target.string()) continue;
      EXPECT_NE(call.name, "write") << call.line;
      if (call.name != "openat") continue;
      for (const char* flag : {"O_WRONLY", "O_RDWR", "O_TRUNC", "O_CREAT", "O_APPEND"})
        EXPECT_FALSE(has_flag(call.line, flag)) << call.line;
    }

    // fsync of the temporary file, one rename onto the target, fsync of the
    // directory: in that order.
    std::optional<size_t> file_synced, renamed, dir_synced;
    for (size_t i = 0; i < t.calls.size(); ++i) {
      const Call& call = t.calls[i];
      if (!call.succeeded) continue;
      const bool sync = call.name == "fsync" || call.name == "fdatasync";
      if (sync && call.path == *tmp && !renamed) file_synced = i;
      if (call.name.starts_with("rename") && call.path == *tmp) {
        EXPECT_EQ(rename_target(call.line), t.target.string()) << call.line;
        EXPECT_FALSE(renamed) << "a second rename: " << call.line;
        renamed = i;
      }
      if (sync && call.path == t.dir.string() && renamed) dir_synced = i;
    }
    EXPECT_TRUE(file_synced) << "no fsync of " << *tmp << " before the rename\n" << slurp(t.log);
    EXPECT_TRUE(renamed) << "no rename onto the target\n" << slurp(t.log);
    EXPECT_TRUE(dir_synced) << "no fsync of " << t.dir << " after the rename\n" << slurp(t.log);

    EXPECT_EQ(slurp(t.target), bytes);
    EXPECT_EQ(mode_of(t.target), c.mode_after);
    for (const auto& entry : fs::directory_iterator(t.dir))
      EXPECT_EQ(entry.path(), t.target) << "left behind: " << entry.path();
  }
}

// A step that fails after the temporary file exists removes it, and the
// target keeps its bytes: here mv cannot replace a directory.
TEST(ReplaceRootFileTrace, FailedRenameLeavesNoTemporaryFile) {
  TempDir root("fennrow-rootfile");
  const fs::path dir = root.path() / "etc/docker";
  fs::create_directories(dir / "daemon.json" / "inside");
  SandboxRunner runner(root.path(), std::nullopt);
  FakeWorld w;
  Context ctx{runner, w.console, w.http, w.env, w.clock, w.sysfiles, w.host, w.net};
  try {
    replace_root_file(ctx, "/etc/docker/daemon.json", "{}\n", 0644);
    ADD_FAILURE() << "replaced a directory";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Command 'sudo mv -f -T ")) << e.what();
  }
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"daemon.json"});
  EXPECT_TRUE(fs::exists(dir / "daemon.json" / "inside"));
}

}  // namespace
}  // namespace fennrow::testing
