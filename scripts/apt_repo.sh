#!/bin/bash
# Publishes fennrow-cli packages as a signed apt repository that any static
# web server can serve:
#
#   scripts/apt_repo.sh --repo DIR --gnupghome KEYDIR [--suite stable] [--key-expiry 2y]
#                       [--valid-for 14d] [--refresh | DEB...]
#
# DIR/pool/main/ keeps every package ever added (a version already there is
# left as it is; another file under the same name is refused), and
# dists/SUITE/ is made again from the whole pool by apt-ftparchive: Packages
# (and .gz) per architecture, Release, InRelease and Release.gpg, signed by
# the secret key in KEYDIR (a GnuPG home kept off the web server). When
# KEYDIR holds no secret key, an ed25519 signing key is made there (no
# passphrase; expiring after --key-expiry). With --add-key FILE (repeatable),
# further public keys are shipped in the keyring too: publish the next key's
# public half with the current key's signature, then switch KEYDIR.
#
# Release carries Valid-Until, --valid-for after its Date (default 14d;
# s, m, h, d or w): apt refuses a Release past it, so an old signed Release
# replayed by a mirror or a man in the middle cannot hold hosts on an old
# version for longer than that. --refresh signs the unchanged repository
# again with a new Date and Valid-Until; run it from a cron job or a timer
# well within --valid-for (daily, for two weeks), e.g.
#   0 4 * * *  scripts/apt_repo.sh --repo /srv/www/fennrow --gnupghome ~/fennrow-signing-key --refresh
#
# The public keyring hosts must trust is written beside the repository:
# DIR/fennrow-archive-keyring.asc (armored) and .gpg (binary), with the
# fingerprints in DIR/fennrow-archive-keyring.fingerprints.
#
# A host consumes it with a deb822 source, e.g.
#   /etc/apt/keyrings/fennrow-archive-keyring.asc  (the file above)
#   /etc/apt/sources.list.d/fennrow.sources:
#     Types: deb
#     URIs: https://packages.example.com/fennrow
#     Suites: stable
#     Components: main
#     Signed-By: /etc/apt/keyrings/fennrow-archive-keyring.asc
set -euo pipefail

usage() { sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

repo= gnupghome= suite=stable expiry=2y valid_for=14d refresh=0
add_keys=() debs=()
while [ $# -gt 0 ]; do
  case $1 in
    --repo) repo=${2:?}; shift 2 ;;
    --gnupghome) gnupghome=${2:?}; shift 2 ;;
    --suite) suite=${2:?}; shift 2 ;;
    --key-expiry) expiry=${2:?}; shift 2 ;;
    --add-key) add_keys+=("${2:?}"); shift 2 ;;
    --valid-for) valid_for=${2:?}; shift 2 ;;
    --refresh) refresh=1; shift ;;
    -h|--help) usage ;;
    --) shift; debs+=("$@"); break ;;
    -*) echo "apt_repo: unknown option $1" >&2; usage ;;
    *) debs+=("$1"); shift ;;
  esac
