/*
 * Writes the worker's compose file from a template and reads the values back out of a file written
 * that way. fill_template replaces each {name} with its setting; match_template does the reverse
 * and succeeds only if the whole text fits the template. update_compose_worker_ip joins the two:
 * it recovers the values, changes the worker IP and fills the template again, so the other values
 * survive. A file that does not fit is kept, with a warning.
 */
#include "worker/compose_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "survey/figures.h"
#include "worker/settings.h"
#include "worker/template_data.h"

namespace fennrow {

namespace fs = std::filesystem;

const std::string_view DOCKER_COMPOSE_TEMPLATE = kDockerComposeTemplateText;

// The names here must cover every placeholder in the template, because fill_template throws on one
// without a setting.
TemplateSettings make_template_settings(const std::string& control_plane, const std::string& worker_ip,
                                        const std::string& hw_token, const std::string& accelerator_type,
                                        const AcceleratorFigures& figures,
                                        const std::filesystem::path& work_dir) {
  return {
      {"control_plane", control_plane},
      {"worker_ip", worker_ip},
      {"hw_token", hw_token},
      {"accelerator_type", accelerator_type},
      {"gpu_count", figures.gpu_count},
      {"gpu_size", figures.gpu_size},
      {"worker_home", std::string(trim_trailing_slashes(work_dir.string(), 1))},
      {"ngc_api_key", std::string()},
      {"hf_token", std::string()},
      {"local_nim_cache", std::string(kUnifiedModelCache)},
      {"local_vllm_cache", std::string(kUnifiedModelCache)},
  };
}

std::string template_value_text(const TemplateValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches must be chosen at compile time: v has a different type in each, and
        // std::to_string would not compile for a string.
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

// The first entry with the name wins. The pointer leads into settings and is valid only while that
// list is unchanged.
const TemplateValue* find_setting(const TemplateSettings& settings, std::string_view name) {
  for (const auto& [key, value] : settings)
    if (key == name) return &value;
  return nullptr;
}

/// A piece of the template: literal text, or the name of a placeholder.
struct Piece {
  bool placeholder;
  // A view into the template, so the template must outlive the pieces.
  std::string_view text;
};

/// The template cut into pieces the way fill_template reads it.
std::vector<Piece> split_template(std::string_view text) {
  std::vector<Piece> pieces;
  // literal marks the start of text not yet stored, and i is where the search goes on. "a{b}c"
  // gives the literal "a", the placeholder "b" and the literal "c".
  size_t literal = 0, i = 0;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    size_t end = i + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    // An empty name, another character in it or no closing brace means this is plain text. literal
    // stays put, so the brace joins the next literal piece. This must be the same test as in
    // fill_template, or a filled file would no longer match.
    if (end == i + 1 || end >= text.size() || text[end] != '}') {
      ++i;
      continue;
    }
    if (i > literal) pieces.push_back({false, text.substr(literal, i - literal)});
    pieces.push_back({true, text.substr(i + 1, end - i - 1)});
    literal = i = end + 1;
  }
  if (literal < text.size()) pieces.push_back({false, text.substr(literal)});
  return pieces;
}

/// Whether text[pos...] matches pieces[k...]; binds each placeholder the
/// first time it is met. Leaves `values` as it found them when it fails.
bool match_from(const std::vector<Piece>& pieces, size_t k, std::string_view text, size_t pos,
                TemplateValues& values) {
  // All pieces are used up; text left over means the file has something the template does not.
  if (k == pieces.size()) return pos == text.size();
  const Piece& piece = pieces[k];
  // A placeholder already bound is compared like literal text, so a name used twice must have the
  // same value in both places.
  if (!piece.placeholder || values.count(std::string(piece.text))) {
    std::string_view want = piece.placeholder ? values.at(std::string(piece.text)) : piece.text;
    if (text.substr(pos, want.size()) != want) return false;
    return match_from(pieces, k + 1, text, pos + want.size(), values);
  }
  // A value is text within one line: try each length up to the line's end.
  const std::string name(piece.text);
  // Without a further line break find gives npos, and min turns that into the end of the text.
  const size_t line_end = std::min(text.find('\n', pos), text.size());
  // The shortest value is tried first, starting with the empty one. For "ip={a}" and a line break
  // against "ip=10" and a line break, "" and "1" fail on the next piece and "10" fits.
  for (size_t end = pos; end <= line_end; ++end) {
    values[name] = std::string(text.substr(pos, end - pos));
    if (match_from(pieces, k + 1, text, end, values)) return true;
  }
  // Unbinds the name so that an earlier placeholder, when it tries its next length, does not meet
  // a stale value here.
  values.erase(name);
  return false;
}

}  // namespace

std::optional<TemplateValues> match_template(std::string_view text, std::string_view tmpl) {
  TemplateValues values;
  if (!match_from(split_template(tmpl), 0, text, 0, values)) return std::nullopt;
  return values;
}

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
    if (end == open + 1 || end >= text.size() || text[end] != '}') {
      // Not a placeholder: keep the brace and go on after it.
      out.push_back('{');
      // Only the brace is passed over, so a placeholder right after it is still found: "{{a}}"
      // keeps the outer braces and fills {a}.
      i = open + 1;
      continue;
    }
    std::string_view name = text.substr(open + 1, end - open - 1);
    const TemplateValue* value = find_setting(settings, name);
    if (!value) throw Error("The compose template names {" + std::string(name) + "}, which has no setting");
    // The search goes on in the template after the placeholder, so braces inside a value are
    // copied and never filled in.
    out.append(template_value_text(*value));
    i = end + 1;
  }
  return out;
}

std::optional<TemplateValues> own_compose_values(const fs::path& compose) {
  std::error_code ec;
  // With ec given, a missing file or a failed check does not throw but counts as not being our
  // file.
  if (!fs::is_regular_file(compose, ec)) return std::nullopt;
  return match_template(fennrow::read_file(compose), DOCKER_COMPOSE_TEMPLATE);
}

void warn_compose_kept(Context& ctx, const fs::path& compose) {
  ctx.console.line("⚠️  Warning: kept " + compose.string() +
                   ": it is not the file written from the template, and it may name an earlier control "
                   "plane, worker IP or hardware token");
}

void update_compose_worker_ip(Context& ctx, const WorkerPaths& paths, const std::string& worker_ip) {
  const fs::path compose = fs::absolute(paths.work_dir) / kComposeFile;
  // Checked before own_compose_values, which gives the same empty result for a missing file as for
  // a foreign one. A missing file is passed over silently here, and other failures throw.
  struct stat st;
  if (::stat(compose.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // docker compose up reports it
    throw Error("Cannot read '" + compose.string() + "': " + std::strerror(errno));
  }
  std::optional<TemplateValues> values = own_compose_values(compose);
  if (!values) {
    warn_compose_kept(ctx, compose);
    return;
  }
  // With the address already right, the file is not touched and nothing is printed.
  if ((*values)["worker_ip"] == worker_ip) return;
  (*values)["worker_ip"] = worker_ip;
  TemplateSettings settings;
  // Each value goes back as the text found in the file, numbers included, so their spelling does
  // not change.
  for (auto& [name, text] : *values) settings.emplace_back(name, std::move(text));
  // The file holds the hardware token, hence a mode that lets only its owner read it.
  atomic_write(compose, fill_template(DOCKER_COMPOSE_TEMPLATE, settings), 0600);
  ctx.console.line("✅ " + std::string(kComposeFile) + " rewritten for worker IP " + worker_ip);
}

}  // namespace fennrow
