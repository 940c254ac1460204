// Not built yet: fails clearly instead of pretending success.
#include "configure/stages.h"
#include "platform/errors.h"

namespace fennrow {

bool check_docker_installed(Context&) { throw Error("the Docker check is not built yet"); }
void install_docker(Context&) { throw Error("the Docker installation is not built yet"); }

}  // namespace fennrow
