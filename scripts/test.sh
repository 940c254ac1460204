#!/bin/bash
# Sets up, checks, builds and runs every test suite. The stages, each timed:
#   setup      the Debian packages (scripts/setup.sh)
#   checks     formatting (clang-format) and the layers of the folders
#   package    an optimised build of the tool alone, with the distribution's
#              hardening flags, into build-release/, and the Debian package
#              made and checked from it (tests/package/run.sh);
#              build-release/bundle/fennrow_cli and the .deb are what the
#              real-Docker and fleet suites use
#   suites     the real-Docker suite on this machine (Debian 12), the same
#              suite on a Debian 13 host (a box: Docker 26, Compose v2) and
#              the fleet of both releases (see suite), in the background:
#              both real-Docker suites from here on, beside the sanitized
#              stage; the fleet once the sanitized tests have ended. The
#              test hosts' roots are built (or found in the cache) from the
#              start on, beside the builds: they wait on the network.
#   sanitized  one AddressSanitizer + UndefinedBehaviorSanitizer build of the
#              tool and all tests; then every unit and end-to-end test runs
#              under it while the real-Docker suite goes on (their time
#              limits are set for a loaded machine)
#   fuzz       the libFuzzer targets (clang, tests/fuzz/run.sh), each run
#              8 s on its seed corpus; last, once the suites have ended,
#              since each fuzzer keeps a core busy
# The fleet waits for the sanitized tests because on two cores the three
# together made its hosts' commands several times slower (a play's check of
# `docker compose version` in a host ran past its 8 s limit); beside the
# real-Docker suite alone its plays keep their pace.
# ccache speeds up the builds where it is installed. FENNROW_SKIP_SANITIZERS=1
# builds the tests without sanitizers (faster, for a quick local run).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# ccache (where installed) hashes paths relative to the checkout, so that a
# fresh clone reuses what an earlier clone compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
timings=()

# stage NAME COMMAND...: runs a stage and records its wall time.
stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  # (Run plainly, so that `set -e` holds inside; a failure ends the run,
  # and print_timings names the stage it ended in.)
  current_stage=$name current_start=$start
  "$@"
  current_stage=
  timings+=("$(printf '%-15s %4d s' "$name" $((SECONDS - start)))")
  echo "=== $name took $((SECONDS - start)) s"
}

setup() { ./scripts/setup.sh; }

checks() {
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
  ./scripts/check_layers.sh
}

sanitized_build() {
  local flags=(-DFENNROW_SANITIZE=ON)
  [ "${FENNROW_SKIP_SANITIZERS:-0}" = "1" ] && flags=(-DFENNROW_SANITIZE=OFF)
  # -O1 keeps the instrumented code under test quick; the test files, mostly
  # expanded assertion macros, build at -O0 in a third less time. -g1 gives
  # the sanitizers' reports file and line at a fraction of full debug
  # information's link time. A unity build parses the headers (GoogleTest,
  # JSON) once for several sources: about half the compile time. Developer
  # builds stay one object a source, which also catches a missing include.
  # A unity file includes its sources by absolute path, so __FILE__ (in every
  # GoogleTest assertion) would name this checkout and ccache would miss in
  # a fresh clone elsewhere: -ffile-prefix-map makes those names relative.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$PWD/=" \
    -DCMAKE_UNITY_BUILD=ON -DFENNROW_TEST_CXX_FLAGS=-O0 "${flags[@]}" -DFENNROW_BUILD_BENCH=OFF -DFENNROW_WERROR=ON >/dev/null
  cmake --build build-asan -j "$jobs"
}

sanitized_tests() {
  # Many tests wait on time limits or child processes rather than compute:
  # twice as many at once as there are cores keeps the cores busy.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$((jobs * 2))"
}

