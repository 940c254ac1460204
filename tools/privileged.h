#pragma once

// The privileged file steps, as data: each a fixed command line run through
// sudo, with its time limit. worker/root_file.h builds the reading, writing
// and replacing of root-owned files from them.

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace fennrow::privileged {

/// The limit of each step. The steps themselves are quick; the limit leaves
/// room for sudo to ask for a password, which it gives up on after 5
/// minutes by default (its passwd_timeout).
inline constexpr std::chrono::minutes kLimit{6};

/// Prints the file.
RunSpec read(const std::string& path);
/// Exits 0 when something exists at `path`, 1 when nothing does.
RunSpec exists(const std::string& path);
/// Exits 0 when nothing exists at `path`.
RunSpec absent(const std::string& path);
/// Writes its standard input to `path`, made mode 0600 from the start, with
/// the directories above it.
RunSpec install_private(const std::string& path, std::string bytes);
/// Makes the directory and those above it.
RunSpec make_dirs(const std::string& dir);
/// Removes the files; a missing one is no failure.
RunSpec remove(const std::vector<std::string>& paths);
/// Makes a new empty file, mode 0600, from a template ending in X's; prints
/// its name.
RunSpec make_temp(const std::string& name_template);
/// Writes `bytes` into the file `path` (its standard output discarded).
RunSpec write(const std::string& path, std::string bytes);
/// Gives `path` the owner and group of `reference`.
RunSpec copy_owner(const std::string& reference, const std::string& path);
/// Gives `path` the mode of `reference`.
RunSpec copy_mode(const std::string& reference, const std::string& path);
/// Gives `path` the mode `octal_mode` ("0644").
RunSpec set_mode(const std::string& octal_mode, const std::string& path);
/// fsync(2) of a file or directory.
RunSpec sync(const std::string& path);
/// One rename(2) of `from` over `to`.
RunSpec move(const std::string& from, const std::string& to);

}  // namespace fennrow::privileged
