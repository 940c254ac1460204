#!/bin/bash
# Prints the path of a tarball holding a minimal Debian root file system,
# building it with debootstrap on first use (about a minute) and keeping it
# in a cache between runs: bookworm's is the real-Docker suite's base image
# (python:3.11-slim) and the start of Debian 12 test hosts, trixie's the
# start of Debian 13 test hosts (tests/hosts/box.sh). Package lists,
# caches, translations and documentation are left out: with the vfs storage
# driver every layer and container is a full copy, so size is time.
#
#   tests/docker/base_image.sh [CACHE_DIR [RELEASE]]
#      (default /var/cache/fennrow-test, bookworm)
set -euo pipefail

cache=${1:-${FENNROW_TEST_CACHE:-/var/cache/fennrow-test}}
release=${2:-bookworm}
case $release in
  bookworm | trixie) ;;
  *) echo "base_image: unknown release '$release' (bookworm or trixie)" >&2; exit 2 ;;
esac
tarball=$cache/debian-$release-minbase-slim.tar
if [ -s "$tarball" ]; then echo "$tarball"; exit 0; fi

# The Debian mirror apt already uses (no other host is reachable).
mirror=$(
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' || true
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      awk '{for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {print $i; break}}' || true
  } | grep -v -- '-security' | head -n1 || true
)
[ -n "$mirror" ] || { echo "base_image: no Debian mirror found in apt's sources" >&2; exit 1; }

mkdir -p "$cache"
# One builder at a time; the next finds the tarball made.
exec 8>>"$cache/.debian-$release.lock"
flock 8
if [ -s "$tarball" ]; then echo "$tarball"; exit 0; fi
command -v debootstrap >/dev/null || { echo "base_image: debootstrap is not installed" >&2; exit 1; }
work=$(mktemp -d "$cache/rootfs.XXXXXX")
trap 'rm -rf "$work"' EXIT
debootstrap --variant=minbase "$release" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
tar -C "$work/root" --exclude=./var/lib/apt/lists --exclude=./var/cache/apt --exclude=./usr/share/locale \
  --exclude=./usr/share/doc --exclude=./usr/share/man --exclude=./usr/share/info -cf "$work/rootfs.tar" .
mv "$work/rootfs.tar" "$tarball"
echo "$tarball"
