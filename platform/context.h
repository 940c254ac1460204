#pragma once

#include <filesystem>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/http.h"
#include "platform/process.h"

namespace fennrow {

/// The seams through which every operation reaches the world. main wires the
/// real ones; unit tests wire fakes.
struct Context {
  ProcessRunner& runner;
  Console& console;
  HttpClient& http;
  Environment& env;
  Clock& clock;
  SystemFiles& sysfiles;
  HostOs& host;
  Network& net;
};

/// Where a worker lives: fixed once when the worker manager is built.
struct WorkerPaths {
  std::filesystem::path work_dir;     // absolute, the process's current directory
  std::filesystem::path config_file;  // work_dir / ".env"
  std::filesystem::path bundle_dir;   // the resource tree shipped with the tool
};

}  // namespace fennrow
