#!/bin/bash
# The real-Docker suite (run.sh) on a host of another Debian release: in a
# plain box of tests/hosts/box.sh (that release's root, no init, so the
# suite starts its own dockerd as it does on this machine), with that
# release's Docker, Compose, tmux, Redis, registry, Python and ntpdate. On
# Debian 13 that is docker.io 26 with the Go Compose v2 plugin and BuildKit.
#
#   tests/docker/in_box.sh RELEASE [path/to/fennrow_cli]
#
# The suite and what it needs (tests/docker, tests/support, scripts/lib,
# docs, the tool) are copied into the box; the box's copy of the Debian 12 root that
# boxes import as python:3.11-slim is the suite's base image. Its dockerd
# keeps its data in the box's /tmp, a volume on the machine's file system,
# so it uses overlay2 where this machine can. Its networks come from
# 10.214.0.0/16 (this machine's suite takes 10.213.0.0/16). Prints the
# suite's output; exits with its status, or 0 with "SKIPPED: ..." where
# boxes cannot run here. Runs of it take turns on a lock of their own,
# /tmp/fennrow-real-docker-box.lock, not the box lock: like the suite on
# this machine, it shares nothing with other box runs (the fleet may run
# meanwhile).
set -uo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
BOX_LOCK=/tmp/fennrow-real-docker-box.lock
. "$repo/tests/hosts/box.sh"

# All of it is one function, read whole before it runs.
main() {
  local release=${1:?usage: in_box.sh RELEASE [path/to/fennrow_cli]} tool=${2:-$repo/build/bundle/fennrow_cli}
  [ -x "$tool" ] || { echo "real-Docker suite ($release): build the tool first ($tool not found)" >&2; exit 1; }
  box__known_release "$release" || exit 2
  box_dockerd_start # SKIPPED + exit 0 where it cannot run; cleanup traps from here on
  local name=real-docker-$release src=/opt/fennrow-src t0=$EPOCHREALTIME
  box_start_plain "$name" "$release" || exit 1
  echo "real-Docker suite ($release): box ready in $(box__since "$t0") s"
  box_exec "$name" mkdir -p "$src/tests" "$src/scripts" /opt/fennrow-cache || exit 1
  box_copy_in "$name" "$repo/tests/docker" "$src/tests/docker" &&
    box_copy_in "$name" "$repo/tests/support" "$src/tests/support" &&
    box_copy_in "$name" "$repo/scripts/lib" "$src/scripts/lib" &&
    box_copy_in "$name" "$repo/docs" "$src/docs" &&
    box_copy_in "$name" "$tool" "$src/fennrow_cli" || exit 1
  box_exec "$name" ln -sf /usr/share/fennrow-box/base.tar /opt/fennrow-cache/debian-bookworm-minbase-slim.tar || exit 1

  # An interrupt reaches the suite inside first, so that its own clean-up
  # runs before the box goes.
  suite_in_box() {
    box_exec "$name" env FENNROW_TEST_CACHE=/opt/fennrow-cache FENNROW_DOCKER_TEST_POOL=10.214.0.0/16 "$BOX_DOCKERD_ENV" \
      "$src/tests/docker/run.sh" "$src/fennrow_cli" &
    suite_pid=$!
    local rc=0
    wait "$suite_pid" || rc=$?
    suite_pid=
    return "$rc"
  }
  stop_suite_in_box() {
    [ -n "${suite_pid:-}" ] || return 0
    box_exec "$name" pkill -TERM -f "^/bin/bash $src/tests/docker/run.sh" 2>/dev/null
    for _ in $(seq 120); do kill -0 "$suite_pid" 2>/dev/null || return 0; sleep 0.5; done
  }
  box_atexit stop_suite_in_box
  suite_in_box
}

main "$@"
