#pragma once

// The accelerators as a container sees them: a worker whose containers
// cannot reach the GPUs takes tasks and fails every benchmark.

#include <optional>
#include <string>
#include <vector>

#include "check/check.h"

namespace fennrow::check {

/// How one vendor's accelerators are counted, on the host and inside a
/// container of the limit probe's image given that vendor's device options.
struct AcceleratorView {
  std::vector<std::string> host;       // lists the host's accelerators
  std::vector<std::string> container;  // the same inside a container
  std::string unit;                    // what is counted: "GPU", "render node", ...
};

/// The command lines for "nvidia", "amd" and "habana"; nothing for others.
std::optional<AcceleratorView> accelerator_view(const std::string& type);

/// How many accelerators a listing shows: lines "GPU N: ..." of nvidia-smi
/// -L for nvidia; "renderD*" names for amd; "accelN" names for habana.
size_t count_accelerators(const std::string& type, const std::string& listing);

/// For amd: whether `ls -1 /dev/kfd /dev/dri` shows /dev/kfd.
bool shows_kfd(const std::string& listing);

/// The likely fix for a container run that failed, from Docker's complaint.
std::string container_advice(const std::string& type, const std::string& docker_error);

/// The probe of the check "accelerator_container" for an accelerator type
/// (nothing: unknown), found from `source` (for the line).
Finding accelerator_in_container(Context& ctx, const WorkerPaths& paths,
                                 const std::optional<std::string>& type, const std::string& source);

}  // namespace fennrow::check
