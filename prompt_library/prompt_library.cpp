// The prompt library: fetched once as a gzip-compressed tar archive from the
// content server, streamed to a file in the prompts directory, then listed,
// checked and unpacked (prompt_library/prompt_library_extract.cpp).
//
// Every failure after the first line is an Error; which of the two failure
// texts it gets depends on its kind: a Transfer failure (the HTTP exchange:
// the client's own failures, an error status, a body cut short or too slow)
// is a download failure, anything else (writing the archive file, an answer
// that cannot be taken in, the listing and the unpacking) an extraction
// failure. The step has one place that reports a failure.
//
// The listing pass, which inflates the whole archive, runs on a second
// thread while the body arrives, reading the archive file up to where the
// download has got to (ListingAhead). Its outcome is held until the body is
// complete, so the lines, and the failure that ends the step, are those of a
// listing that follows the download: a download failure comes first, and a
// refusal follows the "Extracting" line. The unpacking pass starts only after
// both.

#include "prompt_library/prompt_library.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/errors.h"
#include "platform/safe_tree.h"
#include "prompt_library/prompt_library_paths.h"

namespace fennrow {

namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAlreadyExists = "✅ Prompt library already exists at ";
constexpr const char* kDownloading = "📥 Downloading compressed prompt library from public content repo...";
constexpr const char* kSizeLinePrefix = "   Downloading ";
constexpr const char* kSizeLineSuffix = " MB (compressed)...";
constexpr const char* kDownloadedPrefix = "✅ Downloaded ";
constexpr const char* kDownloadedSuffix = " MB (compressed)";
constexpr const char* kExtracting = "📦 Extracting prompt library...";
constexpr const char* kRenamedPrefix = "   Renamed ";
constexpr const char* kRenamedSuffix = " to prompt-library.jsonl";
constexpr const char* kExtractedPrefix = "✅ Prompt library extracted successfully (";
constexpr const char* kExtractedSuffix = " MB)";
constexpr const char* kNotFound =
    "⚠️  Warning: Expected file 'prompt-library.jsonl' not found after extraction";
constexpr const char* kFilesExtracted = "   Files extracted: ";
constexpr const char* kDownloadError = "❌ Error downloading prompt library: ";
constexpr const char* kUrlLine = "   URL: ";
constexpr const char* kExtractError = "❌ Error extracting prompt library: ";

/// The body goes to the archive file in pieces of at most this size.
constexpr size_t kWritePiece = 8192;
constexpr size_t kListedNames = 5;

bool error_status(long status) { return status >= 400 && status <= 599; }

/// "1 KiB/s" for whole kibibytes, else "N B/s".
std::string rate_text(uint64_t bytes_per_second) {
  if (bytes_per_second >= 1024 && bytes_per_second % 1024 == 0)
    return std::to_string(bytes_per_second / 1024) + " KiB/s";
  return std::to_string(bytes_per_second) + " B/s";
}

/// "60 s" for whole seconds, else "1500 ms".
std::string short_duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

/// The lowest-rate rule: the body is measured in consecutive windows from
/// the moment the headers are in; a window that ends with fewer bytes than
/// the floor allows ends the download. The per-wait limit of the HTTP client
/// still covers a server that sends nothing at all.
class RateFloor {
 public:
  RateFloor(const PromptLibraryOptions& o, Clock& clock) : options_(o), clock_(clock) {}

  void start() {
    window_start_ = clock_.monotonic();
    window_bytes_ = 0;
    started_ = true;
  }

  /// Counts `n` bytes that just arrived. Throws Error when the window that
  /// ends now fell below the floor.
  void count(size_t n) {
    if (!started_) start();
    window_bytes_ += n;
    const auto now = clock_.monotonic();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_);
    if (elapsed < options_.rate_window) return;
    const auto floor = options_.min_rate_bytes_per_second * static_cast<uint64_t>(elapsed.count()) / 1000;
    if (window_bytes_ < floor)
      throw Error(Error::Kind::Transfer, "the transfer ran below the lowest rate of " +
                                             rate_text(options_.min_rate_bytes_per_second) + " for " +
                                             short_duration_text(options_.rate_window) + " (" +
                                             std::to_string(window_bytes_) + " bytes in " +
                                             short_duration_text(elapsed) + ")");
    start();
  }

 private:
  const PromptLibraryOptions& options_;
  Clock& clock_;
  std::chrono::steady_clock::time_point window_start_{};
  uint64_t window_bytes_ = 0;
  bool started_ = false;
};