# The suites beyond CTest. The real-Docker suite drives the machine's Docker
# (under the machine-wide lock); the fleet's test hosts run on a dockerd of
# their own that shares nothing with it: they run side by side, each into its
# own log, shown whole when both have ended.
suite() {  # NAME [LOCK] COMMAND...: runs a suite into its log; notes its status and time
  local name=$1 start=$SECONDS rc=0 child
  shift
  # The suite itself is this function's child (the lock is taken on a
  # descriptor it inherits), so that a TERM sent here reaches it and its own
  # clean-up runs.
  (
    if [ "$1" = --lock ]; then
      exec 9>>"$2"
      flock 9
      shift 2
    fi
    exec "$@"
  ) >"$logs/$name.log" 2>&1 &
  child=$!
  trap 'kill -TERM "$child" 2>/dev/null' TERM
  wait "$child" || rc=$?
  # After a TERM, wait for the suite's own clean-up.
  while kill -0 "$child" 2>/dev/null; do
    rc=0
    wait "$child" || rc=$?
  done
  echo "$rc $((SECONDS - start))" >"$logs/$name.result"
}
logs=$PWD/build-release/suite-logs
# The test hosts' roots (tests/hosts/box.sh): built once, then taken from
# the cache; the suites that need one wait for this build of it.
roots_start() {
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "=== roots: the test hosts' roots, in the background (log in $logs)"
  suite roots bash -c '. tests/hosts/box.sh && box_image_tarball bookworm && box_image_tarball trixie' &
  suite_pids+=($!)
  suite_names+=(roots)
}
background() {  # NAME COMMAND...: a suite started in the background
  echo "=== $1: started in the background (log in $logs)"
  suites_began=${suites_began:-$SECONDS}
  suite "$@" &
  suite_pids+=($!)
  suite_names+=("$1")
}
real_docker_start() {
  background real-docker --lock /tmp/fennrow-real-docker.lock tests/docker/run.sh build-release/bundle/fennrow_cli
  background real-docker-13 tests/docker/in_box.sh trixie build-release/bundle/fennrow_cli
}
fleet_start() {
  background fleet env FENNROW_FLEET_KEEP="$logs/fleet-plays" tests/fleet/run.sh "$(ls build-release/fennrow-cli_*.deb)"
}
suites_end() {  # waits for all; shows their logs; fails when one failed
  local name rc secs status=0
  wait "${suite_pids[@]}"
  suite_pids=()
  for name in "${suite_names[@]}"; do  # each prints SKIPPED where it cannot run
    echo "=== $name"
    cat "$logs/$name.log"
    rc=1 secs=?
    [ -s "$logs/$name.result" ] && read -r rc secs <"$logs/$name.result"
    echo "=== $name took $secs s (status $rc)"
    timings+=("$(printf '%-15s %4s s' "$name" "$secs")")
    [ "$rc" = 0 ] || status=1
  done
  timings+=("$(printf '%-15s %4d s' "suites (wall)" $((SECONDS - suites_began)))")
  return "$status"
}
# A run that fails or is stopped early stops the suites too, and waits for
# their own clean-up (bash runs background jobs of a script with SIGINT
# ignored: only this reaches them).
stop_suites() {
  local p
  for p in "${suite_pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${suite_pids[@]}"; do wait "$p" 2>/dev/null; done
  print_timings
}
print_timings() {  # once, also when a stage failed
  [ -n "${timings_printed:-}" ] && return
  timings_printed=1
  [ -n "${current_stage:-}" ] &&
    timings+=("$(printf '%-15s %4d s (failed or stopped)' "$current_stage" $((SECONDS - current_start)))")
  echo "=== timings"
  printf '%s\n' "${timings[@]}"
  printf '%-15s %4d s (load now: %s)\n' total "$SECONDS" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
suite_pids=()
suite_names=()
trap stop_suites EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stage setup setup
roots_start
stage checks checks
stage package ./tests/package/run.sh "$PWD/build-release"
real_docker_start
stage sanitized-build sanitized_build
stage sanitized-tests sanitized_tests
fleet_start
suites_status=0
suites_end || suites_status=1
fuzz_status=0
stage fuzz ./tests/fuzz/run.sh 8 "$PWD/build-fuzz" || fuzz_status=1

print_timings
if [ "$suites_status" != 0 ]; then
  echo "=== a suite in the background failed: see its log above" >&2
  exit 1
fi
if [ "$fuzz_status" != 0 ]; then
  echo "=== a fuzz target crashed or did not run: see the fuzz stage above" >&2
  exit 1
fi
