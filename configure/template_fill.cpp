/*
 * Fills brace placeholders in a template from the settings. fill_template scans left to right,
 * looks up each name and appends the value as template_value_text renders it.
 */
#include "configure/template_fill.h"

#include <type_traits>

#include "configure/template_data.h"
#include "platform/errors.h"
#include "survey/figures.h"

namespace fennrow {

const std::string_view DOCKER_COMPOSE_TEMPLATE = kDockerComposeTemplateText;

std::string template_value_text(const TemplateValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The last branch takes every other alternative, so a type added to TemplateValue lands in
        // gpu_size_file_text unless it gets its own branch.
        if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, long long>)
          return std::to_string(v);
        else
          return gpu_size_file_text(v);
      },
      value);
}

namespace {

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// The result points into settings, so it is valid only while they live unchanged; null means no
// such name.
const TemplateValue* find_setting(const TemplateSettings& settings, std::string_view name) {
  for (const auto& [key, value] : settings)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

std::string fill_template(std::string_view text, const TemplateSettings& settings) {
  std::string out;
  out.reserve(text.size() + 512);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t end = open + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    // The brace is literal for an empty name "{}", for text that ends early as in "{ab", and for a
    // foreign character as in "{aB}".
    if (end == open + 1 || end >= text.size() || text[end] != '}') {
      // Not a placeholder: keep the brace and go on after it.
      out.push_back('{');
      // Resuming right after the brace, not at end, lets "{a{b}" keep "{a" and still fill {b}.
      i = open + 1;
      continue;
    }
    std::string_view name = text.substr(open + 1, end - open - 1);
    const TemplateValue* value = find_setting(settings, name);
    if (!value) throw Error("The compose template names {" + std::string(name) + "}, which has no setting");
    out.append(template_value_text(*value));
    i = end + 1;
  }
  return out;
}

}  // namespace fennrow
