# A private container registry for the suites that run real Docker
# (tests/docker/run.sh, tests/fleet/run.sh): Debian's docker-registry with
# basic auth (user AWS, bcrypt) and TLS from the throw-away CA on
# 127.0.0.1. Sourced, not run.
#
#   start_test_registry ROOT
#
# Makes ROOT/ca (unless there), ROOT/htpasswd, ROOT/registry.yml and the
# storage ROOT/registry; starts the registry on a free port and adds its PID
# to the caller's array `pids` of processes it stops at the end. Sets
# registry_password, reg_port and registry_url (https://127.0.0.1:PORT).
# Returns 1 when a step failed; the caller waits for the port.

start_test_registry() {
  local root=$1
  [ -e "$root/ca/ca.pem" ] || bash "$(dirname "${BASH_SOURCE[0]}")/../../tests/support/make_test_ca.sh" "$root/ca" ||
    return 1
  registry_password=registry-test-password-$RANDOM$RANDOM
  printf '%s' "$registry_password" | htpasswd -iBc "$root/htpasswd" AWS 2>/dev/null || return 1
  reg_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') ||
    return 1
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
}
