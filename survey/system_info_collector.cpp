#include "survey/system_info_collector.h"

#include "platform/errors.h"

namespace fennrow {

AcceleratorFigures collect_and_save_system_info(Context&, const WorkerPaths&, SystemInfoCollector&,
                                                const std::string&, const std::string&) {
  throw Error("the host survey is not built yet");
}

}  // namespace fennrow
