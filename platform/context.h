#pragma once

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

}  // namespace fennrow
