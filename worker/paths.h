#pragma once

#include <filesystem>

namespace fennrow {

/// Where a worker lives: fixed once when the worker manager is built.
struct WorkerPaths {
  std::filesystem::path work_dir;     // absolute, the process's current directory
  std::filesystem::path config_file;  // work_dir / ".env"
  std::filesystem::path bundle_dir;   // the resource tree shipped with the tool
};

}  // namespace fennrow
