#!/bin/bash
# Start-up time of the commands that do little: `fennrow_cli --help`, and
# `status` and `stop` in a configured worker directory, timed beside a
# trivial C++ program built by the same compiler. Medians over many
# interleaved runs (bench/startup/spawn_timer.cpp), wall clock and CPU.
#
#   bench/startup_bench.sh [-n RUNS] [-b BUILD_DIR] [NAME=BINARY ...]
#
# Builds fennrow_cli as a Release build with warnings as errors in BUILD_DIR
# (default: build-startup-bench) and times it; each NAME=BINARY given (say
# before=/path/to/an/older/fennrow_cli) is timed beside it, interleaved.
# The stand-in `docker` first on PATH is the trivial program itself, which
# prints one line, so `status` and `stop` pay for one more program start
# than the reference.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=200
build=$repo/build-startup-bench
while getopts n:b: opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '7p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENNROW_WERROR=ON \
  -DFENNROW_BUILD_TESTS=OFF -DFENNROW_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fennrow_cli >/dev/null
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/fennrow-startup.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/worker" "$work/home"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/spawn_timer" "$repo/bench/startup/spawn_timer.cpp"
"$cxx" -std=c++20 -O2 -Wall -Wextra -Werror -o "$work/trivial" "$repo/bench/startup/trivial.cpp"
cp "$work/trivial" "$work/bin/docker"
printf 'SERVER_IP=10.1.2.3\nWORKER_IP=203.0.113.9\nHW_TOKEN=bench-token-0000\n' >"$work/worker/.env"

binaries=("fennrow_cli=$build/bundle/fennrow_cli" "$@")
commands=(trivial "$work" "$work/trivial")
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
