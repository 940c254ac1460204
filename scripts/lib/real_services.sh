# shellcheck shell=bash
# The control plane and the registry that the suites running the real tool
# against a real Docker engine share (tests/docker/run.sh,
# tests/fleet/run.sh): a real redis-server on free loopback addresses and
# Debian's docker-registry with basic auth (user AWS) and TLS from the
# throw-away CA. Sourced, not run; both add their PIDs to the caller's array
# `pids` of processes it stops at the end.
#
#   start_control_planes ROOT COUNT
#     One redis-server on port 6379 of COUNT loopback addresses 127.0.0.N
#     that nothing listens on yet; sets the array `cps`. Returns 1 when it
#     does not answer.
#
#   start_test_registry ROOT
#     The CA in ROOT/ca (made unless there), a random password for AWS
#     (`registry_password`), the registry on a free port (`reg_port`) with
#     its data under ROOT/registry, at `registry_url`
#     (https://127.0.0.1:PORT). Returns 1 when it does not answer.

real_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
real_wait_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

start_control_planes() {
  local root=$1 count=$2 n
  cps=()
  for n in $(seq 2 250); do
    (exec 3<>"/dev/tcp/127.0.0.$n/6379") 2>/dev/null || cps+=("127.0.0.$n")
    [ ${#cps[@]} = "$count" ] && break
  done
  redis-server --bind "${cps[*]}" --port 6379 --save '' --appendonly no --dir "$root" >"$root/redis.log" 2>&1 &
  pids+=($!)
  real_wait_port "${cps[0]}" 6379 || { tail -n 5 "$root/redis.log" >&2; return 1; }
}

start_test_registry() {
  local root=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  [ -f "$root/ca/server.pem" ] || bash "$here/tests/support/make_test_ca.sh" "$root/ca"
  registry_password=registry-test-password-$RANDOM$RANDOM
  printf '%s' "$registry_password" | htpasswd -iBc "$root/htpasswd" AWS 2>/dev/null
  reg_port=$(real_free_port)
  mkdir -p "$root/registry"
  cat > "$root/registry.yml" <<YML
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $root/registry
http:
  addr: 127.0.0.1:$reg_port
  tls:
    certificate: $root/ca/server.pem
    key: $root/ca/server.key
auth:
  htpasswd:
    realm: fennrow-test
    path: $root/htpasswd
YML
  docker-registry serve "$root/registry.yml" >"$root/registry.log" 2>&1 &
  pids+=($!)
  registry_url=https://127.0.0.1:$reg_port
  real_wait_port 127.0.0.1 "$reg_port" || { tail -n 5 "$root/registry.log" >&2; return 1; }
}
