#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace fennrow::testing {

/// Everything under a directory: relative path -> kind, mode, mtime and the
/// content of files, so a test can tell whether a tree changed at all.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace fennrow::testing
