#!/bin/bash
# Builds the libFuzzer targets with clang (every library instrumented:
# FENNROW_FUZZ=ON) and runs each for a given time on a copy of its seed
# corpus (tests/fuzz/corpus/<corpus>/, taken from the tests' own inputs),
# then prints per target the executions, the executions per second, the
# coverage (edges) and features at the end, the corpus size, and whether it
# found a crash. Exits 1 when a target crashed or could not run.
#
#   tests/fuzz/run.sh [SECONDS_PER_TARGET] [BUILD_DIR]
#
# SECONDS_PER_TARGET defaults to 600 (a campaign); CI (scripts/test.sh)
# gives each 8. BUILD_DIR defaults to build-fuzz. Crash inputs, if any, are
# left in BUILD_DIR/fuzz-out/<target>/; reproduce one with
#   BUILD_DIR/tests/fuzz/fuzz_<target> BUILD_DIR/fuzz-out/<target>/crash-...
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-600}
build=${2:-$repo/build-fuzz}
# target:corpus
targets=(prompt_archive:archive prompt_extract:archive token_answer:token_answer ip_echo:ip_echo
  settings:settings compose_ps:compose_ps command_line:command_line)

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
t0=$SECONDS
# -O1: the fuzzer's speed without -O2's build time; a unity build parses
# the headers once for several sources.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_COMPILER=clang++ -DFENNROW_FUZZ=ON -DFENNROW_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON \
  "${launcher[@]}" >/dev/null
fuzz_targets=()
for entry in "${targets[@]}"; do fuzz_targets+=("fuzz_${entry%%:*}"); done
cmake --build "$build" --target "${fuzz_targets[@]}" >"$build/fuzz-build.log" 2>&1 ||
  { tail -n 40 "$build/fuzz-build.log" >&2; echo "fuzz: the targets did not build" >&2; exit 1; }
echo "fuzz: built in $((SECONDS - t0)) s"

status=0
printf '%-16s %8s %12s %10s %8s %8s %8s %s\n' target seconds executions "exec/s" cov ft corpus result
for entry in "${targets[@]}"; do
  t=${entry%%:*} seeds=${entry#*:}
  out="$build/fuzz-out/$t"
  rm -rf "$out" && mkdir -p "$out/corpus"
  cp "$repo/tests/fuzz/corpus/$seeds/"* "$out/corpus/"
  log="$out/log.txt"
  rc=0
  # One process a target; leaks are reported at exit, crashes at once.
  (cd "$out" && "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -max_len=16384 \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/" corpus >"$log" 2>&1) || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(printf '%s' "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(printf '%s' "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corpus=$(ls "$out/corpus" | wc -l)
  result=ok
  if [ "$rc" -ne 0 ]; then
    result="crash (status $rc; see $out)"
    status=1
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 | sed 's/^/      /' >&2 || true
  fi
  printf '%-16s %8s %12s %10s %8s %8s %8s %s\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" "${cov:-?}" \
    "${ft:-?}" "$corpus" "$result"
done
echo "fuzz: all took $((SECONDS - t0)) s"
exit "$status"
