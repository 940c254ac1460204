// What a later configure run does to each path of the worker directory, with
// the resource tree entry present or missing; and the bad trees and worker
// directories that end the run with an error naming the path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errors.h"
#include "tests/unit/configure/staging_fixture.h"

namespace fennrow::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

/// A file an operator or an earlier run left inside a worker path.
constexpr const char* kMark = "left by an earlier run";

// One row ties a resource tree entry to its path in the worker directory and to the warning
// printed when the entry is missing. The warning is a pattern for fill(), so it may hold one "{}"
// for the bundle path.
struct Entry {
  const char* bundle_entry;  // in the resource tree
  const char* worker_path;   // what it becomes in the worker directory
  const char* missing_line;  // printed when the entry is missing; {} = its bundle path
  bool replaced_when_present;
};

const Entry kEntries[] = {
    {"fennrow_worker", "fennrow_worker", "❌ Warning: Worker files not found in bundle at {}", true},
    {"murmelo", "murmelo", "⚠️  Warning: Murmelo directory not found in bundle at {}", true},
    {"kestrune", "kestrune", "⚠️  Warning: Kestrune directory not found in bundle at {}", true},
    {"chat_template", "chat_template", "⚠️  Warning: Chat template directory not found in bundle at {}",
     true},
    {"setup_worker.sh", "setup_worker.sh",
     "⚠️  Warning: setup_worker.sh not found in bundle, using embedded template", true},
    {"k3s_manager.py", "k3s_manager.py", "⚠️  Warning: k3s_manager.py not found in bundle", true},
};

// Puts the path in place of the first "{}". A pattern without one comes back unchanged, as for
// setup_worker.sh, whose warning names no path.
std::string fill(const char* pattern, const fs::path& p) {
  std::string s = pattern;
  size_t at = s.find("{}");
  if (at != std::string::npos) s.replace(at, 2, p.string());
  return s;
}

/// Marks a worker path: a directory gets a file inside, a file new content.
void mark(const fs::path& p) {
  // The path must already exist in its final kind: a missing directory would be taken for a file
  // and written as one.
  if (fs::is_directory(p))
    spit(p / "operator-note.txt", kMark);
  else
    spit(p, kMark);
}

// For a directory the note's presence decides, for a file its whole content. A missing path counts
// as unmarked.
bool marked(const fs::path& p) {
  if (fs::is_directory(p)) return fs::exists(p / "operator-note.txt");
  return fs::exists(p) && slurp(p) == kMark;
}

// The first run creates the paths, so that mark() finds directories as directories; the second run
// then shows which marks survive.
TEST_F(StagingTest, LaterRunReplacesWhatTheTreeHoldsAndKeepsTheRest) {
  stage();
  for (const Entry& e : kEntries) mark(work / e.worker_path);
  for (const char* d : {"configs/litellm_config", "configs/nginx_config", "configs/zorvin",
                        "configs/tp_config", "results", "prompts"})
    mark(work / d);
  // Text that differs from the filled template makes this count as the operator's own file.
  spit(work / "docker-compose.yaml", "operator's compose file\n");

  // Different settings give the second run a reason to rewrite the compose file, so keeping it is
  // a decision and not just a lack of changes.
  const auto lines = stage(settings("10.7.7.7", "other-token"));

  // A vanished note shows that a directory is replaced whole; copying over it would have left the
  // extra file in place.
  for (const Entry& e : kEntries) EXPECT_FALSE(marked(work / e.worker_path)) << e.worker_path;
  for (const char* d : {"configs/litellm_config", "configs/nginx_config", "configs/zorvin",
                        "configs/tp_config", "results", "prompts"})
    EXPECT_TRUE(marked(work / d)) << d;
  EXPECT_EQ(slurp(work / "docker-compose.yaml"), "operator's compose file\n");
  EXPECT_EQ(prompt_library_calls.size(), 2u);
  // The compose file's line stands second to last, just before the closing success line, so that
  // one is swapped for the warning.
  auto expected = full_run_lines();
  // Not the tool's own compose file: kept, and said so.
  expected[expected.size() - 2] = "⚠️  Warning: kept " + (work / "docker-compose.yaml").string() +
                                  ": it is not the file written from the template, and it may name an "
                                  "earlier control plane, worker IP or hardware token";
  EXPECT_EQ(lines, expected);
}

