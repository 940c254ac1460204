#!/bin/bash
# Tests the Ansible role deploy/ansible/roles/fennrow_worker against six
# "hosts" on THIS machine (connection local, forks 6): each host has its own
# worker directory, HOME, tmux socket directory and sandbox root for the
# stand-ins of tests/standins/. Five share a real redis-server on a loopback
# address as their control plane; the sixth points at a loopback address
# where nothing listens. The vendor services are a local HTTPS server with a
# throw-away CA. Nothing leaves the machine.
#
# Asserts: the five end configured and provisioned (status --json exits 0 and
# validates against docs/status.schema.json), the sixth fails alone with the
# tool's message, a second run changes nothing, and the token appears in no
# Ansible output or log.
#
#   scripts/fleet_test.sh [path/to/bundle-dir]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib/vendor_services.sh"
bundle=$(realpath -- "${1:-$repo/build/bundle}")
[ -x "$bundle/fennrow_cli" ] || { echo "fleet: build the tool first ($bundle/fennrow_cli not found)" >&2; exit 1; }
command -v ansible-playbook >/dev/null || { echo "fleet: ansible-playbook not installed (scripts/setup.sh)" >&2; exit 1; }

root=$(mktemp -d "${TMPDIR:-/tmp}/fennrow-fleet.XXXXXX")
pids=()
hosts=(w1 w2 w3 w4 w5 w6)
cleanup() {
  for h in "${hosts[@]}"; do TMUX_TMPDIR="$root/hosts/$h/tmux" tmux kill-server 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
started=$(date +%s.%N)

mkdir -p "$root"/{bin,wheels,ansible-tmp}
cp "$repo"/tests/standins/* "$root/bin/"
python3 "$repo/tests/support/make_standin_wheels.py" "$root/wheels" psutil docker uvicorn fastapi

free_loopback() {  # a random 127.a.b.c with nothing on port 6379 (other tests use the low ones)
  for _ in $(seq 200); do
    local ip=127.$((RANDOM % 250 + 1)).$((RANDOM % 256)).$((RANDOM % 250 + 1))
    if ! (exec 3<>"/dev/tcp/$ip/6379") 2>/dev/null; then echo "$ip"; return; fi
  done
  return 1
}
cp_ip=$(free_loopback) || fail "no free loopback address"
redis-server --bind "$cp_ip" --port 6379 --save '' --appendonly no --dir "$root" >"$root/redis.log" 2>&1 &
pids+=($!)
dead_ip=$(free_loopback) || fail "no second free loopback address"
[ "$dead_ip" != "$cp_ip" ] || fail "the two loopback addresses are the same"

start_vendor_services "$root" 127.0.0.1 fleet-registry-password https://registry.fleet.test \
  library/fleet-prompts.jsonl Fleet 100 || fail "HTTPS server did not start"
for _ in $(seq 50); do (exec 3<>"/dev/tcp/$cp_ip/6379") 2>/dev/null && break; sleep 0.1; done

token="fleet-hw-token-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
svc=$vendor_url
inv="$root/inventory.yml"
{
  echo "fennrow_workers:"
  echo "  vars:"
  echo "    ansible_connection: local"
  echo "    ansible_python_interpreter: /usr/bin/python3"
  echo "    fennrow_bundle_dir: $bundle"
  echo "    fennrow_accelerator_type: cpu"
  echo "    fennrow_nofile: ''"
  echo "    fennrow_hw_token: $token"
  echo "  hosts:"
  for h in "${hosts[@]}"; do
    d="$root/hosts/$h"
    mkdir -p "$d"/{work,home,tmux,hostroot/etc,hostroot/usr/share/keyrings}
    chmod 700 "$d/tmux"
    cp_for=$cp_ip; [ "$h" = w6 ] && cp_for=$dead_ip
    echo "    $h:"
    echo "      fennrow_install_dir: $d/opt"
    echo "      fennrow_work_dir: $d/work"
    echo "      fennrow_control_plane: $cp_for"
    echo "      fennrow_environment:"
    echo "        PATH: $root/bin:$PATH"
    echo "        HOME: $d/home"
    echo "        TMUX_TMPDIR: $d/tmux"
    echo "        FENNROW_SANDBOX_ROOT: $d/hostroot"
    echo "        STANDIN_LOG: $d/calls.log"
    echo "        SSL_CERT_FILE: $root/ca/ca.pem"
    echo "        CURL_CA_BUNDLE: $root/ca/ca.pem"
    for s in FENNROW_IP_ECHO_URL FENNROW_BACKEND_URL FENNROW_CONTENT_URL FENNROW_DOCKER_REPO_URL; do
      echo "        $s: $svc"
    done
    echo "        FENNROW_NTP_SERVER: 127.0.0.1"
    echo "        PIP_NO_INDEX: '1'"
    echo "        PIP_FIND_LINKS: $root/wheels"
    echo "        PIP_DISABLE_PIP_VERSION_CHECK: '1'"
  done
} > "$inv"

export ANSIBLE_LOCAL_TEMP="$root/ansible-tmp" ANSIBLE_REMOTE_TEMP="$root/ansible-tmp" ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_LOG_PATH="$root/ansible.log" ANSIBLE_FORKS=6
export ANSIBLE_ROLES_PATH="$repo/deploy/ansible/roles" ANSIBLE_STDOUT_CALLBACK=default
unset SSL_CERT_DIR TMUX

play() {  # play NAME: runs the example playbook, output in $root/NAME.out
  local t0=$(date +%s.%N) rc=0
  ansible-playbook -i "$inv" "$repo/deploy/ansible/playbook.yml" -f 6 -v >"$root/$1.out" 2>&1 || rc=$?
  printf 'fleet: %s took %.1f s (ansible-playbook exit %d)\n' "$1" "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{print b-a}')" "$rc"
  return 0
}
recap() {  # recap RUN HOST FIELD: a number from the PLAY RECAP line
  sed -n "s/^$2 *: .*$3=\([0-9]*\).*/\1/p" "$root/$1.out"
}

