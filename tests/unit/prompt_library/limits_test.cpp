// Limits of the prompt library step: the lowest download rate, the free
// space the members need, sparse members, and a run killed while it unpacks.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/command.h"
#include "platform/errors.h"
#include "tests/unit/prompt_library/fixture.h"
#include "tests/unit/prompt_library/tar_builder.h"

namespace fennrow::testing {
namespace {

using namespace std::chrono_literals;

/// Serves `body` in pieces of `piece` bytes, `gap` apart on the step's clock.
class TrickleHttp : public HttpClient {
 public:
  // The clock is held by reference and moved by get() itself, without any real sleep, so it must
  // outlive this object.
  TrickleHttp(std::string body, size_t piece, std::chrono::milliseconds gap, FakeClock& clock)
      : body_(std::move(body)), piece_(piece), gap_(gap), clock_(clock) {}

  HttpResponse get(const HttpRequest& request) override {
    request.on_headers(200, {});
    // The gap passes before each piece is handed over, so even the first one arrives `gap` after
    // the request starts. The last piece is cut to what is left of the body.
    for (size_t off = 0; off < body_.size(); off += piece_) {
      clock_.steady += gap_;
      // A false from the sink ends the transfer at once. The slow cases expect the rate message
      // and not "aborted", so the step must keep its own reason over the exception thrown here.
      if (!request.sink(body_.data() + off, std::min(piece_, body_.size() - off))) throw Error("aborted");
    }
    return {.status = 200, .headers = {}, .body = {}};
  }

 private:
  std::string body_;
  size_t piece_;
  std::chrono::milliseconds gap_;
  FakeClock& clock_;
};

TEST(PromptLimitsTest, DownloadBelowTheLowestRateEnds) {
  struct Case {
    const char* what;
    size_t piece;
    std::chrono::milliseconds gap;
    std::vector<std::string> tail;  // the lines after the first
  };
  const std::string url_line = "   URL: https://content.test/fennrow%20cli/prompt-library.tar.gz";
  // The lowest rate asks for 60 * 1024 = 61440 bytes in 60 s. 100 bytes every 4 s give 15 pieces,
  // 1500 bytes, by then. A single byte after 61 s is judged when it arrives, hence "1 bytes in 61
  // s". 8 KiB every 4 s make 2 KiB/s and pass.
  const Case cases[] = {
      {"100 bytes every 4 s",
       100,
       4s,
       {"❌ Error downloading prompt library: the transfer ran below the lowest rate of 1 KiB/s for 60 s "
        "(1500 bytes in 60 s)",
        url_line}},
      {"one byte every 61 s",
       1,
       61s,
       {"❌ Error downloading prompt library: the transfer ran below the lowest rate of 1 KiB/s for 60 s "
        "(1 bytes in 61 s)",
        url_line}},
      {"8 KiB every 4 s", 8192, 4s, {"✅ Downloaded 0.1 MB (compressed)", "📦 Extracting prompt library..."}},
  };
  // Pseudo-random letters out of 26 carry about 4.7 bits each, so gzip still leaves roughly 120
  // KB. A repetitive library would shrink so far that the slow transfer could finish before 60 s
  // have passed on the clock.
  std::string lib(200000, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : lib) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  const std::string body = TarBuilder().file("prompt-library.jsonl", lib).tgz();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PromptWorld w;
    TrickleHttp http(body, c.piece, c.gap, w.world.clock);
    Context ctx{w.world.runner, w.world.console,  http,         w.world.env,
                w.world.clock,  w.world.sysfiles, w.world.host, w.world.net};
    const int status = w.download(ctx);
    const auto lines = w.lines();
    ASSERT_GE(lines.size(), c.tail.size() + 1) << w.world.console.output;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.tail.size()), c.tail);
    // Only the failing cases have the URL as their second tail line, so that line decides which
    // exit status is expected.
    EXPECT_EQ(status, c.tail.size() == 2 && c.tail[1] == url_line ? 1 : 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.prompts() / "prompt-library.tar.gz")));
  }
}

/// A pax sparse member (format 1.0) of `real_size` bytes whose only data
/// is its last byte, "Z".
TarBuilder& sparse(TarBuilder& b, const std::string& name, uint64_t real_size) {
  // The map holds the number of data pieces, then the offset and length of each: for 4 MiB it
  // reads 1, 4194303, 1. `real_size` must be at least 1, or the subtraction wraps around.
  std::string map = "1\n" + std::to_string(real_size - 1) + "\n1\n";
  // Padding the map to a whole block puts the data at byte 512, so the stored member takes 513
  // bytes whatever real size it claims.
  map.resize(512, '\0');
  return b.pax({{"GNU.sparse.major", "1"},
                {"GNU.sparse.minor", "0"},
                {"GNU.sparse.name", name},
                {"GNU.sparse.realsize", std::to_string(real_size)}},
               {"GNUSparseFile.0/" + name, '0', map + "Z"});
}

