/*
 * Composes, reads and changes the worker's settings file, and judges and displays values meant for
 * it. The reader and the address rewriter share split_lines, so they agree on where a line ends.
 * Values are stored without quoting or escaping, which is why unwritable_value_reason exists: it
 * names what would not survive being written and read back.
 */
#include "worker/settings.h"

#include <sys/stat.h>

#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "survey/figures.h"

namespace fennrow {

namespace {

/// Splits text into lines, each with the line end it had ("\n", "\r\n",
/// "\r" or none for a last unterminated line).
std::vector<std::pair<std::string, std::string>> split_lines(const std::string& text) {
  // As an example, "a\r\nb\rc" gives ("a", "\r\n"), ("b", "\r") and ("c", "").
  std::vector<std::pair<std::string, std::string>> lines;
  size_t i = 0, start = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      std::string body = text.substr(start, i - start);
      const char* end = "\n";
      if (c == '\r') {
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          end = "\r\n";
          // Steps over the '\n' of the pair; otherwise it would count as a second, empty line.
          ++i;
        } else {
          end = "\r";
        }
      }
      lines.emplace_back(std::move(body), end);
      start = ++i;
    } else {
      ++i;
    }
  }
  // Text that ends with a line end adds no empty last line, and empty text gives no lines at all.
  if (start < text.size()) lines.emplace_back(text.substr(start), "");
  return lines;
}

}  // namespace

std::string compose_env_file(const std::string& control_plane, const std::string& worker_ip,
                             const std::string& hw_token, long long gpu_count,
                             const std::optional<double>& gpu_size, const std::string& worker_home,
                             const std::string& cache_dir) {
  // Values go in as they are: a line break inside one would start a new line, which parse_env_text
  // could read as another setting.
  std::string s;
  s += std::string(kServerIpKey) + "=" + control_plane + "\n";
  s += std::string(kWorkerIpKey) + "=" + worker_ip + "\n";
  s += std::string(kHwTokenKey) + "=" + hw_token + "\n";
  s += std::string(kGpuCountKey) + "=" + std::to_string(gpu_count) + "\n";
  s += std::string(kGpuSizeKey) + "=" + gpu_size_file_text(gpu_size) + "\n";
  s += std::string(kWorkerHomeKey) + "=" + worker_home + "\n";
  s += "\n";
  s += "# API Keys for model access (set your actual keys here if needed)\n";
  s += std::string(kNgcApiKeyKey) + "=\n";
  s += std::string(kHfTokenKey) + "=\n";
  s += "\n";
  s += "# Cache directories for models (must be absolute paths)\n";
  s += std::string(kNimCacheKey) + "=" + cache_dir + "\n";
  s += std::string(kVllmCacheKey) + "=" + cache_dir + "\n";
  return s;
}

