/*
 * Puts a restart policy beside the worker's compose file without touching that file.
 * ensure_compose_override first asks names_worker_services whether the compose file has both
 * services, then compares the override on disk with the fixed text and writes only on a
 * difference, so repeated calls settle to returning false.
 */
#include "worker/compose_override.h"

#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/files.h"
#include "worker/compose_file.h"

namespace fennrow {

// The two service names are repeated in names_worker_services, so a renamed service must change in
// both places. The text is compared byte for byte, so an edit here replaces existing override
// files on the next call.
const std::string_view kComposeOverrideText =
    "# Written by fennrow_cli; it rewrites this file when it differs.\n"
    "# Docker starts the worker's containers again after a restart of the\n"
    "# daemon or of the host; `fennrow_cli stop` removes them, so a stopped\n"
    "# worker stays down.\n"
    "services:\n"
    "  fennrow-worker:\n"
    "    restart: unless-stopped\n"
    "  info-worker:\n"
    "    restart: unless-stopped\n";

bool names_worker_services(std::string_view compose_text) {
  bool worker = false, info = false;
  size_t start = 0;
  while (start < compose_text.size()) {
    size_t end = compose_text.find('\n', start);
    if (end == std::string_view::npos) end = compose_text.size();
    std::string_view line = compose_text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The whole line must match, with exactly two blanks of indent: a trailing comment or a deeper
    // indent makes the service count as not named.
    worker = worker || line == "  fennrow-worker:";
    info = info || line == "  info-worker:";
    // For a last line without '\n', end is size(), so start passes it and the loop stops.
    start = end + 1;
  }
  return worker && info;
}

bool ensure_compose_override(const std::filesystem::path& work_dir) {
  const std::filesystem::path file = work_dir / kComposeOverrideFile;
  std::error_code ec;
  const std::filesystem::path compose = work_dir / kComposeFile;
  if (!std::filesystem::is_regular_file(compose, ec) || !names_worker_services(read_file(compose)))
    return false;
  // symlink_status looks at the entry itself: a link here is no regular file, so it goes on to the
  // write even when its target holds the right bytes.
  const auto st = std::filesystem::symlink_status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw Error("Cannot inspect " + file.string() + ": " + ec.message());
  if (std::filesystem::is_regular_file(st) && read_file(file) == kComposeOverrideText) return false;
  atomic_write(file, std::string(kComposeOverrideText), 0644);
  return true;
}

}  // namespace fennrow
