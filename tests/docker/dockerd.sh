#!/bin/bash
# Starts, stops and restarts the real-Docker suite's own dockerd, by PID, and
# picks its storage driver.
#
#   dockerd.sh start|stop|restart|storage-driver
#
# Its state lives in $FENNROW_DOCKER_TEST_ROOT: dockerd.flags (one flag a
# line, read at every start, so a test may add one), dockerd.pid, dockerd.log.
# `start` waits until `docker info` answers and fails when dockerd exits
# first (a daemon.json it refuses, for instance).
set -uo pipefail

root=${FENNROW_DOCKER_TEST_ROOT:?}
pidfile=$root/dockerd.pid
docker=/usr/bin/docker

running() { [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

start() {
  running && { echo "dockerd.sh: dockerd already runs (PID $(cat "$pidfile"))" >&2; return 1; }
  mapfile -t flags < "$root/dockerd.flags"
  # Its own session and no descriptor of the caller's: the tool that ran
  # `systemctl restart docker` must not wait on dockerd's output.
  setsid dockerd "${flags[@]}" </dev/null >>"$root/dockerd.log" 2>&1 &
  local pid=$!
  echo "$pid" > "$pidfile"
  for _ in $(seq 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      rm -f "$pidfile"
      echo "dockerd exited while starting; its last words:" >&2
      tail -n 3 "$root/dockerd.log" >&2
      return 1
    fi
    "$docker" info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "dockerd.sh: dockerd (PID $pid) did not answer within 30 s" >&2
  return 1
}

stop() {
  running || { rm -f "$pidfile"; return 0; }
  local pid
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$pidfile"
}

# overlay2 where the kernel mounts overlays on the root's file system: layers
# and containers are then made without copying whole file trees, which vfs
# does for every one (a build, a container or a box took seconds to minutes
# more). vfs elsewhere.
storage_driver() {
  local t
  t=$(mktemp -d "$root/overlay-probe.XXXXXX") || return 1
  mkdir "$t"/{lower,upper,work,merged}
  : > "$t/lower/file"
  if mount -t overlay overlay -o "lowerdir=$t/lower,upperdir=$t/upper,workdir=$t/work" "$t/merged" 2>/dev/null; then
    umount "$t/merged"
    echo overlay2
  else
    echo vfs
  fi
  rm -rf "$t"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) stop && start ;;
  storage-driver) storage_driver ;;
  *) echo "usage: dockerd.sh start|stop|restart|storage-driver" >&2; exit 2 ;;
esac
