// Not built yet: fails clearly instead of pretending success.
#include "operate/provision.h"
#include "platform/errors.h"

namespace fennrow {

void start_k3s_manager(Context&, const WorkerPaths&, const std::string&) { throw Error("the K3s manager bootstrap is not built yet"); }

}  // namespace fennrow
