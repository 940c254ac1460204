// The prompt library step with the real libcurl client against the local
// HTTPS server: the request it sends, a served archive, and each kind of
// download failure with its two lines, status 1 and no archive file left.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/command.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "prompt_library/prompt_library.h"
#include "tests/support/fakes.h"
#include "tests/support/https_server.h"

namespace fennrow::testing {
namespace {

using std::chrono::milliseconds;

// Runs the prompt library step with the real HTTP client against a local HTTPS server, then checks
// the console lines, the exit status and the files left behind. The server and a small tar archive
// are made once for the suite, while the work directory, the fake world and the options are new
// for each test. A test sets routes, adjusts options or environment, and calls run(), which builds
// the client and context from them. The failure tests mostly hand the console output to
// expect_download_failure(), which also checks that no archive remains.
constexpr const char* kPath = "/fennrow%20cli/prompt-library.tar.gz";
constexpr const char* kDownloading = "📥 Downloading compressed prompt library from public content repo...";
constexpr const char* kDownloadError = "❌ Error downloading prompt library: ";

class PromptDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new HttpsServer();
    archive_dir_ = new TempDir("fennrow-archive");
    // A small library archive made by the host's tar, as a vendor would.
    fs::create_directories(archive_dir_->path() / "src" / "data");
    spit(archive_dir_->path() / "src" / "data" / "prompts.jsonl", std::string(3000, 'p') + "\n");
    // With -C the archive member is named data/prompts.jsonl, without the temporary path, and the
    // unpacking test expects that name. The assertion stops the suite if tar fails.
    ASSERT_TRUE(RealProcessRunner()
                    .run({.argv = {"tar", "-czf", (archive_dir_->path() / "lib.tar.gz").string(), "-C",
                                   (archive_dir_->path() / "src").string(), "data"}})
                    .ok());
  }
  static void TearDownTestSuite() {
    delete shared_;
    delete archive_dir_;
  }
  void SetUp() override {
    // The server is shared by the suite, so routes and logged requests of the test before must go
    // first, or the exact request counts would be wrong.
    server.reset();
    world.env.vars["SSL_CERT_FILE"] = HttpsServer::ca_file();
    world.env.vars["FENNROW_CONTENT_URL"] = server.url();
    fs::create_directories(work.path() / "prompts");
    options.connect_timeout = milliseconds(3000);
    options.idle_timeout = milliseconds(3000);
  }

  static std::string archive() { return slurp(archive_dir_->path() / "lib.tar.gz"); }

  // The client is made here and not in SetUp, so a test can still change world.env before the
  // call. It has to live until run_command() returns, because the context refers to it. A download
  // error comes back as status 1, not as an exception.
  int run() {
    auto client = make_real_http_client(world.env);
    Context ctx{world.runner, world.console,  *client,    world.env,
                world.clock,  world.sysfiles, world.host, world.net};
    return run_command(world.console, [&] {
      download_prompt_library(ctx, prompts(), prompt_library_url(world.env.vars["FENNROW_CONTENT_URL"]),
                              options);
    });
  }

  fs::path prompts() const { return work.path() / "prompts"; }

  /// Checks the two lines of a download failure after the first line, and
  /// that no archive file is left. Returns the description.
  std::string expect_download_failure(const std::string& url) {
    auto lines = world.console.lines();
    EXPECT_EQ(lines.size(), 3u) << world.console.output;
    // The early return keeps the indexing below within bounds when the count is wrong.
    if (lines.size() != 3) return "";
    EXPECT_EQ(lines[0], kDownloading);
    // rfind() with position 0 can match only at the start, so it tests for a prefix. The next
    // check demands that some description follows.
    EXPECT_EQ(lines[1].rfind(kDownloadError, 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), std::string(kDownloadError).size());
    EXPECT_EQ(lines[2], "   URL: " + url);
    // symlink_status() does not follow links, so even a dangling link under the archive's name
    // counts as a file left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(prompts() / "prompt-library.tar.gz")));
    return lines[1].substr(std::string(kDownloadError).size());
  }

  static inline HttpsServer* shared_ = nullptr;
  static inline TempDir* archive_dir_ = nullptr;
  // The reference is bound when the test object is built. That is after SetUpTestSuite() has
  // created the server, so the pointer is not null by then.
  HttpsServer& server = *shared_;
  FakeWorld world;
  TempDir work{"fennrow-work"};
  PromptLibraryOptions options;
};