// Each entry is tried twice without its source: over a worker directory holding an earlier copy,
// which must stay, and over an empty one.
TEST_F(StagingTest, MissingTreeEntryIsAWarningThatKeepsOrCreatesTheWorkerPath) {
  for (const Entry& e : kEntries) {
    SCOPED_TRACE(e.bundle_entry);
    // A worker directory from an earlier run with the full tree.
    fs::remove_all(work);
    fs::create_directories(work);
    // The previous round removed an entry from the tree, so the tree is built anew; otherwise the
    // gaps would add up from round to round.
    fs::remove_all(bundle);
    make_bundle();
    stage();
    mark(work / e.worker_path);

    fs::remove_all(bundle / e.bundle_entry);
    // Staging falls back to the copy inside fennrow_worker/, so both must be gone before the
    // manager counts as missing. Removing a file that is not there is no error.
    if (std::string(e.bundle_entry) == "k3s_manager.py")
      fs::remove(bundle / "fennrow_worker" / "k3s_manager.py");
    auto lines = stage();
    EXPECT_THAT(lines, Contains(fill(e.missing_line, bundle / e.bundle_entry)));
    EXPECT_TRUE(marked(work / e.worker_path));
    EXPECT_EQ(lines.back(), "✅ Worker files created successfully");

    // A fresh worker directory: data trees are created empty, the rest is
    // not created at all.
    fs::remove_all(work);
    fs::create_directories(work);
    lines = stage();
    EXPECT_THAT(lines, Contains(fill(e.missing_line, bundle / e.bundle_entry)));
    const fs::path p = work / e.worker_path;
    // Held as a std::string because == between two C strings would compare addresses, not text.
    const std::string name = e.bundle_entry;
    if (name == "murmelo" || name == "kestrune" || name == "chat_template") {
      // is_empty() throws on a missing path; the directory check in front turns that case into a
      // plain test failure.
      EXPECT_TRUE(fs::is_directory(p) && fs::is_empty(p));
    } else {
      EXPECT_FALSE(fs::exists(p));
    }
    EXPECT_TRUE(fs::exists(work / "docker-compose.yaml"));
  }
}

// The missing compose file gives two lines: a warning in its turn among the tree entries, and the
// report of the file made from the template after the k3s_manager.py line.
TEST_F(StagingTest, EmptyResourceTreeStillLaysOutTheMountsAndTheComposeFile) {
  fs::remove_all(bundle);
  fs::create_directories(bundle);
  const auto lines = stage();
  const std::vector<std::string> expected = {
      "📁 Creating worker files...",
      "❌ Warning: Worker files not found in bundle at " + (bundle / "fennrow_worker").string(),
      "(prompt library step)",
      "⚠️  Warning: Murmelo directory not found in bundle at " + (bundle / "murmelo").string(),
      "⚠️  Warning: Kestrune directory not found in bundle at " + (bundle / "kestrune").string(),
      "⚠️  Warning: Chat template directory not found in bundle at " +
          (bundle / "chat_template").string(),
      "⚠️  Warning: docker-compose.yaml not found in bundle, using embedded template",
      "⚠️  Warning: setup_worker.sh not found in bundle, using embedded template",
      "⚠️  Warning: k3s_manager.py not found in bundle",
      "✅ Docker Compose file created from embedded template",
      "✅ Worker files created successfully",
  };
  EXPECT_EQ(lines, expected);
  // The filled template contains the hardware token, hence access for the owner alone.
  EXPECT_EQ(mode_of(work / "docker-compose.yaml"), 0600u);
  EXPECT_FALSE(fs::exists(work / "fennrow_worker"));
}

struct BadCase {
  const char* name;
  std::function<void(const fs::path& bundle, const fs::path& work)> arrange;
  // This is the path staging was working on, which may lie below the one arranged: with "configs"
  // as a file, the error names work/configs/litellm_config.
  std::string named;  // relative to the temporary root: the path the error must name
};

