#pragma once

// The compose override file that the tool owns beside the compose file. It
// gives both services a restart policy, so Docker starts them again after a
// restart of the daemon or a reboot, while `docker compose down` (stop)
// removes them for good. The compose file itself keeps its bytes.

#include <filesystem>
#include <string_view>

#include "worker/paths.h"

namespace fennrow {

/// The override file's whole text.
extern const std::string_view kComposeOverrideText;

/// Whether a compose file's text defines the two services the override
/// names (a service line "  fennrow-worker:" and "  info-worker:"). Compose
/// refuses an override that names a service its file lacks.
bool names_worker_services(std::string_view compose_text);

/// Writes the override file into `work_dir` (atomically, mode 0644) when it
/// is missing or holds other bytes, provided the compose file there names
/// both services; an operator's compose file with other services gets none.
/// Returns true when it was written. Throws Error.
bool ensure_compose_override(const std::filesystem::path& work_dir);

}  // namespace fennrow