TEST(PromptLimitsTest, SparseMemberIsUnpackedAsPlainData) {
  PromptWorld w;
  TarBuilder b;
  sparse(b, "data.bin", 4u << 20).file("prompt-library.jsonl", kLib);
  ASSERT_EQ(w.run(b.tgz()), 0) << w.world.console.output;
  struct stat st;
  ASSERT_EQ(::stat((w.prompts() / "data.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 << 20);
  // st_blocks counts units of 512 bytes, not the file system's own block size, hence the factor.
  EXPECT_GE(st.st_blocks * 512, st.st_size);  // every block written, no holes
  const std::string data = slurp(w.prompts() / "data.bin");
  EXPECT_EQ(data.find_first_not_of('\0'), data.size() - 1);
  EXPECT_EQ(data.back(), 'Z');
}

TEST(PromptLimitsTest, ArchiveLargerThanTheFreeSpaceIsRefusedBeforeUnpacking) {
  struct Case {
    const char* what;
    std::function<void(TarBuilder&)> member;
    std::string need;  // megabytes
  };
  const uint64_t pib = 1ull << 50;
  // 2^50 bytes divided by 2^20 give 2^30 = 1073741824 MB; the one byte of first.txt vanishes in
  // the rounding. The second case records size 0 in the header itself, so only the pax record can
  // yield the large figure.
  const Case cases[] = {
      {"sparse member", [&](TarBuilder& b) { sparse(b, "huge.bin", pib); }, "1073741824.0"},
      {"size from a pax header",
       [&](TarBuilder& b) {
         b.pax({{"size", std::to_string(pib)}}, {"huge.bin", '0', "", "", 0644, kStamp, "", 0});
       },
       "1073741824.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PromptWorld w;
    TarBuilder b;
    b.file("first.txt", "1");
    c.member(b);
    b.file("prompt-library.jsonl", kLib);
    EXPECT_EQ(w.run(b.tgz()), 1);
    const std::string want = kExtractError +
                             "Not enough free space to unpack the archive: its members up to huge.bin take " +
                             c.need + " MB, and ";
    // Only the start is compared, because the amount of free space that follows differs between
    // machines.
    EXPECT_EQ(w.lines().back().substr(0, want.size()), want);
    EXPECT_NE(w.lines().back().find(" MB are free where they are unpacked, of which 64.0 MB are kept free"),
              std::string::npos)
        << w.lines().back();
    // first.txt comes before the huge member and would fit, yet it must not be on disk either.
    EXPECT_TRUE(w.tree().empty()) << ::testing::PrintToString(w.tree());
  }
}

TEST(PromptLimitsTest, RunKilledWhileUnpackingLeavesNoLibraryBehind) {
  PromptLibraryOptions read_twice;
  read_twice.max_held_files = 0;
  for (const auto& options : {PromptLibraryOptions{}, read_twice}) {
    SCOPED_TRACE(options.max_held_files);
    PromptWorld w;
    const std::string lib(4u << 20, 'p');  // compresses to a few kilobytes
    const std::string body = TarBuilder().file("a.txt", "A").file("prompt-library.jsonl", lib).tgz();
    // The archive has to stay well below the 1 MiB file limit set in the child; otherwise saving
    // the download could kill the run before the library is written.
    ASSERT_LT(body.size(), 64u << 10);

    // A limit on the size of files written kills the run (SIGXFSZ) part way
    // through writing the library.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has its own copy of memory but shares the directory, so the parent sees what the
    // killed run left there. Should the run survive, _exit ends the child without running
    // destructors or further tests, and the WIFSIGNALED check fails.
    if (child == 0) {
      struct rlimit limit {
        1u << 20, 1u << 20
      };
      ::setrlimit(RLIMIT_FSIZE, &limit);
      w.run(body, false, options);
      ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
    EXPECT_EQ(WTERMSIG(wstatus), SIGXFSZ);
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.prompts() / "prompt-library.jsonl")));

    // The next run fetches the library again and leaves nothing of the first.
    EXPECT_EQ(w.run(body, false, options), 0) << w.world.console.output;
    EXPECT_EQ(w.lines().back(), "✅ Prompt library extracted successfully (4.0 MB)");
    EXPECT_EQ(w.tree(),
              (std::vector<std::string>{"f a.txt 0644 @T A", "f prompt-library.jsonl 0644 @T " + lib}));
  }
}

}  // namespace
}  // namespace fennrow::testing
