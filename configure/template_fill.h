#pragma once

// The built-in compose file and how it is filled with the template settings.

#include <string>
#include <string_view>

#include "configure/stages.h"

namespace fennrow {

/// The compose file written where the resource tree holds none: the bytes of
/// configure/docker-compose.template.yaml, embedded at build time.
extern const std::string_view DOCKER_COMPOSE_TEMPLATE;

/// A template value as files show it: text unchanged, a whole number in
/// decimal digits, an accelerator size as gpu_size_file_text.
std::string template_value_text(const TemplateValue& value);

/// Replaces every placeholder "{name}" of `text` (name: lower-case letters,
/// digits, "_") by the text of the setting of that name, in one pass: a value
/// that itself holds "{...}" is copied as it is and never filled again. Other
/// braces are kept. Throws Error when a placeholder has no setting.
std::string fill_template(std::string_view text, const TemplateSettings& settings);

}  // namespace fennrow
