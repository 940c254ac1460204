#pragma once

// The built-in compose file and how it is filled with the template settings.

#include <map>
#include <optional>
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

/// The text of each placeholder, by name.
using TemplateValues = std::map<std::string, std::string>;

/// When `text` is `tmpl` filled in (each placeholder the same text wherever
/// it occurs, no line end in a value), the text of each placeholder;
/// otherwise nothing.
std::optional<TemplateValues> match_template(std::string_view text, std::string_view tmpl);

}  // namespace fennrow