/// The listing pass on its own thread, over the archive file as the
/// download writes it.
class ListingAhead final : public GrowingArchive {
 public:
  explicit ListingAhead(PromptArchiveExtractor& extractor) : extractor_(extractor) {}
  ~ListingAhead() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ListingAhead(const ListingAhead&) = delete;
  ListingAhead& operator=(const ListingAhead&) = delete;

  /// The archive file now holds `size` bytes. Starts the listing at the
  /// first bytes.
  void grown(uint64_t size) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_ = size;
      wake = size_ >= wanted_;
    }
    if (wake) changed_.notify_one();
    if (!started_) start();
  }

  /// The body is complete: waits for the listing to end.
  void body_complete() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      complete_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  /// After body_complete(): the listing's outcome, or the listing itself
  /// when it did not run ahead (an empty body, or no thread to be had).
  void result() {
    if (!ran_) return extractor_.list();
    if (failure_) std::rethrow_exception(failure_);
  }

  bool wait(int64_t offset, size_t want) override {
    const uint64_t end = static_cast<uint64_t>(offset) + want;
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = end;
    changed_.wait(lock, [&] { return size_ >= end || complete_ || abandoned_; });
    if (abandoned_) throw Error("the download ended");
    return size_ > static_cast<uint64_t>(offset);
  }

  /// The server announced the body's length.
  void announced(uint64_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    announced_ = size;
  }

  uint64_t known_size() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(size_, announced_);
  }

  uint64_t complete_size() override {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = UINT64_MAX;
    changed_.wait(lock, [&] { return complete_ || abandoned_; });
    if (abandoned_) throw Error("the download ended");
    return size_;
  }

 private:
  void start() {
    started_ = true;
    // One malloc arena: the listing's buffers come from the main heap rather
    // than a second arena that would keep pages of its own.
    mallopt(M_ARENA_MAX, 1);
    try {
      thread_ = std::thread([this] {
        try {
          extractor_.list(this);
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
      ran_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the listing follows the download instead.
    }
  }

  PromptArchiveExtractor& extractor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t size_ = 0;
  uint64_t announced_ = 0;
  uint64_t wanted_ = 0;  // the size the listing waits for: growth short of it need not wake it
  bool complete_ = false;
  bool abandoned_ = false;
  bool started_ = false;
  bool ran_ = false;  // the listing runs (ran) on `thread_`
  std::exception_ptr failure_;
  std::thread thread_;
};

class LibraryStep {
 public:
  LibraryStep(Context& ctx, const fs::path& target, std::string url, const PromptLibraryOptions& options)
      : ctx_(ctx), target_(target), url_(std::move(url)), options_(options), rate_(options, ctx.clock) {}

  /// Everything after the first line. Throws Error.
  void run() {
    root_.emplace(SafeDir::open(target_));
    root_->remove(kPromptArchiveFile);
    archive_ = root_->create_file(kPromptArchiveFile, 0644);
    PromptArchiveExtractor extractor(archive_.get(), *root_, target_, options_);
    {
      ListingAhead listing(extractor);
      listing_ = &listing;
      fetch();
      listing.body_complete();
      listing_ = nullptr;
      ctx_.console.line(kDownloadedPrefix + megabytes(static_cast<uint64_t>(file_size(archive_.get()))) +
                        kDownloadedSuffix);
      ctx_.console.line(kExtracting);
      listing.result();
    }
    unpack(extractor);
    remove_archive();
    report_result();
  }

  /// Removes the archive file.
  void abandon() { remove_archive(); }

  /// Removes the archive file and returns the request that ends the
  /// command with the failure's lines.
  ExitRequest report(const Error& e) {
    remove_archive();
    if (e.kind() == Error::Kind::Transfer)
      return exit_with(1, {kDownloadError + printable_name(e.what()), kUrlLine + url_});
    return exit_with(1, {kExtractError + printable_name(e.what())});
  }

 private:
  void fetch() {
    HttpRequest request{
        .url = url_,
        .connect_timeout = options_.connect_timeout,
        .idle_timeout = options_.idle_timeout,
        .follow_redirects = true,
        .max_redirects = options_.max_redirects,
        .sink = [this](const char* data, size_t size) { return take_body(data, size); },
        .on_headers = [this](long status, const Headers& headers) { take_headers(status, headers); },
    };
    const HttpResponse response = get(request);
    if (!headers_seen_) take_headers(response.status, response.headers);
    if (content_length_ > 0 && !encoded_ && written_ != content_length_)
      throw Error(Error::Kind::Transfer, "the body ended after " + std::to_string(written_) + " of " +
                                             std::to_string(content_length_) + " bytes");
  }

  /// The exchange. The client's own failures come without a kind and are
  /// transfer failures; what take_headers() and take_body() throw comes
  /// through the client unchanged, its kind stated where it is thrown.
  HttpResponse get(const HttpRequest& request) {
    try {
      return ctx_.http.get(request);
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::Failure) throw;
      throw Error(Error::Kind::Transfer, e.what(), e.sys_errno());
    }
  }

  void take_headers(long status, const Headers& headers) {
    headers_seen_ = true;
    if (error_status(status)) throw Error(Error::Kind::Transfer, "HTTP status " + std::to_string(status));
    const HttpResponse answer{.status = status, .headers = headers, .body = {}};
    encoded_ = answer.header("Content-Encoding") != nullptr;
    if (const std::string* value = answer.header("Content-Length")) {
      std::string v = *value;
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r\n") + 1);
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), content_length_);
      // Told as an extraction failure: the answer cannot be taken in.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size())
        throw Error(Error::Kind::Corrupt, "Content-Length is not a whole number: '" + v + "'");
      if (content_length_ > 0)
        ctx_.console.line(kSizeLinePrefix + megabytes(content_length_) + kSizeLineSuffix);
      if (listing_ && !encoded_) listing_->announced(content_length_);
    }
    rate_.start();
  }

  bool take_body(const char* data, size_t size) {
    for (size_t off = 0; off < size; off += kWritePiece) {
      const size_t n = std::min(kWritePiece, size - off);
      try {
        write_at(archive_.get(), static_cast<int64_t>(written_), data + off, n);
      } catch (const Error& e) {
        throw Error(Error::Kind::System, std::string("Cannot write ") + kPromptArchiveFile + ": " + e.what(),
                    e.sys_errno());
      }
      written_ += n;
    }
    if (listing_) listing_->grown(written_);
    rate_.count(size);
    return true;
  }

  void unpack(PromptArchiveExtractor& extractor) {
    const std::optional<std::string> member = extractor.unpack();
    archive_ = UniqueFd();
    if (member && *member != kPromptLibraryFile && extractor.move_library_member(*member))
      ctx_.console.line(kRenamedPrefix + printable_name(*member) + kRenamedSuffix);
  }

  /// Only a regular file is a library: a link, even one that points inside,
  /// means something else wherever the directory is mounted.
  void report_result() {
    const EntryInfo found = root_->stat(kPromptLibraryFile);
    if (found.kind == EntryInfo::Kind::File) {
      ctx_.console.line(kExtractedPrefix + megabytes(static_cast<uint64_t>(found.size)) + kExtractedSuffix);
      return;
    }
    ctx_.console.line(kNotFound);
    const std::vector<std::string> names = root_->list(kListedNames);
    if (!names.empty()) ctx_.console.line(kFilesExtracted + quoted_list(names));
  }

  /// Whatever stands at the archive's name when it is not a file we can
  /// remove is not ours to force away.
  void remove_archive() {
    if (root_) root_->remove_if_possible(kPromptArchiveFile);
  }

  Context& ctx_;
  const fs::path& target_;
  const std::string url_;
  const PromptLibraryOptions& options_;
  RateFloor rate_;
  std::optional<SafeDir> root_;
  UniqueFd archive_;
  ListingAhead* listing_ = nullptr;  // while the body arrives
  bool headers_seen_ = false;
  bool encoded_ = false;
  uint64_t content_length_ = 0;
  uint64_t written_ = 0;
};

}  // namespace

std::string prompt_library_url(std::string content_base) {
  while (!content_base.empty() && content_base.back() == '/') content_base.pop_back();
  return content_base + kPromptLibraryPath;
}

void download_prompt_library(Context& ctx, const fs::path& target_dir, const std::string& url,
                             const PromptLibraryOptions& options) {
  const fs::path target(normalize_lexically(fs::absolute(target_dir).string()));
  const fs::path library = target / kPromptLibraryFile;
  std::error_code ec;
  if (fs::exists(library, ec)) {
    ctx.console.line(kAlreadyExists + library.string());
    return;
  }
  ctx.console.line(kDownloading);
  LibraryStep step(ctx, target, url, options);
  try {
    step.run();
  } catch (const Error& e) {
    throw step.report(e);
  } catch (const ExitRequest&) {  // an interrupt: it ends the command as it is
    step.abandon();
    throw;
  }
}

}  // namespace fennrow
