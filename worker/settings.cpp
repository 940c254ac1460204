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
  std::vector<std::pair<std::string, std::string>> lines;
  size_t i = 0, start = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      std::string body = text.substr(start, i - start);
      std::string end = "\n";
      if (c == '\r') {
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          end = "\r\n";
          ++i;
        } else {
          end = "\r";
        }
      }
      lines.emplace_back(std::move(body), std::move(end));
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start), "");
  return lines;
}

}  // namespace

std::string compose_env_file(const std::string& control_plane, const std::string& worker_ip,
                             const std::string& hw_token, long long gpu_count,
                             const std::optional<double>& gpu_size, const std::string& worker_home,
                             const std::string& cache_dir) {
  std::string s;
  s += "SERVER_IP=" + control_plane + "\n";
  s += "WORKER_IP=" + worker_ip + "\n";
  s += "HW_TOKEN=" + hw_token + "\n";
  s += "GPU_COUNT=" + std::to_string(gpu_count) + "\n";
  s += "GPU_SIZE=" + gpu_size_file_text(gpu_size) + "\n";
  s += "WORKER_HOME=" + worker_home + "\n";
  s += "\n";
  s += "# API Keys for model access (set your actual keys here if needed)\n";
  s += "NGC_API_KEY=\n";
  s += "HF_TOKEN=\n";
  s += "\n";
  s += "# Cache directories for models (must be absolute paths)\n";
  s += "LOCAL_NIM_CACHE=" + cache_dir + "\n";
  s += "LOCAL_VLLM_CACHE=" + cache_dir + "\n";
  return s;
}

SettingsMap parse_env_text(const std::string& text) {
  SettingsMap map;
  for (const auto& [body, end] : split_lines(text)) {
    (void)end;
    if (body.find('=') == std::string::npos) continue;
    const std::string line(trim(body));
    size_t eq = line.find('=');
    map[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return map;
}

SettingsMap read_env_file(const std::filesystem::path& config_file) {
  return parse_env_text(read_file(config_file));
}

std::string rewrite_worker_ip(const std::string& text, const std::string& worker_ip) {
  std::string out;
  for (const auto& [body, end] : split_lines(text)) {
    if (body.compare(0, 10, "WORKER_IP=") == 0) {
      out += "WORKER_IP=" + worker_ip + "\n";
    } else {
      out += body;
      if (!end.empty()) out += "\n";
    }
  }
  return out;
}

void update_env_worker_ip(const std::filesystem::path& config_file, const std::string& worker_ip) {
  std::string text = read_file(config_file);
  struct stat st;
  if (::stat(config_file.c_str(), &st) != 0) throw Error("Cannot read '" + config_file.string() + "'");
  atomic_write(config_file, rewrite_worker_ip(text, worker_ip), st.st_mode & 07777);
}

std::string mask_token(const std::string& token) {
  // Start offsets of each UTF-8 character (continuation bytes belong to the
  // character before them).
  std::vector<size_t> starts;
  for (size_t i = 0; i < token.size(); ++i)
    if ((static_cast<unsigned char>(token[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
  size_t n = starts.size();
  if (n <= 4) return std::string(n, '*');
  return std::string(n - 4, '*') + token.substr(starts[n - 4]);
}

}  // namespace fennrow