play first
for h in w1 w2 w3 w4 w5; do
  [ "$(recap first $h failed)" = 0 ] || { cat "$root/first.out"; fail "$h failed in the first run"; }
  [ "$(recap first $h changed)" -gt 0 ] || fail "$h changed nothing in the first run"
  (cd "$root/hosts/$h/work" && env -i PATH="$root/bin:$PATH" HOME="$root/hosts/$h/home" \
      TMUX_TMPDIR="$root/hosts/$h/tmux" FENNROW_SANDBOX_ROOT="$root/hosts/$h/hostroot" \
      "$root/hosts/$h/opt/fennrow_cli" status --json >"$root/$h.status.json") ||
    fail "$h: status --json did not exit 0 after the play"
  python3 "$repo/tests/support/validate_json.py" "$repo/docs/status.schema.json" "$root/$h.status.json" ||
    fail "$h: status --json does not match the schema"
  grep -q "SERVER_IP=$cp_ip" "$root/hosts/$h/work/.env" || fail "$h: .env lacks the control plane"
done
[ "$(recap first w6 failed)" = 1 ] || { cat "$root/first.out"; fail "w6 did not fail"; }
grep -q "Cannot connect to Redis on $dead_ip:6379" "$root/first.out" || fail "w6's failure lacks the tool's message"
[ ! -e "$root/hosts/w6/work/.env" ] || fail "w6 was configured although its control plane is unreachable"

play second
for h in w1 w2 w3 w4 w5; do
  [ "$(recap second $h failed)" = 0 ] || { cat "$root/second.out"; fail "$h failed in the second run"; }
  [ "$(recap second $h changed)" = 0 ] || { cat "$root/second.out"; fail "$h reported a change in the second run"; }
done
[ "$(recap second w6 failed)" = 1 ] || { cat "$root/second.out"; fail "w6 did not fail in the second run"; }

for f in "$root/first.out" "$root/second.out" "$root/ansible.log"; do
  if grep -qF "$token" "$f"; then fail "the token appears in $f"; fi
done

echo "--- first run (recap):"; sed -n '/PLAY RECAP/,$p' "$root/first.out"
echo "--- w6's failure:"; grep -m1 "^fatal: \[w6\]" "$root/first.out"
echo "--- second run (recap):"; sed -n '/PLAY RECAP/,$p' "$root/second.out"
echo "--- status --json of w1:"; cat "$root/w1.status.json"
printf 'fleet: all checks passed in %.1f s\n' "$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN{print b-a}')"
echo "1 passed, 0 failed"
