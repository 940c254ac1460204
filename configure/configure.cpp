// Not built yet: fails clearly instead of pretending success.
#include "configure/stages.h"
#include "platform/errors.h"

namespace fennrow {

void configure_worker(Context&, const WorkerPaths&, SystemInfoCollector&, const std::string&, const std::string&, const std::string&) { throw Error("configure is not built yet"); }

}  // namespace fennrow
