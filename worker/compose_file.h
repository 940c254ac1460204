#pragma once

// The worker's compose file: the built-in template, how it is filled with the
// template settings, and how the tool tells its own file from an operator's.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "survey/figures.h"
#include "worker/paths.h"

namespace fennrow {

/// One value of the template settings: text, whole number or accelerator size.
using TemplateValue = std::variant<std::string, long long, std::optional<double>>;
/// The eleven template settings, in their order.
using TemplateSettings = std::vector<std::pair<std::string, TemplateValue>>;

/// The eleven template settings of a worker, in their order (the worker
/// directory without trailing '/', the unified model cache for both caches).
TemplateSettings make_template_settings(const std::string& control_plane, const std::string& worker_ip,
                                        const std::string& hw_token, const std::string& accelerator_type,
                                        const AcceleratorFigures& figures,
                                        const std::filesystem::path& work_dir);

/// The compose file written where the resource tree holds none: the bytes of
/// worker/docker-compose.template.yaml, embedded at build time.
extern const std::string_view DOCKER_COMPOSE_TEMPLATE;

/// A template value as files show it: text unchanged, a whole number in
/// decimal digits, an accelerator size as gpu_size_file_text.
std::string template_value_text(const TemplateValue& value);

/// Replaces every placeholder "{name}" of `text` (name: lower-case letters,
/// digits, "_") by the text of the setting of that name, in one pass: a value
/// that itself holds "{...}" is copied as it is and never filled again. Other
/// braces are kept. Throws Error when a placeholder has no setting.
std::string fill_template(std::string_view text, const TemplateSettings& settings);

/// The text of each placeholder, by name.
using TemplateValues = std::map<std::string, std::string>;

/// When `text` is `tmpl` filled in (each placeholder the same text wherever
/// it occurs, no line end in a value), the text of each placeholder;
/// otherwise nothing.
std::optional<TemplateValues> match_template(std::string_view text, std::string_view tmpl);

/// The values an existing compose file was written from the template with;
/// nothing when it is not the tool's own (edited, copied from the bundle) or
/// not a regular file.
std::optional<TemplateValues> own_compose_values(const std::filesystem::path& compose);

/// Prints the warning that `compose` was kept although it may be out of date.
void warn_compose_kept(Context& ctx, const std::filesystem::path& compose);

/// For a worker address that provision has just changed: a compose file
/// written from the template is written again with `worker_ip` (mode 0600,
/// atomically); any other compose file is kept, with a warning line.
void update_compose_worker_ip(Context& ctx, const WorkerPaths& paths, const std::string& worker_ip);

}  // namespace fennrow
