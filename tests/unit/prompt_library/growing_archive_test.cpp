// The archive read while the download still writes it: the reader waits at
// the file's current end instead of taking it for the end of the archive,
// the free space is counted against the complete archive, and a download
// that breaks while the listing runs ahead reports the download's failure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/archive_reader.h"
#include "platform/command.h"
#include "platform/errors.h"
#include "platform/safe_tree.h"
#include "prompt_library/prompt_library.h"
#include "tests/unit/prompt_library/fixture.h"
#include "tests/unit/prompt_library/tar_builder.h"

namespace fennrow::testing {
namespace {

/// Every member's name and data, then "end", or "error: " and its text.
std::string read_all(int fd, ArchiveGrowth growth = {}) {
  std::string out;
  try {
    ArchiveReader reader(fd, std::move(growth));
    ArchiveMember m;
    while (reader.next(m)) {
      out += m.name + "=";
      reader.read_data([&](int64_t, const char* data, size_t n) { out.append(data, n); });
      out += ";";
    }
    reader.finish();
    out += "end";
  } catch (const Error& e) {
    out += std::string("error: ") + e.what();
  }
  return out;
}

TEST(GrowingArchiveTest, ReaderWaitsForTheRestInsteadOfEndingAtTheFilesCurrentEnd) {
  const std::string tar = TarBuilder().file("a.txt", "A").file("lib.jsonl", incompressible(300000)).tar();
  const std::string whole = gzip(tar);
  const struct {
    const char* what;
    std::string body;
  } bodies[] = {
      {"one gzip member", whole},
      {"gzip members one after another", gzip(tar.substr(0, 700)) + gzip(tar.substr(700))},
      {"zero padding after the stream", whole + std::string(5000, '\0')},
      {"data after the zero padding", whole + std::string(5000, '\0') + "trailing"},
      {"truncated stream", whole.substr(0, whole.size() / 2)},
  };
  for (const auto& b : bodies) {
    // What a reader of the complete file finds.
    TempDir dir;
    const fs::path complete = dir.path() / "complete";
    spit(complete, b.body);
    UniqueFd whole_fd(::open(complete.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(whole_fd.get(), 0);
    const std::string want = read_all(whole_fd.get());

    for (size_t piece : {size_t{13}, size_t{4096}, size_t{100000}}) {
      SCOPED_TRACE(std::string(b.what) + ", pieces of " + std::to_string(piece));
      // The file starts empty; each wait of the reader writes the next
      // piece, as the download would, however much the reader asked for.
      const fs::path growing = dir.path() / ("growing" + std::to_string(piece));
      UniqueFd fd(::open(growing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_GE(fd.get(), 0);
      size_t written = 0;
      int waits = 0;
      const std::string got = read_all(fd.get(), [&](int64_t offset, size_t) {
        EXPECT_EQ(static_cast<size_t>(offset), written) << "waited before the file's end";
        ++waits;
        if (written == b.body.size()) return false;
        const size_t n = std::min(piece, b.body.size() - written);
        write_at(fd.get(), static_cast<int64_t>(written), b.body.data() + written, n);
        written += n;
        return true;
      });
      EXPECT_EQ(got, want);
      if (got.substr(got.size() - 3) == "end") {
        EXPECT_EQ(written, b.body.size());
      }
      EXPECT_GT(waits, 1);
    }
  }
}

TEST(GrowingArchiveTest, DownloadThatEndsWhileTheReaderWaitsEndsTheReadingWithItsError) {
  TempDir dir;
  const std::string body = TarBuilder().file("a.txt", "A").tgz();
  const fs::path path = dir.path() / "archive";
  spit(path, body.substr(0, body.size() / 2));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  EXPECT_EQ(read_all(fd.get(), [](int64_t, size_t) -> bool { throw Error("the download ended"); }),
            "error: the download ended");
}

/// The archive file complete on disk, reported as still growing: nothing
/// more is written, yet the complete archive takes `more` bytes beyond what
/// it takes when the listing starts.
class GrowsBy : public GrowingArchive {
 public:
  GrowsBy(uint64_t size, uint64_t more) : size_(size), more_(more) {}
  bool wait(int64_t offset, size_t) override { return static_cast<uint64_t>(offset) < size_; }
  uint64_t known_size() const override { return size_; }
  uint64_t complete_size() override { return size_ + more_; }

 private:
  uint64_t size_;
  uint64_t more_;
};

TEST(GrowingArchiveTest, FreeSpaceIsCountedAgainstTheCompleteArchive) {
  // Each member fits in what is free when the listing starts; "big" does
  // not fit in what the complete archive leaves, so it is refused by name,
  // and the member after it is not named.
  const uint64_t mib = 1u << 20;
  const std::string body =
      TarBuilder().file("a.txt", "A").file("big", std::string(32 * mib, 'b')).file("c.txt", "C").tgz();
  PromptWorld w;
  spit(w.prompts() / "archive", body);
  UniqueFd fd(::open((w.prompts() / "archive").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  const SafeDir root = SafeDir::open(w.prompts());
  const uint64_t free_now = root.space().available;
  const uint64_t kept_free = 64 * mib;
  ASSERT_GT(free_now, kept_free + 64 * mib);
  // The complete archive leaves room for "a.txt" and 16 MiB, not for "big".
  GrowsBy growing(body.size(), free_now - kept_free - 16 * mib);
  PromptLibraryOptions options;
  options.max_held_files = 0;  // nothing written: the listing only counts
  try {
    PromptArchiveExtractor(fd.get(), root, w.prompts(), options).list(&growing);
    ADD_FAILURE() << "not refused";
  } catch (const Error& e) {
    const std::string want =
        "Not enough free space to unpack the archive: its members up to big take 32.0 MB, and ";
    EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << e.what();
  }
  // Nothing is refused while the archive is taken to grow no further.
  GrowsBy complete(body.size(), 0);
  EXPECT_NO_THROW(PromptArchiveExtractor(fd.get(), root, w.prompts(), options).list(&complete));
}

/// Serves the first `served` bytes of `body` in pieces of 1000, then the
/// connection breaks.
class BreakingHttp : public HttpClient {
 public:
  BreakingHttp(std::string body, size_t served) : body_(std::move(body)), served_(served) {}
  HttpResponse get(const HttpRequest& request) override {
    request.on_headers(200, {});
    for (size_t off = 0; off < served_; off += 1000)
      if (!request.sink(body_.data() + off, std::min<size_t>(1000, served_ - off))) throw Error("aborted");
    throw Error("Recv failure: Connection reset by peer");
  }

 private:
  std::string body_;
  size_t served_;
};

TEST(GrowingArchiveTest, BrokenDownloadIsReportedWhateverTheListingFoundSoFar) {
  const std::string refused = TarBuilder().file("../x", "X").file("lib.jsonl", incompressible(50000)).tgz();
  const std::string fine = TarBuilder().file("a.txt", "A").file("lib.jsonl", incompressible(50000)).tgz();
  const struct {
    const char* what;
    std::string body;
    size_t served;
  } cases[] = {
      {"refused member, then the break", refused, refused.size() / 2},
      {"whole refused archive, then the break", refused, refused.size()},
      {"the listing waits for more at the break", fine, fine.size() / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PromptWorld w;
    BreakingHttp http(c.body, c.served);
    Context ctx{w.world.runner, w.world.console,  http,         w.world.env,
                w.world.clock,  w.world.sysfiles, w.world.host, w.world.net};
    EXPECT_EQ(w.download(ctx), 1);
    EXPECT_EQ(w.lines(), (std::vector<std::string>{
                             "📥 Downloading compressed prompt library from public content repo...",
                             "❌ Error downloading prompt library: Recv failure: Connection reset by peer",
                             "   URL: https://content.test/fennrow%20cli/prompt-library.tar.gz"}));
    EXPECT_TRUE(w.tree().empty()) << ::testing::PrintToString(w.tree());  // no archive, no scratch
  }
}

}  // namespace
}  // namespace fennrow::testing
