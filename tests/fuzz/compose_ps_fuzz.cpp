// Fuzzes the readers of `docker compose ps --format json` (one array, or
// one object a line) and `docker inspect`: whatever Docker prints, they
// answer with containers or nothing, and never fail otherwise.

#include <cstdint>
#include <string>

#include "operate/containers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& parsed : {fennrow::parse_compose_ps_json(text), fennrow::parse_docker_inspect(text)}) {
    if (!parsed) continue;
    for (const fennrow::ContainerState& c : *parsed) {
      if (!c.name.empty() && c.name.front() == '/') __builtin_trap();
      (void)c.up();
    }
  }
  return 0;
}
