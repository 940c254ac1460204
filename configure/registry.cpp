// Not built yet: fails clearly instead of pretending success.
#include "configure/stages.h"
#include "platform/errors.h"

namespace fennrow {

void setup_docker_config(Context&, const WorkerPaths&) { throw Error("the Docker client configuration copy is not built yet"); }
void login_to_docker(Context&, const WorkerPaths&) { throw Error("the registry login is not built yet"); }

}  // namespace fennrow
