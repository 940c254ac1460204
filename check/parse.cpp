/*
 * Turns the text of a daemon.json, a `df` run and a clock query into numbers, and a byte count
 * into display text. Input without the expected shape gives an empty optional, so a caller can
 * tell "not found" from a real zero. The functions share no state and can be called in any order.
 */
#include "check/parse.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace fennrow::check {

namespace {

// The unsigned test comes first because is_number_integer() is also true for unsigned values, and
// one above the long long range would not survive get<long long>(). Negative numbers and fractions
// such as 1024.0 give nothing.
std::optional<unsigned long long> whole(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<unsigned long long>();
  if (v.is_number_integer() && v.get<long long>() >= 0)
    return static_cast<unsigned long long>(v.get<long long>());
  return std::nullopt;
}

}  // namespace

std::optional<NofilePair> daemon_default_nofile(const std::string& daemon_json) {
  // Malformed or empty text makes parse() throw; the catch turns that into the same empty result
  // as a missing entry.
  try {
    auto doc = nlohmann::json::parse(daemon_json);
    if (!doc.is_object()) return std::nullopt;
    auto limits = doc.find("default-ulimits");
    if (limits == doc.end() || !limits->is_object()) return std::nullopt;
    auto nofile = limits->find("nofile");
    if (nofile == limits->end() || !nofile->is_object()) return std::nullopt;
    auto soft = nofile->find("Soft");
    auto hard = nofile->find("Hard");
    // Soft and Hard must both be present: half a pair is treated as no entry.
    if (soft == nofile->end() || hard == nofile->end()) return std::nullopt;
    auto s = whole(*soft);
    auto h = whole(*hard);
    if (!s || !h) return std::nullopt;
    return NofilePair{.soft = *s, .hard = *h};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<unsigned long long> df_available_bytes(const std::string& df_output) {
  std::istringstream lines(df_output);
  std::string header, line;
  if (!std::getline(lines, header) || !std::getline(lines, line)) return std::nullopt;
  std::istringstream words(line);
  std::vector<std::string> cols;
  for (std::string w; words >> w;) cols.push_back(w);
  if (cols.size() < 6) return std::nullopt;
  const std::string& avail = cols[3];  // a mount point may hold blanks; the device name does not
  unsigned long long kib = 0;
  auto res = std::from_chars(avail.data(), avail.data() + avail.size(), kib);
  // The number must fill the whole column, so "-" or "12K" is refused instead of being read in
  // part.
  if (res.ec != std::errc() || res.ptr != avail.data() + avail.size()) return std::nullopt;
  return kib * 1024ULL;
}

namespace {

/// A signed decimal number that is the whole of `word`.
std::optional<double> signed_number(std::string_view word) {
  if (word.empty()) return std::nullopt;
  // Limiting the characters keeps out words from_chars would accept, such as "inf" or "nan".
  for (char c : word)
    if (c != '-' && c != '+' && c != '.' && (c < '0' || c > '9')) return std::nullopt;
  // from_chars takes a leading minus but not a plus, so "+3.247103" needs its sign removed.
  if (word.front() == '+') word.remove_prefix(1);
  double v = 0;
  auto res = std::from_chars(word.data(), word.data() + word.size(), v);
  if (res.ec != std::errc() || res.ptr != word.data() + word.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ntpdate_offset(const std::string& output) {
  std::optional<double> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      std::optional<double> v;
      if (w[i] == "offset") {
        // Classic: "offset -0.012345," or "offset -0.012345 sec".
        std::string_view num = w[i + 1];
        if (!num.empty() && num.back() == ',') num.remove_suffix(1);
        v = signed_number(num);
      } else if (w[i + 1] == "+/-") {
        // ntpdig: "... (+0000) +3.247103 +/- 0.009351 127.0.0.1 s2 no-leap".
        v = signed_number(w[i]);
      }
      // A later number replaces an earlier one, while a line without one leaves it alone: offsets
      // 0.5 and then 0.4 give 0.4.
      if (v) found = v;
    }
  }
  return found;
}

std::string gib_text(unsigned long long bytes) {
  char buf[64];
  // 1610612736 bytes become "1.5 GiB".
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
  return buf;
}

}  // namespace fennrow::check
