// The prompt library: fetched once as a gzip-compressed tar archive from the
// content server, streamed to a file in the prompts directory, then listed,
// checked and unpacked (configure/prompt_library_extract.cpp).

#include "configure/prompt_library.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "configure/prompt_library_paths.h"
#include "configure/stages.h"
#include "platform/errors.h"
#include "platform/safe_tree.h"

namespace fennrow {

namespace {

namespace fs = std::filesystem;

// The pieces named Prefix and Suffix are joined around a size or a member name, so the blanks at
// their inner ends belong to the message.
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
// At most this many names from the target directory are read for the warning about a missing
// library.
constexpr size_t kListedNames = 5;

// Thrown by fetch when the server or the transfer failed; the report then adds the URL. Neither
// this type nor ExtractFailure derives from Error, so a handler for Error does not catch them.
struct DownloadFailure {
  std::string what;
};
// Thrown by fetch when the fault is local or in the announced length; it is reported like a failed
// unpacking, without the URL.
struct ExtractFailure {
  std::string what;
};

// Header names compare without regard to case, as HTTP requires, and the first match wins. The
// result points into `headers` and is valid only as long as that vector is.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& name) {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.c_str(), name.c_str(), k.size()) == 0) return &v;
  return nullptr;
}

bool error_status(long status) { return status >= 400 && status <= 599; }

/// What the transfer has seen so far. The callbacks never throw: libcurl
/// calls them from C; a failure is kept here and the transfer aborted.
struct Transfer {
  Transfer(Console& c, int f) : console(c), fd(f) {}
  Console& console;
  int fd;
  bool headers_seen = false;
  long status = 0;
  // Zero stands for no length announced as well as for one that could not be read; the length
  // check in fetch is then skipped.
  uint64_t content_length = 0;
  // With a Content-Encoding the announced length counts encoded bytes, which need not equal the
  // bytes handed to the sink, so the two are not compared.
  bool encoded = false;
  // Both the byte count so far and the file offset of the next write.
  uint64_t written = 0;
  // Once this or extract_error is set, write refuses every further piece.
  std::optional<std::string> http_error;
  std::optional<std::string> extract_error;

  void take_headers(long s, const std::vector<std::pair<std::string, std::string>>& headers) {
    headers_seen = true;
    status = s;
    if (error_status(s)) {
      http_error = "HTTP status " + std::to_string(s);
      return;
    }
    encoded = find_header(headers, "Content-Encoding") != nullptr;
    const std::string* value = find_header(headers, "Content-Length");
    if (!value) return;
    std::string v = *value;
    // Cuts the blanks around the number: " 1024 " becomes "1024". A value of blanks alone ends up
    // empty and is refused below.
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\r\n") + 1);
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), content_length);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      // from_chars stores what it could read before it stopped, such as 12 for "12a", so the
      // partial value is cleared.
      content_length = 0;
      extract_error = "Content-Length is not a whole number: '" + v + "'";
      return;
    }
    if (content_length > 0) console.line(kSizeLinePrefix + megabytes(content_length) + kSizeLineSuffix);
  }

  bool write(const char* data, size_t size) {
    if (http_error || extract_error) return false;
    try {
      // A call with 20000 bytes writes pieces of 8192, 8192 and 3616. `written` moves on after
      // each piece, so after a failure it counts the complete pieces only.
      for (size_t off = 0; off < size; off += kWritePiece) {
        const size_t n = std::min(kWritePiece, size - off);
        write_at(fd, static_cast<int64_t>(written), data + off, n);
        written += n;
      }
    } catch (const Error& e) {
      extract_error = std::string("Cannot write ") + kPromptArchiveFile + ": " + e.what();
      return false;
    }
    return true;
  }
};

/// Streams the library archive into `fd`. Throws DownloadFailure or ExtractFailure.
void fetch(Context& ctx, const std::string& url, int fd, const PromptLibraryOptions& options) {
  // The callbacks hold this object by reference; it outlives the request because both are local to
  // this call.
  Transfer t(ctx.console, fd);
  HttpRequest request;
  request.url = url;
  request.connect_timeout = options.connect_timeout;
  request.idle_timeout = options.idle_timeout;
  request.follow_redirects = true;
  request.max_redirects = options.max_redirects;
  request.on_headers = [&t](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    try {
      t.take_headers(status, headers);
    } catch (const std::exception& e) {
      t.extract_error = e.what();
    }
  };
  request.sink = [&t](const char* data, size_t size) { return t.write(data, size); };
  HttpResponse response;
  try {
    response = ctx.http.get(request);
  } catch (const Error& e) {
    // A reason kept by the callbacks says more than the Error of the transfer they stopped, so it
    // is preferred.
    if (t.extract_error) throw ExtractFailure{*t.extract_error};
    if (t.http_error) throw DownloadFailure{*t.http_error};
    throw DownloadFailure{e.what()};
  }
  // If on_headers did not run, the status and headers of the finished response go through the same
  // checks here.
  if (!t.headers_seen) t.take_headers(response.status, response.headers);
  if (t.http_error) throw DownloadFailure{*t.http_error};
  if (t.extract_error) throw ExtractFailure{*t.extract_error};
  // Finds a body that differs in length from the announcement: 600 bytes written where 1000 were
  // announced is a failure, even though the transfer itself reported none.
  if (t.content_length > 0 && !t.encoded && t.written != t.content_length)
    throw DownloadFailure{"the body ended after " + std::to_string(t.written) + " of " +
                          std::to_string(t.content_length) + " bytes"};
}

}  // namespace

