#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for a given time on a
# copy of the seed corpus, then prints per target the executions, the
# executions per second, the coverage (edges) and features at the end, the
# corpus size, and whether it found a crash. Not part of CI.
#
#   tests/fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR]
#
# SECONDS_PER_TARGET defaults to 600; BUILD_DIR to build-fuzz. Crash inputs,
# if any, are left in BUILD_DIR/fuzz-out/<target>/.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-600}
build=${2:-$repo/build-fuzz}
targets=(fuzz_prompt_archive fuzz_prompt_extract)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DFENNROW_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null

printf '%-22s %8s %12s %10s %8s %8s %8s %s\n' target seconds executions "exec/s" cov ft corpus result
for t in "${targets[@]}"; do
  out="$build/fuzz-out/$t"
  rm -rf "$out" && mkdir -p "$out/corpus"
  cp "$repo/tests/fuzz/corpus/"* "$out/corpus/"
  log="$out/log.txt"
  status=0
  (cd "$out" && "$build/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -max_len=16384 \
    -artifact_prefix="$out/" corpus >"$log" 2>&1) || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(printf '%s' "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(printf '%s' "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corpus=$(ls "$out/corpus" | wc -l)
  result=ok
  [ "$status" -eq 0 ] || result="crash (see $out)"
  printf '%-22s %8s %12s %10s %8s %8s %8s %s\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "$corpus" "$result"
done
