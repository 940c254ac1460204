#!/bin/bash
# Installs everything fennrow_cli needs to build and test, from Debian's or
# Ubuntu's packages. Idempotent; works as root or through sudo.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache lld clang-format clang libclang-rt-dev
  libcurl4-openssl-dev libarchive-dev zlib1g-dev libisal-dev isal nlohmann-json3-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server tmux python3 python3-venv openssl curl tar gzip
  python3-psutil python3-docker python3-uvicorn python3-fastapi
  dpkg-dev file lintian bash-completion man-db groff-base
  docker.io docker-compose docker-registry debootstrap apache2-utils ntpdate
  ansible-core python3-jsonschema openssh-client strace apt-utils gnupg
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
