// Not built yet: fails clearly instead of pretending success.
#include "configure/stages.h"
#include "platform/errors.h"

namespace fennrow {

void create_worker_files(Context&, const WorkerPaths&, const TemplateSettings&) { throw Error("worker file staging is not built yet"); }
void extract_worker_files(Context&, const WorkerPaths&) { throw Error("worker file staging is not built yet"); }

}  // namespace fennrow
