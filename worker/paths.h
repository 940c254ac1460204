#pragma once

#include <filesystem>

namespace fennrow {

/// Where a worker lives: fixed once when the worker manager is built.
struct WorkerPaths {
  std::filesystem::path work_dir;     // absolute, the process's current directory
  std::filesystem::path config_file;  // work_dir / ".env"
  std::filesystem::path bundle_dir;   // the resource tree shipped with the tool
  /// The running executable; empty means bundle_dir / "fennrow_cli".
  std::filesystem::path executable{};

  std::filesystem::path program() const {
    return executable.empty() ? bundle_dir / "fennrow_cli" : executable;
  }
};

}  // namespace fennrow
