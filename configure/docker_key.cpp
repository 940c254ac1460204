/*
 * Decides whether a key file may be accepted, from gpg's colon listing and the fingerprints the
 * setting allows. One parser reads the setting, another takes the primary keys out of the listing,
 * and the comparison returns a reason for refusal, or nullopt to accept. Both parsers put
 * fingerprints in upper case, because the comparison is by exact string.
 */
#include "configure/docker_key.h"

#include <algorithm>
#include <cctype>

namespace fennrow {

namespace {

/// Field `n` (0-based) of one colon record.
std::string_view field(std::string_view record, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const size_t colon = record.find(':');
    // A record with too few fields yields an empty view, not an error.
    if (colon == std::string_view::npos) return {};
    record.remove_prefix(colon + 1);
  }
  return record.substr(0, record.find(':'));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string joined(const std::vector<std::string>& fingerprints) {
  std::string out;
  for (const auto& f : fingerprints) out += (out.empty() ? "" : ", ") + spaced_fingerprint(f);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> parse_key_fingerprints(std::string_view setting) {
  std::vector<std::string> out;
  std::string current;
  // Ends one fingerprint, at a comma or at the end of the setting. Exactly 40 digits are required,
  // so an empty setting, a doubled comma or a trailing comma refuses the whole setting.
  auto finish = [&]() {
    if (current.size() != 40) return false;
    out.push_back(upper(current));
    current.clear();
    return true;
  };
  for (char c : setting) {
    if (c == ',') {
      if (!finish()) return std::nullopt;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      // Blanks are skipped, so a fingerprint may be written in groups of four.
      current += c;
    } else if (c != ' ' && c != '\t') {
      return std::nullopt;
    }
  }
  if (!finish()) return std::nullopt;
  return out;
}

std::vector<ListedKey> listed_primary_keys(std::string_view colons) {
  std::vector<ListedKey> keys;
  // Set by a "pub" record and cleared by the next "fpr", so only the primary key's fingerprint is
  // taken; those that follow subkeys are passed over.
  bool want_fpr = false;
  bool revoked = false;
  while (!colons.empty()) {
    const size_t nl = colons.find('\n');
    std::string_view record = colons.substr(0, nl);
    // A last line without a newline uses up the rest, which ends the loop.
    colons.remove_prefix(nl == std::string_view::npos ? colons.size() : nl + 1);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    const std::string_view type = field(record, 0);
    if (type == "pub") {
      want_fpr = true;
      revoked = field(record, 1) == "r";
    } else if (type == "fpr" && want_fpr) {
      keys.push_back({upper(field(record, 9)), revoked});
      want_fpr = false;
    } else if (type == "sub" || type == "sec" || type == "ssb") {
      want_fpr = false;
    }
  }
  return keys;
}

std::optional<std::string> key_refusal(const std::vector<ListedKey>& keys,
                                       const std::vector<std::string>& allowed) {
  // Without this test an empty listing would pass, since the loop below would find nothing to
  // object to.
  if (keys.empty()) return "it holds no OpenPGP public key";
  std::vector<std::string> found;
  bool all_allowed = true;
  for (const ListedKey& k : keys) {
    found.push_back(k.fingerprint);
    // One key outside the list refuses the whole file, even beside allowed ones. An allowed
    // fingerprint that the file lacks is no reason to refuse.
    if (std::find(allowed.begin(), allowed.end(), k.fingerprint) == allowed.end()) all_allowed = false;
  }
  if (!all_allowed)
    return std::string(found.size() == 1 ? "it holds the key " : "it holds the keys ") + joined(found) +
           ", not " + joined(allowed) + " (FENNROW_DOCKER_KEY_FINGERPRINT)";
  for (const ListedKey& k : keys)
    if (k.revoked) return "its key " + spaced_fingerprint(k.fingerprint) + " is revoked";
  return std::nullopt;
}

std::string spaced_fingerprint(std::string_view fingerprint) {
  std::string out;
  for (size_t i = 0; i < fingerprint.size(); ++i) {
    // A space goes before every fourth digit except the first, so 40 digits become ten groups with
    // no blank at either end.
    if (i > 0 && i % 4 == 0) out += ' ';
    out += fingerprint[i];
  }
  return out;
}

}  // namespace fennrow
