// Not built yet: fails clearly instead of pretending success.
#include "operate/provision.h"
#include "platform/errors.h"

namespace fennrow {

void provision_worker(Context&, const WorkerPaths&, const std::optional<std::string>&) { throw Error("provision is not built yet"); }

}  // namespace fennrow
