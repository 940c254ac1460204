// Not built yet: fails clearly instead of pretending success.
#include "configure/stages.h"
#include "platform/errors.h"

namespace fennrow {

void setup_ulimits(Context&) { throw Error("the open-files limit stage is not built yet"); }
std::optional<long long> get_docker_nofile(Context&) { throw Error("the container limit probe is not built yet"); }

}  // namespace fennrow
