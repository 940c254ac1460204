// Merging the open-files defaults into Docker's daemon configuration.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "configure/host_prep.h"
#include "platform/errors.h"

namespace fennrow {

namespace {

using ordered_json = nlohmann::ordered_json;

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

/// "line L, column C" of a byte offset, so the operator can find the fault
/// without the file's content (which may hold proxy credentials) being shown.
std::string position_of(std::string_view text, size_t byte) {
  byte = std::min(byte, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < byte; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

/// "an array", "a string", "null": what the file holds, for the message.
std::string described(const std::string& type) {
  if (type == "null") return type;
  return (type == "array" || type == "object") ? "an " + type : "a " + type;
}

}  // namespace

std::string merge_daemon_config(std::string_view existing, unsigned long long nofile) {
  ordered_json config = ordered_json::object();
  if (!blank(existing)) {
    try {
      config = ordered_json::parse(existing.begin(), existing.end());
    } catch (const nlohmann::json::parse_error& e) {
      // e.byte counts from 1 and points just past the offending character.
      throw Error(std::string(kDaemonConfigPath) + " is not valid JSON (error at " +
                  position_of(existing, e.byte > 0 ? e.byte - 1 : 0) + "); the file was left unchanged");
    } catch (const nlohmann::json::exception&) {
      // A number too large for a double: reading it would change its value.
      throw Error(std::string(kDaemonConfigPath) +
                  " holds a number out of range for JSON; the file was left unchanged");
    }
  }
  if (!config.is_object()) {
    throw Error(std::string(kDaemonConfigPath) + " holds " + described(config.type_name()) +
                ", not a JSON object; the file was left unchanged");
  }
  ordered_json limit = ordered_json::object();
  limit["Name"] = "nofile";
  limit["Hard"] = nofile;
  limit["Soft"] = nofile;
  // Assigning through operator[] keeps an existing member in its place and
  // appends a new one last. Other limits the operator set (memlock for
  // RDMA, say) stay as they are.
  ordered_json& ulimits = config["default-ulimits"];
  if (!ulimits.is_object()) ulimits = ordered_json::object();
  ulimits["nofile"] = std::move(limit);
  try {
    return config.dump(2, ' ', true) + "\n";
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("cannot write ") + kDaemonConfigPath + ": " + e.what());
  }
}

}  // namespace fennrow
