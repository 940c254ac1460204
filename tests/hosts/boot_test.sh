#!/bin/bash
# The true boot test: a whole host (tests/hosts/box.sh: systemd as PID 1, its
# own Docker) gets the tool from the project's .deb with apt, is configured
# and provisioned against this machine's loopback services (a real Redis as
# the control plane, the registry, the vendor's HTTPS services), and is then
# rebooted: the worker's containers and its K3s manager must come back with
# no command typed; a killed manager must come back; after `stop` and a
# reboot nothing may come back. Prints the measured times.
#
#   flock /tmp/fennrow-real-docker.lock tests/hosts/boot_test.sh path/to/fennrow-cli_VERSION_ARCH.deb
#
# Build the .deb first (README "Install", or `cmake --build BUILD --target
# package`). The tool in the box uses the real-Docker suite's offline
# resource tree (tests/docker/resources), copied over the packaged one, and
# stand-in wheels for pip. Prints "SKIPPED: <reason>" and exits 0 where the
# box cannot run; exits 1 when a check fails.
set -uo pipefail

main() {
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deb=${1:-}
[ -f "$deb" ] || { echo "boot test: give the .deb to install ('$deb' not found)" >&2; exit 1; }
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
. "$here/box.sh"
. "$repo/scripts/lib/vendor_services.sh"
. "$repo/scripts/lib/real_services.sh"
for p in redis-server docker-registry htpasswd openssl python3; do
  command -v "$p" >/dev/null || { echo "SKIPPED: boot test: $p is not installed (scripts/setup.sh installs it)"; exit 0; }
done

root=$(mktemp -d /tmp/fennrow-boot-test.XXXXXX)
pids=()
stop_services() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$root"
}
box_dockerd_start || exit 1
box_atexit stop_services

since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'; }
say() { printf '\n--- boot test: %s\n' "$*"; }
fails=0
failed=()
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then
    echo "PASS  $name"
  else
    echo "FAIL  $name"
    fails=$((fails + 1))
    failed+=("$name")
  fi
}
eq() { [ "$1" = "$2" ] || { echo "      expected '$2', got '$1'"; return 1; }; }
figures=()

say "services on this machine's loopback"
start_control_planes "$root" 1 || { echo "boot test: Redis did not start" >&2; exit 1; }
cp=${cps[0]}
start_test_registry "$root" || { echo "boot test: the registry did not start" >&2; exit 1; }
start_vendor_services "$root" 192.0.2.30 "$registry_password" "https://127.0.0.1:$reg_port" \
  prompt-library.jsonl Boot-test 10 || { echo "boot test: HTTPS server did not start" >&2; exit 1; }
mkdir -p "$root/wheels"
python3 "$repo/tests/support/make_standin_wheels.py" "$root/wheels" psutil docker uvicorn fastapi >/dev/null

say "box"
box=fennrow-boot-test
box_image || exit 1
t0=$EPOCHREALTIME
box_boot "$box" || exit 1
figures+=("first boot of the box: $(since "$t0") s")

say "install $(basename "$deb") with apt"
box_copy_in "$box" "$deb" /tmp/fennrow-cli.deb
check "apt installs the package" box_exec "$box" apt-get install -y -q --no-install-recommends /tmp/fennrow-cli.deb
check "the package ships the boot unit" box_exec "$box" test -f /lib/systemd/system/fennrow-worker@.service
box_copy_in "$box" "$repo/tests/docker/resources/." /usr/lib/fennrow_cli/
box_copy_in "$box" "$root/ca/ca.pem" /root/test-ca.pem
box_copy_in "$box" "$root/wheels" /root/wheels
box_exec "$box" mkdir -p /srv/worker