SettingsMap parse_env_text(const std::string& text) {
  SettingsMap map;
  for (const auto& [body, end] : split_lines(text)) {
    (void)end;
    if (body.find('=') == std::string::npos) continue;
    const std::string line(trim(body));
    size_t eq = line.find('=');
    // The split is at the first '=', so "K=a=b" gives K the value "a=b". Blanks are trimmed around
    // the line but not around the '=', and of two lines with the same key the later one wins.
    map[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return map;
}

SettingsMap read_env_file(const std::filesystem::path& config_file) {
  // A link in place of the settings file is refused, never followed.
  return parse_env_text(read_file_no_link(config_file));
}

std::string rewrite_worker_ip(const std::string& text, const std::string& worker_ip) {
  const std::string key = std::string(kWorkerIpKey) + "=";
  std::string out;
  for (const auto& [body, end] : split_lines(text)) {
    // The '=' is part of the key, so a longer name that merely begins the same way is left alone.
    // The match starts at the line's first byte, so a commented-out line is kept too.
    if (body.starts_with(key)) {
      out += key + worker_ip + "\n";
    } else {
      out += body;
      // Line ends become "\n" whatever they were, but an unterminated last line that is not the
      // address stays unterminated. Text without the key gains no line for it.
      if (!end.empty()) out += "\n";
    }
  }
  return out;
}

void update_env_worker_ip(const std::filesystem::path& config_file, const std::string& worker_ip) {
  // A link in place of the settings file is refused: following it would copy
  // its target's content into the worker directory.
  mode_t mode = 0;
  std::string text = read_file_no_link(config_file, &mode);
  // The mode obtained with the text is passed on, so the replacement does not fall back to other
  // permissions.
  atomic_write(config_file, rewrite_worker_ip(text, worker_ip), mode);
}

std::string mask_token(const std::string& token) {
  // Start offsets of each UTF-8 character (continuation bytes belong to the
  // character before them).
  std::vector<size_t> starts;
  // A continuation byte at the very start has no character before it, so it opens one itself; this
  // way each byte belongs to some character.
  for (size_t i = 0; i < token.size(); ++i)
    if ((static_cast<unsigned char>(token[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
  size_t n = starts.size();
  // Up to four characters are hidden completely, since showing the last four would reveal the
  // whole token. For "abcdef", n is 6 and the result is "**cdef".
  if (n <= 4) return std::string(n, '*');
  return std::string(n - 4, '*') + token.substr(starts[n - 4]);
}

}  // namespace fennrow

namespace fennrow {

namespace {

/// Line ends to the settings reader (LF, CR) and to Python's splitlines and
/// YAML 1.1 readers (NEL, LS, PS) alike.
bool is_line_break(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

}  // namespace

std::optional<std::string> unwritable_value_reason(std::string_view value, bool in_compose_file) {
  // A control character is only remembered at first, so that a line break or broken UTF-8 further
  // on is reported in its place.
  bool control = false;
  for (size_t i = 0; i < value.size();) {
    const auto c = decode_utf8(value, i);
    if (!c) return "it is not UTF-8 text";
    if (is_line_break(c->code_point)) return "it holds a line break";
    control = control || is_control(c->code_point);
    i += c->length;
  }
  if (control) return "it holds a control character";
  // Searching bytes is enough from here on: the text is known to be UTF-8, where an ASCII byte
  // never occurs inside a longer character.
  if (value.find('$') != std::string_view::npos)
    return "\"$\" would be taken for a variable by Docker Compose";
  if (value.starts_with(' ')) return "it begins with a blank, which reading the file drops";
  if (value.ends_with(' ')) return "it ends with a blank, which reading the file drops";
  // Only a "#" after a blank is refused; "a#b" passes.
  if (value.find(" #") != std::string_view::npos) return "a blank followed by \"#\" would start a comment";
  // These two apply only to values that also go into the compose file. There "a:b" passes, while
  // "a: b" and "a:" are refused.
  if (in_compose_file) {
    if (value.find(": ") != std::string_view::npos)
      return "\": \" would turn its item in docker-compose.yaml into a mapping";
    if (value.ends_with(':'))
      return "a \":\" at its end would turn its item in docker-compose.yaml into a mapping";
  }
  return std::nullopt;
}

// Makes a value visible on one line of a message, including values that unwritable_value_reason
// refuses. Printable characters beyond ASCII are copied whole rather than escaped.
std::string quote_for_message(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (size_t i = 0; i < value.size();) {
    const auto cp = decode_utf8(value, i);
    if (!cp) {
      // An undecodable byte is shown alone and i moves by one, so the loop advances on broken
      // input and picks up the next valid character.
      auto b = static_cast<unsigned char>(value[i++]);
      out += std::string("\\x") + kHex[b >> 4] + kHex[b & 15];
      continue;
    }
    char32_t c = cp->code_point;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c) || c == 0x2028 || c == 0x2029) {
      out += c > 0xFF ? "\\u" : "\\x";
      for (int shift = c > 0xFF ? 12 : 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    } else {
      out.append(value.substr(i, cp->length));
    }
    i += cp->length;
  }
  return out + "'";
}

}  // namespace fennrow