TEST_F(PromptDownloadTest, FetchesTheFixedPathThroughARedirectAndUnpacks) {
  // The hop's own Content-Length (0.2 MB) must not reach the size line.
  server.route(
      "/fennrow%20cli/prompt-library.tar.gz",
      {.status = 302, .headers = {{"Location", "/mirror/lib.tgz"}}, .body = std::string(200000, 'r')});
  const std::string body = archive();
  server.route("/mirror/lib.tgz", {.body = body});
  EXPECT_EQ(run(), 0) << world.console.output;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The target must arrive with %20 as written, neither decoded to a space nor escaped again to
  // %2520.
  EXPECT_EQ(requests[0].target, kPath);
  // The archive is far below 0.05 MB, so its sizes round to 0.0. A length taken from the hop's
  // 200000 bytes would print 0.2 instead.
  EXPECT_EQ(world.console.lines(),
            (std::vector<std::string>{kDownloading, "   Downloading 0.0 MB (compressed)...",
                                      "✅ Downloaded 0.0 MB (compressed)", "📦 Extracting prompt library...",
                                      "   Renamed data/prompts.jsonl to prompt-library.jsonl",
                                      "✅ Prompt library extracted successfully (0.0 MB)"}));
  EXPECT_EQ(slurp(prompts() / "prompt-library.jsonl"), std::string(3000, 'p') + "\n");
  // Only the file is moved out and renamed; the unpacked data directory stays.
  EXPECT_TRUE(fs::is_directory(prompts() / "data"));
  EXPECT_FALSE(fs::exists(prompts() / "prompt-library.tar.gz"));
}

TEST_F(PromptDownloadTest, NotFound) {
  // The client returns a 404 as an ordinary answer, so the step itself must turn the status into
  // an error and not unpack the HTML.
  server.route(kPath, {.status = 404, .body = "<html>gone</html>"});
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(expect_download_failure(server.url(kPath)), "HTTP status 404");
}

TEST_F(PromptDownloadTest, RedirectLoop) {
  // The path redirects to itself. With 3 redirects allowed, the server sees the first request and
  // 3 more, 4 in all.
  server.route(kPath, {.status = 302, .headers = {{"Location", kPath}}});
  options.max_redirects = 3;
  EXPECT_EQ(run(), 1);
  EXPECT_NE(expect_download_failure(server.url(kPath)).find("redirect"), std::string::npos);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(PromptDownloadTest, BodyShorterThanItsContentLength) {
  // Only 100 bytes at most are sent while 200000 are announced, and the announced figure gives the
  // 0.2 MB in the size line.
  server.route(kPath, {.body = archive().substr(0, 100), .content_length = 200000});
  EXPECT_EQ(run(), 1);
  // The size line comes from the headers, before the body breaks off.
  auto lines = world.console.lines();
  // The size line makes four lines here, so expect_download_failure(), which wants exactly three,
  // cannot be used.
  ASSERT_EQ(lines.size(), 4u) << world.console.output;
  EXPECT_EQ(lines[1], "   Downloading 0.2 MB (compressed)...");
  EXPECT_EQ(lines[2].rfind(kDownloadError, 0), 0u);
  EXPECT_EQ(lines[3], "   URL: " + server.url(kPath));
  EXPECT_FALSE(fs::exists(prompts() / "prompt-library.tar.gz"));
}

TEST_F(PromptDownloadTest, ServerThatStallsMeetsTheWaitLimit) {
  server.route(kPath, {.body = archive(), .stall_before = 8});
  options.idle_timeout = milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), 1);
  // The bound of 5 s lies below the server's stall of 8 s, so the request must have ended by its
  // limit of 500 ms and not by the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(expect_download_failure(server.url(kPath)).find("time limit"), std::string::npos);
}

TEST_F(PromptDownloadTest, UntrustedCertificate) {
  HttpsServer untrusted({.certificate = ServerCertificate::Untrusted});
  untrusted.route(kPath, {.body = archive()});
  // run() reads the address and builds its client afterwards, so the change takes effect. The CA
  // from SetUp stays in place and does not cover this certificate.
  world.env.vars["FENNROW_CONTENT_URL"] = untrusted.url();
  EXPECT_EQ(run(), 1);
  expect_download_failure(untrusted.url(kPath));
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(PromptDownloadTest, LibraryAlreadyThereSendsNoRequest) {
  // The content is no real library, yet the file's presence alone ends the step with status 0 and
  // a single line.
  spit(prompts() / "prompt-library.jsonl", "old");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(world.console.lines(), (std::vector<std::string>{"✅ Prompt library already exists at " +
                                                             (prompts() / "prompt-library.jsonl").string()}));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace fennrow::testing