TEST_F(StagingTest, FileSystemTroubleIsAnErrorNamingThePath) {
  const BadCase cases[] = {
      {"tree entry that is a file",
       [](const fs::path& b, const fs::path&) {
         fs::remove_all(b / "murmelo");
         spit(b / "murmelo", "not a directory");
       },
       "bundle/murmelo"},
      {"worker sources that are a file",
       [](const fs::path& b, const fs::path&) {
         fs::remove_all(b / "fennrow_worker");
         spit(b / "fennrow_worker", "not a directory");
       },
       "bundle/fennrow_worker"},
      {"link inside the tree that leads nowhere",
       [](const fs::path& b, const fs::path&) {
         // The relative target is looked up beside the link, in murmelo/, where no such file
         // exists. Since links are copied as what they point to, there is nothing to copy.
         fs::create_symlink("gone.wav", b / "murmelo" / "dangling.wav");
       },
       "bundle/murmelo/dangling.wav"},
      {"compose file in the tree that is a directory",
       [](const fs::path& b, const fs::path&) { fs::create_directories(b / "docker-compose.yaml"); },
       "bundle/docker-compose.yaml"},
      {"worker data directory that is a file",
       [](const fs::path&, const fs::path& w) { spit(w / "kestrune", "a file"); }, "work/kestrune"},
      {"worker data directory that is a file, tree entry missing",
       [](const fs::path& b, const fs::path& w) {
         // Without the tree entry staging would create an empty directory instead of copying, so
         // this reaches the same obstacle by the other route.
         fs::remove_all(b / "chat_template");
         spit(w / "chat_template", "a file");
       },
       "work/chat_template"},
      {"worker sources directory that is a file",
       [](const fs::path&, const fs::path& w) { spit(w / "fennrow_worker", "a file"); },
       "work/fennrow_worker"},
      {"configs that is a file", [](const fs::path&, const fs::path& w) { spit(w / "configs", "a file"); },
       "work/configs/litellm_config"},
      {"prompts that is a file", [](const fs::path&, const fs::path& w) { spit(w / "prompts", "a file"); },
       "work/prompts"},
      {"script target that is a directory",
       [](const fs::path&, const fs::path& w) { fs::create_directories(w / "setup_worker.sh"); },
       "work/setup_worker.sh"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    fs::remove_all(bundle);
    make_bundle();
    // Runs after both directories are rebuilt, so each case damages a complete tree or an empty
    // worker directory.
    c.arrange(bundle, work);
    try {
      stage();
      // Records the failure without leaving the test, so the remaining cases still run. An
      // exception of another type, such as a bare filesystem_error, is not caught below and fails
      // the test.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The quotes on both sides make the match exact: a message naming a parent or a deeper path
      // does not pass.
      EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + (tmp.path() / c.named).string() + "'"));
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
    // stage() threw and returned no lines, so the console is read directly.
    EXPECT_THAT(world.console.lines(), Not(Contains("✅ Worker files created successfully")));
  }
}

/// Runs `body` in a child process as an unprivileged user, so that directory
/// permissions hold even when the tests run as root. Returns the child's
/// standard error and exit status.
std::pair<std::string, int> run_unprivileged(const std::function<void()>& body) {
  // The status is 0 when the body returns, 1 when it throws an Error, 99 when privileges cannot be
  // dropped, and -1 when the pipe fails or a signal ends the child.
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", -1};
  // The child works on a copy of the fixture: files it changes are real, but console lines and
  // recorded calls stay in its memory and the parent sees none of them.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    // The group goes first, because after setuid() the process no longer has the right to change
    // it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    try {
      body();
    } catch (const Error& e) {
      std::fprintf(stderr, "%s", e.what());
      std::fflush(stderr);
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends once every write end is closed, the parent's just above and the child's when it
  // exits. Waiting before reading could hang, with the child blocked on a full pipe.
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {err, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The temporary root is opened so that another user can pass through it, while mode 0555 lets the
// worker directory be listed and entered but not written.
TEST_F(StagingTest, UnwritableWorkerDirectoryIsAnErrorNamingThePath) {
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(work.c_str(), 0555);
  auto [err, status] = run_unprivileged([this] { stage(); });
  ::chmod(work.c_str(), 0755);
  // The mode was restored before this point, so neither the skip nor a failed check leaves a
  // directory that cannot be cleaned up.
  if (status == 99) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 1) << err;
  // The worker sources are the first thing staging tries to write, so their path is the one named.
  EXPECT_THAT(err, ::testing::HasSubstr("'" + (work / "fennrow_worker").string() + "'"));
  EXPECT_THAT(err, ::testing::HasSubstr("Permission denied"));
  EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace
}  // namespace fennrow::testing