work=/srv/worker
# The tool in the worker directory with the services' addresses; stdin is
# the caller's (configure's answer).
tool() {
  box_exec_in "$box" env -C "$work" SSL_CERT_FILE=/root/test-ca.pem CURL_CA_BUNDLE=/root/test-ca.pem \
    FENNROW_IP_ECHO_URL="$vendor_url" FENNROW_BACKEND_URL="$vendor_url" FENNROW_CONTENT_URL="$vendor_url" \
    FENNROW_DOCKER_REPO_URL="$vendor_url" FENNROW_NTP_SERVER=127.0.0.1 PIP_NO_INDEX=1 \
    PIP_FIND_LINKS=/root/wheels PIP_DISABLE_PIP_VERSION_CHECK=1 fennrow_cli "$@"
}
state() {
  local s
  s=$(box_exec "$box" docker inspect -f '{{.State.Status}}' "$1" 2>/dev/null) || s=absent
  echo "$s"
}
manager_pid() { box_exec "$box" pgrep -f -x -- "$work/.venv/bin/python k3s_manager.py" | head -n 1; }
worker_back() {
  [ "$(state fennrow_worker)" = running ] && [ "$(state info_worker)" = running ] &&
    box_exec "$box" tmux has-session -t fennrow_k3s 2>/dev/null && [ -n "$(manager_pid)" ]
}
wait_until() {  # seconds, command...: waits for the command to succeed
  local limit=$1 t0=$EPOCHREALTIME
  shift
  while ! "$@"; do
    [ "$(awk -v a="$t0" -v b="$EPOCHREALTIME" -v l="$limit" 'BEGIN {print (b - a > l)}')" = 1 ] && return 1
    sleep 0.5
  done
}
unit=$(box_exec "$box" systemd-escape --path --template=fennrow-worker@.service "$work")

say "configure and provision"
printf '19000\n' | tool configure --control_plane "$cp" --hw_token boot-test-token-0001 --accelerator_type cpu \
  >"$root/configure.out" 2>&1
check "configure: status 0" eq "$?" 0
check "configure: summary" grep -qF "✅ Configuration completed successfully!" "$root/configure.out"
tool provision </dev/null >"$root/provision.out" 2>&1
check "provision: status 0" eq "$?" 0
check "provision: enabled the boot unit" grep -qxF "✅ The worker comes back after a reboot: $unit enabled" \
  "$root/provision.out"
check "provision: the unit is enabled" eq "$(box_exec "$box" systemctl is-enabled "$unit" 2>&1)" enabled
check "provision: the worker runs" worker_back
tool status </dev/null >"$root/status.out" 2>&1
check "status: says the worker comes back" grep -qxF "   After a reboot: comes back ($unit enabled)" "$root/status.out"

say "reboot"
t0=$EPOCHREALTIME
box_reboot "$box" || exit 1
check "reboot: containers and manager back with no command typed" wait_until 180 worker_back
figures+=("real reboot -> running worker (from docker restart of the box): $(since "$t0") s")
check "reboot: the unit ran without failing" eq "$(box_exec "$box" systemctl is-failed "$unit" 2>&1)" active

say "kill the manager"
first=$(manager_pid)
t0=$EPOCHREALTIME
box_exec "$box" kill -KILL "$first"
new_manager() { local p; p=$(manager_pid); [ -n "$p" ] && [ "$p" != "$first" ]; }
check "kill -9 of the manager: a new one runs" wait_until 60 new_manager
figures+=("manager killed -> new manager (in the box): $(since "$t0") s")

say "stop, then reboot"
tool stop </dev/null >"$root/stop.out" 2>&1
check "stop: status 0" eq "$?" 0
check "stop: the unit is disabled" eq "$(box_exec "$box" systemctl is-enabled "$unit" 2>&1)" disabled
box_reboot "$box" || exit 1
sleep 20
check "after stop and a reboot: no container" \
  eval '[ "$(state fennrow_worker)" = absent ] && [ "$(state info_worker)" = absent ]'
check "after stop and a reboot: no manager" eq "$(manager_pid)" ""

say "measured"
printf '  %s\n' "${figures[@]}"
if [ "$fails" -gt 0 ]; then
  say "$fails check(s) FAILED:"
  printf '  %s\n' "${failed[@]}"
  for f in configure provision status stop; do
    echo "--- $f output:"
    tail -n 20 "$root/$f.out" 2>/dev/null
  done
  exit 1
fi
say "all checks passed"
}

main "$@"
