#pragma once

// `report`: a support bundle. One gzip-compressed tar file, created 0600,
// holding what a supporter asks for first: the status and check documents,
// Docker's and the worker's state, the last lines of the logs, the settings
// with the token masked, and a few host facts. Every part has a time limit
// and a size limit; a part that cannot be collected is a line of the
// bundle's README.txt. No secret the tool knows of leaves in any form.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "check/check.h"
#include "platform/context.h"
#include "worker/paths.h"

namespace fennrow {

/// The most one member holds; the rest is cut off with a note.
inline constexpr size_t kReportMemberLimit = 1 << 20;
/// The most lines of each log and of the K3s manager's pane.
inline constexpr int kReportLogLines = 500;

struct ReportOptions {
  std::optional<std::filesystem::path> output;  // else a new name in the current directory
  std::string version;                          // the tool's version
};

/// One part of the bundle: its member name and content, or why it could not
/// be collected.
struct ReportPart {
  std::string name;
  std::optional<std::string> content;
  std::string failure;
};

/// Every text in which a secret may be found in the bundle: each secret
/// plain, URL-encoded (upper- and lower-case escapes, "+" for a blank), and
/// Base64-encoded at each of the three byte alignments it can have inside a
/// longer encoded text (only the characters that depend on the secret
/// alone). Empty secrets are left out; the longest forms come first.
std::vector<std::string> secret_forms(const std::vector<std::string>& secrets);

/// `text` with every occurrence of every form replaced by "[MASKED]".
std::string scrub(std::string text, const std::vector<std::string>& forms);

/// `text` cut to `limit` bytes, with a line saying how much was left out.
std::string cap_member(std::string text, size_t limit = kReportMemberLimit);

/// The secrets a Docker config.json holds: each "auth" value, its decoded
/// "user:password", the password, and any "password", "identitytoken" or
/// "registrytoken" members. Nothing for a text that is not such JSON.
std::vector<std::string> registry_secrets(const std::string& config_json);

/// Collects every part (none of them ends the run), scrubs them, and the
/// README.txt listing the parts that could not be collected.
std::vector<ReportPart> collect_report(Context& ctx, const WorkerPaths& paths, const std::string& version,
                                       const check::TaskRunner& run_tasks = check::run_in_threads);

/// The `report` command: writes the bundle, prints its path last; 0 when
/// written, 1 (a report) when it could not be written.
int write_report(Context& ctx, const WorkerPaths& paths, const ReportOptions& options,
                 const check::TaskRunner& run_tasks = check::run_in_threads);

}  // namespace fennrow
