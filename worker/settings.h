#pragma once

// The worker's settings file (.env): its text, reading it, rewriting the
// worker address, and the console form of the hardware token.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fennrow {

inline constexpr const char* kUnifiedModelCache = "/tmp/unified_model_cache";

using SettingsMap = std::map<std::string, std::string>;

/// The keys of the settings file, named here once: what configure writes
/// and what the commands read back.
inline constexpr const char* kServerIpKey = "SERVER_IP";
inline constexpr const char* kWorkerIpKey = "WORKER_IP";
inline constexpr const char* kHwTokenKey = "HW_TOKEN";
inline constexpr const char* kGpuCountKey = "GPU_COUNT";
inline constexpr const char* kGpuSizeKey = "GPU_SIZE";
inline constexpr const char* kWorkerHomeKey = "WORKER_HOME";
inline constexpr const char* kNgcApiKeyKey = "NGC_API_KEY";
inline constexpr const char* kHfTokenKey = "HF_TOKEN";
inline constexpr const char* kNimCacheKey = "LOCAL_NIM_CACHE";
inline constexpr const char* kVllmCacheKey = "LOCAL_VLLM_CACHE";

/// The 14 lines of the settings file, each with its line end.
std::string compose_env_file(const std::string& control_plane, const std::string& worker_ip,
                             const std::string& hw_token, long long gpu_count,
                             const std::optional<double>& gpu_size, const std::string& worker_home,
                             const std::string& cache_dir = kUnifiedModelCache);

/// Parses settings text: LF, CRLF and CR line ends; lines without "=" skipped;
/// each line trimmed, split at its first "="; later keys win.
SettingsMap parse_env_text(const std::string& text);

/// Reads the settings file. Throws Error when it cannot be read.
SettingsMap read_env_file(const std::filesystem::path& config_file);

/// Rewrites text: every line beginning with "WORKER_IP=" becomes
/// "WORKER_IP={worker_ip}\n"; all other lines get "\n" (a last line without
/// a line end keeps none).
std::string rewrite_worker_ip(const std::string& text, const std::string& worker_ip);

/// Rewrites the WORKER_IP lines of the settings file, keeping its mode.
/// Throws Error when the file cannot be read or written.
void update_env_worker_ip(const std::filesystem::path& config_file, const std::string& worker_ip);

/// The console form of the hardware token: "*" for every character but the
/// last four (all of a token of four or fewer); characters, not bytes.
std::string mask_token(const std::string& token);

/// Why `value` cannot be written into the settings file as it is and read
/// back with the same meaning (by this program, Docker Compose and the
/// worker's scripts), or nothing when it can. With `in_compose_file` the
/// value also fills a `- KEY=value` item of the compose file, whose YAML
/// adds its own rules. The reason is a short clause for an error text.
std::optional<std::string> unwritable_value_reason(std::string_view value, bool in_compose_file);

/// A value for an error text: one line in single quotes, with line breaks,
/// other control characters and bytes that are not UTF-8 escaped.
std::string quote_for_message(std::string_view value);

}  // namespace fennrow
