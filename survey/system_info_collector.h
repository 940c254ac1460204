#pragma once

#include <string>

#include "platform/context.h"
#include "survey/figures.h"

namespace fennrow {

/// The host survey: read-only probes composed into the system information
/// record. (Being built: see the survey work.)
class SystemInfoCollector {
 public:
  explicit SystemInfoCollector(Context& ctx) : ctx_(ctx) {}

 private:
  Context& ctx_;
};

/// Surveys the host, writes configs/hardware_info/system_info.json (0600)
/// with the hardware token, prints the three progress lines, and returns the
/// accelerator figures.
AcceleratorFigures collect_and_save_system_info(Context& ctx, const WorkerPaths& paths,
                                                SystemInfoCollector& collector,
                                                const std::string& control_plane,
                                                const std::string& hw_token);

}  // namespace fennrow