// Trailing slashes of the setting are dropped, so it makes no difference to the URL whether the
// operator wrote them.
std::string prompt_library_url(Environment& env) {
  std::string base = service_setting(env, "FENNROW_CONTENT_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kPromptLibraryPath;
}

void download_prompt_library(Context& ctx, const fs::path& target_dir) {
  download_prompt_library(ctx, target_dir, PromptLibraryOptions{});
}

// Does nothing when the library exists; otherwise downloads, unpacks, renames and checks, in that
// order. A failure on the way removes the archive and leaves as an Error report with exit code 1.
void download_prompt_library(Context& ctx, const fs::path& target_dir, const PromptLibraryOptions& options) {
  const fs::path target(normalize_lexically(fs::absolute(target_dir).string()));
  const fs::path library = target / kPromptLibraryFile;
  std::error_code ec;
  // exists follows links, so a dangling link counts as absent. An error in the test counts as
  // absent too, and the download goes ahead.
  if (fs::exists(library, ec)) {
    ctx.console.line(kAlreadyExists + library.string());
    return;
  }
  ctx.console.line(kDownloading);
  const std::string url = prompt_library_url(ctx.env);

  // Empty until the target directory is open; remove_archive tests this, since opening may be the
  // very step that failed.
  std::optional<SafeDir> root;
  auto remove_archive = [&] {
    if (!root) return;
    try {
      root->remove(kPromptArchiveFile);
    } catch (const Error&) {
      // Whatever stands there now is not ours to force away.
    }
  };
  // Always throws, so no code after a handler that calls it runs with a half-finished state. The
  // text may hold names from the archive and therefore goes through printable_name.
  auto extract_failed = [&](const std::string& what) {
    remove_archive();
    throw Error::report(1, {kExtractError + printable_name(what)});
  };

  UniqueFd archive;
  try {
    root.emplace(SafeDir::open(target));
    // Clears an archive left by an earlier run before the new one is created.
    root->remove(kPromptArchiveFile);
    archive = root->create_file(kPromptArchiveFile, 0644);
  } catch (const Error& e) {
    extract_failed(e.what());
  }

  try {
    fetch(ctx, url, archive.get(), options);
  } catch (const DownloadFailure& f) {
    remove_archive();
    throw Error::report(1, {kDownloadError + printable_name(f.what), kUrlLine + url});
  } catch (const ExtractFailure& f) {
    extract_failed(f.what);
  }

  std::optional<std::string> member;
  try {
    ctx.console.line(kDownloadedPrefix + megabytes(static_cast<uint64_t>(file_size(archive.get()))) +
                     kDownloadedSuffix);
    ctx.console.line(kExtracting);
    PromptArchiveExtractor extractor(archive.get(), *root, target, options);
    member = extractor.extract();
    // The extractor keeps only the descriptor's number, so extract() must be finished before the
    // archive is closed here.
    archive = UniqueFd();
    // A member already stored under the final name needs no move. A false result prints nothing,
    // and the check of the library file below decides the outcome.
    if (member && *member != kPromptLibraryFile && extractor.move_library_member(*member))
      ctx.console.line(kRenamedPrefix + printable_name(*member) + kRenamedSuffix);
  } catch (const Error& e) {
    extract_failed(e.what());
  }
  // Removed before the directory is listed, or the archive itself could appear among the extracted
  // files.
  remove_archive();

  // Only a regular file is a library: a link, even one that points inside,
  // means something else wherever the directory is mounted.
  EntryInfo found;
  try {
    found = root->stat(kPromptLibraryFile);
  } catch (const Error& e) {
    extract_failed(e.what());
  }
  if (found.kind == EntryInfo::Kind::File) {
    ctx.console.line(kExtractedPrefix + megabytes(static_cast<uint64_t>(found.size)) + kExtractedSuffix);
    return;
  }
  // A missing library is a warning, not a failure: the function returns normally and the unpacked
  // files stay.
  ctx.console.line(kNotFound);
  std::vector<std::string> names;
  try {
    names = root->list(kListedNames);
  } catch (const Error&) {
  }
  if (!names.empty()) ctx.console.line(kFilesExtracted + quoted_list(names));
}

}  // namespace fennrow
