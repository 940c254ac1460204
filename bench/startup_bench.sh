#!/bin/bash
# Start-up time of the commands that do little: `fennrow_cli --help`, and
# `status` and `stop` in a configured worker directory, timed beside a
# trivial C++ program built by the same compiler (bench/startup/trivial.cpp,
# which prints one line with std::cout), the reference the figures are
# measured against, and the same program printing with puts, which loads
# libc alone. Medians over many interleaved runs
# (bench/startup/spawn_timer.cpp), wall clock and CPU.
#
#   bench/startup_bench.sh [-n RUNS] [-b BUILD_DIR] [-c REV] [NAME=BINARY ...]
#
# Builds fennrow_cli as a Release build with warnings as errors in BUILD_DIR
# (default: build-startup-bench) and times it. With -c, the source of commit
# REV (say the one before a change) is built in BUILD_DIR-REV and timed
# beside it, and so is each NAME=BINARY given, all interleaved.
# The stand-in `docker` first on PATH is the libc-only program, which prints
# one line; `status` and `stop` pay for its start as well as their own.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=200
build=$repo/build-startup-bench
rev=
while getopts n:b:c: opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    c) rev=$OPTARG ;;
    *) grep -m1 '^#   bench/startup_bench.sh' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

release_build() {  # source directory, build directory
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENNROW_WERROR=ON \
    -DFENNROW_BUILD_TESTS=OFF -DFENNROW_BUILD_BENCH=OFF >/dev/null
  cmake --build "$2" --target fennrow_cli >/dev/null
}
release_build "$repo" "$build"
binaries=("fennrow_cli=$build/bundle/fennrow_cli")
if [ -n "$rev" ]; then
  commit=$(git -C "$repo" rev-parse --short "$rev^{commit}")
  rm -rf "$build-$commit/src"
  mkdir -p "$build-$commit/src"
  git -C "$repo" archive "$commit" | tar -x -C "$build-$commit/src"
  release_build "$build-$commit/src" "$build-$commit/build"
  binaries+=("$commit=$build-$commit/build/bundle/fennrow_cli")
fi
binaries+=("$@")
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/fennrow-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/worker" "$work/home"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/spawn_timer" "$repo/bench/startup/spawn_timer.cpp"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/trivial" "$repo/bench/startup/trivial.cpp"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -DFENNROW_LIBC_ONLY -o "$work/bin/docker" "$repo/bench/startup/trivial.cpp"
printf 'SERVER_IP=10.1.2.3\nWORKER_IP=203.0.113.9\nHW_TOKEN=bench-token-0000\n' >"$work/worker/.env"

commands=("trivial C++ program" "$work" "$work/trivial" ::: "trivial, libc only (docker)" "$work" "$work/bin/docker")
for entry in "${binaries[@]}"; do
  name=${entry%%=*} binary=${entry#*=}
  [ -x "$binary" ] || { echo "not an executable: $binary" >&2; exit 2; }
  # Every command must do what it does for an operator, or its time means nothing.
  out=$(cd "$work/worker" && PATH=$work/bin HOME=$work/home "$binary" status)
  [[ $out == *"Hardware Token: ************0000"*"NAME   STATUS"* ]] || {
    echo "$name status does not show the stand-in's table:" >&2
    echo "$out" >&2
    exit 1
  }
  commands+=(::: "$name --help" "$work" "$binary" --help)
  commands+=(::: "$name status" "$work/worker" "$binary" status)
  commands+=(::: "$name stop" "$work/worker" "$binary" stop)
done

echo "host: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); compiler: $cxx"
for entry in "${binaries[@]}"; do
  name=${entry%%=*} binary=${entry#*=}
  echo "$name: $binary loads $(ldd "$binary" | grep -c '=>') libraries at start-up"
done
PATH=$work/bin HOME=$work/home "$work/spawn_timer" "$runs" "${commands[@]}"
