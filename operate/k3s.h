#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fennrow {

/// The tmux session that runs the K3s manager.
inline constexpr const char* kK3sSession = "fennrow_k3s";

/// The three texts typed into the K3s manager's tmux session, in order:
/// the `cd` into the worker directory (quoted for a POSIX shell), the
/// activation of .venv and the start of k3s_manager.py.
std::vector<std::string> session_commands(const std::filesystem::path& work_dir);

}  // namespace fennrow
