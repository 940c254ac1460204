// The download half of the prompt library step against a fake client: the
// request, the size lines, and what each failure prints.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/command.h"
#include "platform/errors.h"
#include "tests/unit/prompt_library/fixture.h"
#include "tests/unit/prompt_library/tar_builder.h"

namespace fennrow::testing {
namespace {

const std::string kDownloading = "📥 Downloading compressed prompt library from public content repo...";

// Uses symlink_status, so a dangling link under the archive's name also counts as left behind.
bool archive_left(const PromptWorld& w) {
  return fs::exists(fs::symlink_status(w.prompts() / "prompt-library.tar.gz"));
}

TEST(PromptDownloadTest, LibraryPresentMeansNoRequestAndNoArchive) {
  PromptWorld w;
  // An empty file is enough: the step looks at whether the library exists, not at what it holds.
  spit(w.prompts() / "prompt-library.jsonl", "");
  EXPECT_EQ(w.run("never served"), 0);
  EXPECT_EQ(w.lines(), (std::vector<std::string>{"✅ Prompt library already exists at " +
                                                 (w.prompts() / "prompt-library.jsonl").string()}));
  EXPECT_TRUE(w.world.http.requests.empty());
  EXPECT_FALSE(archive_left(w));
}

TEST(PromptDownloadTest, RequestsTheFixedPathWithTheStandardLimits) {
  PromptWorld w;
  w.world.env.vars["FENNROW_CONTENT_URL"] = "https://content.test/";  // a trailing slash is not doubled
  EXPECT_EQ(w.run(TarBuilder().file("prompt-library.jsonl", kLib).tgz()), 0);
  ASSERT_EQ(w.world.http.requests.size(), 1u);
  const HttpRequest& r = w.world.http.requests[0];
  EXPECT_EQ(r.url, "https://content.test/fennrow%20cli/prompt-library.tar.gz");
  EXPECT_EQ(r.connect_timeout, std::chrono::seconds(120));
  EXPECT_EQ(r.idle_timeout, std::chrono::seconds(120));
  EXPECT_TRUE(r.follow_redirects);
  EXPECT_GT(r.max_redirects, 0);
  EXPECT_TRUE(r.sink);
  EXPECT_EQ(slurp(w.prompts() / "prompt-library.jsonl"), kLib);
  EXPECT_FALSE(archive_left(w));
}

// One MB is 1048576 bytes here: 1572864 bytes are exactly 1.5, 52428 are just under 0.05 and print
// as 0.0, and 157286 are just under 0.15 and print as 0.1. The line announcing the size needs a
// Content-Length above zero, and the header's name is matched in either case.
TEST(PromptDownloadTest, SizeLines) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    size_t body_size;
    std::vector<std::string> want;  // the lines after the first
  };
  const Case cases[] = {
      {{{"Content-Length", "1572864"}},
       1572864,
       {"   Downloading 1.5 MB (compressed)...", "✅ Downloaded 1.5 MB (compressed)"}},
      {{{"content-length", "52428"}},
       52428,
       {"   Downloading 0.0 MB (compressed)...", "✅ Downloaded 0.0 MB (compressed)"}},
      {{}, 157286, {"✅ Downloaded 0.1 MB (compressed)"}},
      {{{"Content-Length", "0"}}, 0, {"✅ Downloaded 0.0 MB (compressed)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body_size);
    PromptWorld w;
    HttpResponse r;
    r.status = 200;
    r.headers = c.headers;
    r.body = std::string(c.body_size, 'x');  // not an archive: extraction fails after the size lines
    w.world.http.responses[w.url] = r;
    EXPECT_EQ(w.download(), 1);
    auto lines = w.lines();
    // Three lines surround the expected size lines: the download line before them, then the
    // extraction line and its error.
    ASSERT_EQ(lines.size(), c.want.size() + 3) << w.world.console.output;
    EXPECT_EQ(lines[0], kDownloading);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(lines[1 + i], c.want[i]);
    EXPECT_EQ(lines[c.want.size() + 1], "📦 Extracting prompt library...");
    EXPECT_EQ(lines.back(),
              "❌ Error extracting prompt library: Cannot read archive: not a gzip-compressed file");
    EXPECT_FALSE(archive_left(w));
  }
}

TEST(PromptDownloadTest, Failures) {
  struct Case {
    const char* what;
    long status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> transport_error;
    std::vector<std::string> want;  // the lines after the first; {URL} is the library address
  };
  const std::string url_line = "   URL: https://content.test/fennrow%20cli/prompt-library.tar.gz";
  // Failures of the transfer itself end with the URL line. A Content-Length that is not a whole
  // number is reported as an extraction error without the URL, and no size is announced for it.
  // For the 404 no size is announced either, although its Content-Length is valid. A body of 3
  // bytes where 100 were announced is an error even though the status is 200.
  const Case cases[] = {
      {"not found",
       404,
       {{"Content-Length", "9"}},
       "not found",
       {},
       {"❌ Error downloading prompt library: HTTP status 404", url_line}},
      {"server error", 503, {}, "", {}, {"❌ Error downloading prompt library: HTTP status 503", url_line}},
      {"transport",
       200,
       {},
       "",
       "SSL certificate problem: unable to get local issuer certificate",
       {"❌ Error downloading prompt library: SSL certificate problem: unable to get local issuer certificate",
        url_line}},
      {"body shorter than announced",
       200,
       {{"Content-Length", "100"}},
       "abc",
       {},
       {"   Downloading 0.0 MB (compressed)...",
        "❌ Error downloading prompt library: the body ended after 3 of 100 bytes", url_line}},
      {"length that is no whole number",
       200,
       {{"Content-Length", "12abc"}},
       "abc",
       {},
       {"❌ Error extracting prompt library: Content-Length is not a whole number: '12abc'"}},
      {"negative length",
       200,
       {{"Content-Length", "-5"}},
       "abc",
       {},
       {"❌ Error extracting prompt library: Content-Length is not a whole number: '-5'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PromptWorld w;
    // The fake client keeps transport failures and responses in separate maps; the status of a
    // transport row is never used.
    if (c.transport_error) {
      w.world.http.failures[w.url] = *c.transport_error;
    } else {
      HttpResponse r;
      r.status = c.status;
      r.headers = c.headers;
      r.body = c.body;
      w.world.http.responses[w.url] = r;
    }
    EXPECT_EQ(w.download(), 1);
    std::vector<std::string> want{kDownloading};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(w.lines(), want);
    EXPECT_FALSE(archive_left(w));
  }
}

// The name climbs out of the target, so it is refused and quoted in the error. Its ESC and BEL
// bytes would act on a terminal, here as a window title sequence, so they must come out as the
// visible texts \x1b and \x07.
TEST(PromptDownloadTest, HostileNamesReachTheConsoleEscaped) {
  PromptWorld w;
  EXPECT_EQ(w.run(TarBuilder().file("\x1b]0;owned\x07/../../x", "x").tgz()), 1);
  EXPECT_EQ(
      w.lines().back(),
      "❌ Error extracting prompt library: Attempted path traversal in tar file: \\x1b]0;owned\\x07/../../x");
}

TEST(PromptDownloadTest, RunAfterAFailedExtractionFetchesAgainAndOverwrites) {
  PromptWorld w;
  // A link that points outside shows up when the members are checked before unpacking, so not even
  // the harmless a.txt is written.
  EXPECT_EQ(w.run(TarBuilder().file("a.txt", "first").symlink("l", "../../x").tgz()), 1);
  EXPECT_FALSE(fs::exists(w.prompts() / "a.txt"));  // refused before anything was unpacked
  // The hard link's absent target is noticed only while unpacking, after a.txt was written.
  EXPECT_EQ(w.run(TarBuilder().file("a.txt", "first").file("b", "B").hardlink("c", "missing").tgz()), 1);
  EXPECT_EQ(slurp(w.prompts() / "a.txt"), "first");  // unpacked before the failure: stays
  w.world.console.output.clear();
  // The earlier failures left no prompt-library.jsonl, so this run does not stop at "already
  // exists": it downloads a third time and replaces the a.txt of the second run.
  EXPECT_EQ(w.run(TarBuilder().file("a.txt", "second").file("lib.jsonl", kLib).tgz()), 0);
  EXPECT_EQ(w.world.http.requests.size(), 3u);
  EXPECT_EQ(slurp(w.prompts() / "a.txt"), "second");
  EXPECT_EQ(slurp(w.prompts() / "prompt-library.jsonl"), kLib);
  EXPECT_EQ(w.lines().back(), "✅ Prompt library extracted successfully (0.0 MB)");
}

TEST(PromptDownloadTest, MembersKeepTheirTimesAndHardLinksShareTheirFile) {
  PromptWorld w;
  TarBuilder b;
  // The member is not named like the library, so it is renamed after unpacking; its time and its
  // mode 0640 must survive that.
  b.raw({"old.jsonl", '0', kLib, "", 0640, 1000000000});
  b.dir("d/", 0750).file("d/f", "F").hardlink("d/h", "d/f");
  ASSERT_EQ(w.run(b.tgz()), 0);
  struct stat a, h;
  ASSERT_EQ(::stat((w.prompts() / "d/f").c_str(), &a), 0);
  ASSERT_EQ(::stat((w.prompts() / "d/h").c_str(), &h), 0);
  // Equal inode numbers show that d/h is a real hard link and not a second copy of "F".
  EXPECT_EQ(a.st_ino, h.st_ino);
  struct stat lib;
  ASSERT_EQ(::stat((w.prompts() / "prompt-library.jsonl").c_str(), &lib), 0);
  EXPECT_EQ(lib.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(mode_of(w.prompts() / "d"), 0750u);
  EXPECT_EQ(mode_of(w.prompts() / "prompt-library.jsonl"), 0640u);
}

// Linux accepts at most 4096 bytes for a path in one system call, and 1400 times "dd/" is 4200.
// Such a member can therefore not be created or renamed by its full path in a single call.
TEST(PromptDownloadTest, PathsLongerThanPathMax) {
  PromptWorld w;
  std::string deep;
  for (int i = 0; i < 1400; ++i) deep += "dd/";  // 4200 bytes
  TarBuilder b;
  // The pax "path" record replaces the header's name "short", whose field has no room for a path
  // of this length.
  b.pax({{"path", deep + "lib.jsonl"}}, {"short", '0', kLib});
  b.pax({{"path", deep + "l"}}, {"short", '2', "", "lib.jsonl"});
  ASSERT_EQ(w.run(b.tgz()), 0) << w.world.console.output;
  EXPECT_EQ(slurp(w.prompts() / "prompt-library.jsonl"), kLib);
  EXPECT_EQ(w.lines()[3].substr(0, 14), "   Renamed dd/");
}

// Linux follows at most 40 links when it resolves a path. The target of c1 leads through c2 to
// c41, which is 40 links, and is accepted; the target of c0 leads through c1 to c41, which is 41,
// and is refused.
TEST(PromptDownloadTest, LinkChainLongerThanTheKernelFollowsIsRefused) {
  PromptWorld w;
  TarBuilder b;
  b.file("real.txt", "R").symlink("c41", "real.txt");
  // Runs downwards so that each link's target is already in the archive before it; c0 comes last.
  for (int i = 40; i >= 1; --i) b.symlink("c" + std::to_string(i), "c" + std::to_string(i + 1));
  b.symlink("c0", "c1");
  EXPECT_EQ(w.run(b.tgz()), 1);
  EXPECT_EQ(w.lines().back(),
            "❌ Error extracting prompt library: Symlink points outside target directory: c0");
  // c1 stands because the refusal comes while unpacking, after the members before c0 were written.
  EXPECT_TRUE(fs::is_symlink(w.prompts() / "c1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.prompts() / "c0")));
}

}  // namespace
}  // namespace fennrow::testing
