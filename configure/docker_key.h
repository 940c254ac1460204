#pragma once

// Docker's signing key, checked by fingerprint before apt is told to trust
// it: the fingerprints the setting names, the keys gpg lists in a key file,
// and whether those may go into the keyring.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennrow {

/// The fingerprints a setting names: one or more, separated by commas, each
/// 40 hexadecimal digits (either case; blanks anywhere are ignored). Upper
/// case, without blanks. Nothing when the text names none or anything else.
std::optional<std::vector<std::string>> parse_key_fingerprints(std::string_view setting);

/// A primary key as `gpg --with-colons --show-keys` lists it.
struct ListedKey {
  std::string fingerprint;  // upper case
  bool revoked = false;
};

/// The primary keys (`pub` records, each with the `fpr` record after it) in
/// gpg's colon listing, in order; subkeys are not listed.
std::vector<ListedKey> listed_primary_keys(std::string_view colons);

/// Why a key file that lists `keys` may not become the keyring, or nothing
/// when it may: it must hold at least one primary key, and every primary key
/// must be one of `allowed` and not revoked. The text names the fingerprints
/// found and the ones expected.
std::optional<std::string> key_refusal(const std::vector<ListedKey>& keys,
                                       const std::vector<std::string>& allowed);

/// A fingerprint written in groups of four, as key servers and vendors show
/// it ("9DC8 5822 9FC7 ...").
std::string spaced_fingerprint(std::string_view fingerprint);

}  // namespace fennrow
