#!/bin/bash
# scripts/apt_repo.sh, checked with apt itself on this machine (its own
# lists, cache and sources in a throw-away directory; nothing installed):
#
#   tests/package/apt_repo.sh PACKAGE.deb
#
# A repository made from the package verifies with the keyring it ships and
# offers the version; a second version added keeps the first; a file of the
# same name and version with other content is refused; the same repository
# read with another key is refused by apt; a key given with --add-key is in
# the shipped keyring beside the signing key; Release is valid for two
# weeks, --refresh signs it again, and apt refuses it once Valid-Until has
# passed; the role's fingerprint reader agrees with gpg. Prints "ok: ..."
# per check; exits 1 when one failed.
set -uo pipefail

deb=$(realpath -- "${1:?usage: apt_repo.sh PACKAGE.deb}")
repo=$(cd "$(dirname "$0")/../.." && pwd)
# apt reads the keyrings as its own user: the directory must be readable.
root=$(mktemp -d /tmp/fennrow-apt-repo.XXXXXX)
chmod 755 "$root"
trap 'rm -rf "$root"' EXIT
failures=0
ok() { echo "ok: $*"; }
bad() { echo "FAILED: $*"; failures=$((failures + 1)); }
expect() {  # NAME CMD...: CMD succeeds
  local name=$1
  shift
  if "$@" >"$root/last.out" 2>&1; then ok "$name"; else bad "$name"; sed 's/^/   | /' "$root/last.out" | tail -n 8; fi
}
refuse() {  # NAME CMD...: CMD fails
  local name=$1
  shift
  if "$@" >"$root/last.out" 2>&1; then bad "$name (it succeeded)"; else ok "$name"; fi
}

make_repo() { "$repo/scripts/apt_repo.sh" --repo "$root/repo" --gnupghome "$root/key" "$@"; }
repack() {  # VERSION OUT [EXTRA-FILE]: the package again, another version
  local d=$root/repack
  rm -rf "$d"
  dpkg-deb -R "$deb" "$d"
  sed -i "s/^Version: .*/Version: $1/" "$d/DEBIAN/control"
  [ -z "${3:-}" ] || echo "$3" >>"$d/usr/share/doc/fennrow-cli/copyright"
  dpkg-deb -b -Zgzip -z1 --root-owner-group "$d" "$2" >/dev/null
}
apt_opts() {  # KEYRING: apt options reading only the repository, with only that key
  cat >"$root/test.sources" <<EOF
Types: deb
URIs: file:$root/repo
Suites: stable
Components: main
Signed-By: $1
EOF
  mkdir -p "$root/lists/partial" "$root/cache/archives/partial"
  # Valid-Until (which needs Check-Date too) is checked as on a host with
  # apt's defaults: this machine's configuration turns both off for its own
  # mirror.
  opts=(-o "Dir::Etc::sourcelist=$root/test.sources" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$root/lists"
    -o "Dir::Cache=$root/cache" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Get::List-Cleanup=0
    -o Debug::NoLocking=1 -o Acquire::Check-Valid-Until=true -o Acquire::Check-Date=true)
}
versions() { apt-cache "${opts[@]}" madison fennrow-cli | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort | tr '\n' ' '; }
apt_update_clean() {  # apt-get update ends with 0 and says no E: or W:
  apt-get "${opts[@]}" update >"$root/update.out" 2>&1 && ! grep -qE '^(E|W):' "$root/update.out"
}

version=$(dpkg-deb -f "$deb" Version)
expect "a repository made from the package (a new signing key)" make_repo "$deb"
expect "its keyring holds one key, the signing one" test "$(wc -l <"$root/repo/fennrow-archive-keyring.fingerprints")" = 1
apt_opts "$root/repo/fennrow-archive-keyring.asc"
expect "apt reads it, verified by the shipped keyring (armored)" apt_update_clean
expect "apt offers $version" test "$(versions)" = "$version "
apt_opts "$root/repo/fennrow-archive-keyring.gpg"
expect "and by the binary keyring too" apt_update_clean

repack "$version+two" "$root/two.deb"
expect "a second version added" make_repo "$root/two.deb"
expect "apt reads it again" apt_update_clean
expect "apt offers both versions" test "$(versions)" = "$(printf '%s\n' "$version" "$version+two" | sort | tr '\n' ' ')"
expect "adding the same file again changes nothing" make_repo "$root/two.deb"
repack "$version+two" "$root/two-other.deb" "other content"
refuse "a file of the same name and version with other content is refused" make_repo "$root/two-other.deb"
expect "and the pool still holds the first" cmp "$root/two.deb" "$root/repo/pool/main/fennrow-cli_${version}+two_$(dpkg-deb -f "$deb" Architecture).deb"

# Another key: apt refuses the repository with it alone.
install -d -m 700 "$root/other-key"
GNUPGHOME=$root/other-key gpg --batch --quiet --passphrase '' --quick-generate-key other ed25519 sign 1d
GNUPGHOME=$root/other-key gpg --batch --armor --export >"$root/other.asc"
chmod 644 "$root/other.asc"
rm -rf "$root/lists"
apt_opts "$root/other.asc"
refuse "apt refuses the repository read with another key" apt_update_clean
expect "saying it is not signed by a key it has" grep -q "NO_PUBKEY" "$root/update.out"

# Rotation: the next key shipped beside the signing key; apt accepts the
# repository with the two-key keyring.
expect "--add-key ships a second key" make_repo --add-key "$root/other.asc"
expect "the keyring holds two keys" test "$(wc -l <"$root/repo/fennrow-archive-keyring.fingerprints")" = 2
rm -rf "$root/lists"
apt_opts "$root/repo/fennrow-archive-keyring.asc"
expect "apt reads the repository with the two-key keyring" apt_update_clean

# The role reads the keyrings' fingerprints without gpg: the same as gpg's.
fingerprints() {  # FILE: the role's reader's fingerprints, sorted
  python3 -c "$(cat "$repo/deploy/ansible/roles/fennrow_worker/files/keyring_fingerprints.py")" "$1" | cut -f2 | sort
}
for f in asc gpg; do
  expect "the role's fingerprint reader agrees with gpg (.$f)" test \
    "$(fingerprints "$root/repo/fennrow-archive-keyring.$f")" = "$(sort "$root/repo/fennrow-archive-keyring.fingerprints")"
done

# Valid-Until: two weeks after Date by default; --refresh signs the same
# repository again; past Valid-Until apt refuses it (a replayed Release).
release_field() { sed -n "s/^$1: //p" "$root/repo/dists/stable/Release"; }
expect "Release is valid for two weeks" test \
  $(($(date -d "$(release_field Valid-Until)" +%s) - $(date -d "$(release_field Date)" +%s))) = 1209600
signed_before=$(cat "$root/repo/dists/stable/InRelease")
sleep 1
expect "--refresh signs the unchanged repository again" make_repo --refresh
expect "with a new Date and signature" test "$(cat "$root/repo/dists/stable/InRelease")" != "$signed_before"
expect "and the same packages" test "$(versions)" = "$(printf '%s\n' "$version" "$version+two" | sort | tr '\n' ' ')"
expect "--refresh with --valid-for 1s" make_repo --refresh --valid-for 1s
sleep 2
rm -rf "$root/lists"
apt_opts "$root/repo/fennrow-archive-keyring.asc"
refuse "apt refuses the repository once Valid-Until has passed" apt_update_clean
expect "saying it is expired" grep -q "is expired" "$root/update.out"
refuse "--refresh refuses a package" make_repo --refresh "$deb"

[ "$failures" = 0 ] || { echo "apt repository: $failures check(s) failed"; exit 1; }
