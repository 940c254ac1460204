// Which failure line a failure gets: the extractor's failures carry their
// kind, a failed system call while writing a member is told with the
// member's name, and a failure to write the archive file while it downloads
// is an extraction failure, not a download failure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "platform/errors.h"
#include "platform/safe_tree.h"
#include "tests/unit/prompt_library/fixture.h"
#include "tests/unit/prompt_library/tar_builder.h"

namespace fennrow::testing {
namespace {

TEST(PromptFailureKindTest, ExtractorFailuresCarryTheirKind) {
  struct Case {
    const char* what;
    std::string body;
    Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"climbing name", TarBuilder().file("../x", "X").tgz(), Error::Kind::Refusal,
       "Attempted path traversal in tar file: ../x"},
      {"link out of the target", TarBuilder().symlink("l", "/etc").tgz(), Error::Kind::Refusal,
       "Symlink points outside target directory: l"},
      {"FIFO", TarBuilder().raw({"pipe", '6'}).tgz(), Error::Kind::Refusal,
       "Unsupported member type in tar file: pipe (FIFO)"},
      {"no gzip stream", "<html>Not Found</html>\n", Error::Kind::Corrupt,
       "Cannot read archive: not a gzip-compressed file"},
      {"cut gzip stream", TarBuilder().file("a.txt", incompressible(20000)).tgz().substr(0, 10000),
       Error::Kind::Corrupt, "Cannot read archive: the compressed archive is truncated"},
      // The member's place lies below a file: the system call's failure is
      // told with the member's name, and is no longer a system failure.
      {"member below a file", TarBuilder().file("a", "A").file("a/b", "B").tgz(), Error::Kind::Failure,
       "Cannot unpack a/b: Cannot open directory 'a': Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PromptWorld w;
    const fs::path archive = w.root() / "archive.tgz";
    spit(archive, c.body);
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const SafeDir root = SafeDir::open(w.prompts());
    try {
      PromptArchiveExtractor(fd.get(), root, w.prompts(), {}).extract();
      ADD_FAILURE() << "extracted";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
}

/// Runs the step on `body` in a child whose files may not grow past 1 MiB
/// (a write past it fails with EFBIG); returns the lines it printed.
std::vector<std::string> lines_with_files_limited_to_1_mib(PromptWorld& w, const std::string& body,
                                                           const PromptLibraryOptions& options) {
  const fs::path out = w.root() / "lines";
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      1u << 20, 1u << 20
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int status = w.run(body, false, options);
    spit(out, w.world.console.output);
    ::_exit(status);
  }
  int wstatus = 0;
  EXPECT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) << wstatus;
  std::vector<std::string> lines;
  std::istringstream in(slurp(out));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PromptFailureKindTest, WriteFailuresAreExtractionFailuresNamingWhatWasWritten) {
  const std::string downloading = "📥 Downloading compressed prompt library from public content repo...";
  PromptLibraryOptions read_twice;
  read_twice.max_held_files = 0;  // the member is written by the unpacking pass
  const struct {
    const char* what;
    std::string body;
    PromptLibraryOptions options;
    std::vector<std::string> want;
  } cases[] = {
      {"the archive file, while it downloads",
       TarBuilder().file("lib.jsonl", incompressible(2u << 20)).tgz(),
       {},
       {downloading,
        "❌ Error extracting prompt library: Cannot write prompt-library.tar.gz: Cannot write: File too "
        "large"}},
      {"a member held by the listing",
       TarBuilder().file("big.txt", std::string(2u << 20, 'b')).tgz(),
       {},
       {downloading, "✅ Downloaded 0.0 MB (compressed)", "📦 Extracting prompt library...",
        "❌ Error extracting prompt library: Cannot unpack big.txt: Cannot write: File too large"}},
      {"a member written by the unpacking",
       TarBuilder().file("big.txt", std::string(2u << 20, 'b')).tgz(),
       read_twice,
       {downloading, "✅ Downloaded 0.0 MB (compressed)", "📦 Extracting prompt library...",
        "❌ Error extracting prompt library: Cannot unpack big.txt: Cannot write: File too large"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PromptWorld w;
    EXPECT_EQ(lines_with_files_limited_to_1_mib(w, c.body, c.options), c.want);
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.prompts() / "prompt-library.tar.gz")));
  }
}

}  // namespace
}  // namespace fennrow::testing