done
[ -n "$repo" ] && [ -n "$gnupghome" ] || usage
[[ $suite =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || { echo "apt_repo: bad suite name '$suite'" >&2; exit 2; }
[ "$refresh" = 0 ] || [ ${#debs[@]} = 0 ] || { echo "apt_repo: --refresh adds no package" >&2; exit 2; }
[[ $valid_for =~ ^([1-9][0-9]*)([smhdw]?)$ ]] || { echo "apt_repo: bad --valid-for '$valid_for' (e.g. 14d)" >&2; exit 2; }
declare -A unit_seconds=([s]=1 [m]=60 [h]=3600 [d]=86400 [w]=604800)
valid_seconds=$((BASH_REMATCH[1] * unit_seconds[${BASH_REMATCH[2]:-s}]))
[ "$refresh" = 0 ] || [ -d "$repo/dists/$suite" ] || { echo "apt_repo: nothing to refresh in $repo" >&2; exit 1; }
for tool in apt-ftparchive gpg dpkg-deb gzip; do
  command -v "$tool" >/dev/null || { echo "apt_repo: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

mkdir -p "$repo/pool/main"
install -d -m 700 "$gnupghome"
export GNUPGHOME=$gnupghome
gpg_q() { gpg --batch --quiet --no-tty "$@"; }

# --- the signing key --------------------------------------------------------
if [ -z "$(gpg_q --list-secret-keys --with-colons 2>/dev/null | grep '^sec')" ]; then
  gpg_q --passphrase '' --quick-generate-key "Fennrow packages (apt repository signing key)" ed25519 sign "$expiry"
  echo "apt_repo: made a signing key in $gnupghome (expires: $expiry)"
fi
signer=$(gpg_q --list-secret-keys --with-colons | awk -F: '$1 == "fpr" {print $10; exit}')

# --- the pool ---------------------------------------------------------------
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb
  name=${name//:/%3a}
  target=$repo/pool/main/$name
  if [ -e "$target" ]; then
    cmp -s "$deb" "$target" || { echo "apt_repo: $name is in the pool already, with other content: refused" >&2; exit 1; }
    echo "apt_repo: $name is in the pool already"
  else
    cp -- "$deb" "$target.tmp" && mv -f -- "$target.tmp" "$target"
    echo "apt_repo: added $name"
  fi
done

# --- the indices --------------------------------------------------------------
cd "$repo"
mapfile -t arches < <(for d in pool/main/*.deb; do [ -e "$d" ] && dpkg-deb -f "$d" Architecture; done | sort -u)
[ ${#arches[@]} -gt 0 ] || { echo "apt_repo: the pool is empty" >&2; exit 1; }
# Packages of architecture "all" are listed under every other architecture.
binary_arches=()
for a in "${arches[@]}"; do [ "$a" = all ] || binary_arches+=("$a"); done
[ ${#binary_arches[@]} -gt 0 ] || binary_arches=(amd64)
new=dists/.$suite.new
rm -rf "$new"
for a in "${binary_arches[@]}"; do
  mkdir -p "$new/main/binary-$a"
  apt-ftparchive --arch "$a" packages pool/main >"$new/main/binary-$a/Packages"
  gzip -9 -n -k "$new/main/binary-$a/Packages"
done
apt-ftparchive \
  -o "APT::FTPArchive::Release::Origin=Fennrow" \
  -o "APT::FTPArchive::Release::Label=Fennrow" \
  -o "APT::FTPArchive::Release::Suite=$suite" \
  -o "APT::FTPArchive::Release::Codename=$suite" \
  -o "APT::FTPArchive::Release::Components=main" \
  -o "APT::FTPArchive::Release::Architectures=${binary_arches[*]}" \
  -o "APT::FTPArchive::Release::ValidTime=$valid_seconds" \
  release "$new" >"$new/Release.tmp"
mv "$new/Release.tmp" "$new/Release"
gpg_q --local-user "$signer" --digest-algo SHA512 --clearsign -o "$new/InRelease" "$new/Release"
gpg_q --local-user "$signer" --digest-algo SHA512 --armor --detach-sign -o "$new/Release.gpg" "$new/Release"
# The suite's directory is swapped whole: a client never reads a Release
# whose Packages are not there yet (the pool only grows).
old=dists/.$suite.old
rm -rf "$old"
[ -d "dists/$suite" ] && mv "dists/$suite" "$old"
mv "$new" "dists/$suite"
rm -rf "$old"

# --- the public keyring -------------------------------------------------------
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
gpg_q --export "$signer" | GNUPGHOME=$keyring_home gpg_q --import
for k in "${add_keys[@]}"; do GNUPGHOME=$keyring_home gpg_q --import "$k"; done
GNUPGHOME=$keyring_home gpg_q --armor --export >fennrow-archive-keyring.asc.tmp
GNUPGHOME=$keyring_home gpg_q --export >fennrow-archive-keyring.gpg.tmp
GNUPGHOME=$keyring_home gpg_q --list-keys --with-colons | awk -F: '$1 == "fpr" {print $10}' \
  >fennrow-archive-keyring.fingerprints.tmp
for f in asc gpg fingerprints; do mv -f "fennrow-archive-keyring.$f.tmp" "fennrow-archive-keyring.$f"; done
echo "apt_repo: dists/$suite signed by $signer, $(sed -n 's/^Valid-Until: /valid until /p' "dists/$suite/Release");" \
  "$(ls pool/main | wc -l) package(s) in the pool"
