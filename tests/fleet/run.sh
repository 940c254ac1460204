#!/bin/bash
# Plays the Ansible role deploy/ansible/roles/fennrow_worker the way
# operators run it: over real SSH, installing the Debian package, against
# whole hosts ("boxes" of tests/hosts/box.sh: systemd as PID 1, their own
# dpkg, Docker and Compose, sshd on a loopback port with a throw-away key).
#
#   tests/fleet/run.sh [path/to/fennrow-cli_VERSION_ARCH.deb]
#      (default: the package stage's build-release/fennrow-cli_*.deb)
#
# Three boxes (w3 only for the apt repository's plays), booted side by side,
# of both releases: w1 and w3 Debian 13 (Docker 26, Compose v2, BuildKit),
# w2 Debian 12 (Docker 20.10, Compose v1); each prints its release and
# Docker's and Compose's versions first, and every check's line names the
# release of the hosts it looks at. Three forks. Real: the package, apt and
# dpkg inside each box, each box's Docker, the worker's containers (built
# offline from the real-Docker suite's context), tmux, a redis-server on a loopback address
# as w1's control plane, a registry with basic auth and TLS, the vendor
# services over local HTTPS with a throw-away CA. w2's control plane
# accepts connections and never answers.
#
# Asserts: w1 ends installed by apt, configured and provisioned (status
# --json in the box exits 0 and validates); w2's install waits while another
# holds dpkg's lock, then installs; w2 fails alone, in check,
# within the probe's bound, and nothing is configured there; a second play
# changes nothing; bad inputs stop at the role's checks before anything
# changes; a token with quotes and blanks reaches the tool byte for byte
# and one with "$(...)" is refused and never run; and, sampled every 50 ms
# on the whole machine during every play (run at -vvv with a log file), no
# process's command line or environment holds a token, nor does any output
# or log. A rotated token with the masked form of the old one is applied on
# w1. A rebuilt package of the installed version (other files) is
# installed again on w1, and the play says so. Then w1 is rebooted for real (docker restart of the box: systemd
# shuts down and boots again): the worker's containers and its K3s manager
# come back with no command typed, through the boot unit the package ships
# and provision enabled; a killed manager comes back; after `stop` and a
# reboot nothing does. Then the signed apt repository and the rolling
# upgrade on all three (tests/fleet/repository.sh). Prints what each play
# and reboot took. Box runs take
# turns on their own lock (tests/hosts/box.sh); the real-Docker suite may run
# at the same time.
# Prints "SKIPPED: <reason>" and exits 0 where boxes cannot run here.
# FENNROW_FLEET_KEEP=DIR keeps the plays' outputs in DIR.
# FENNROW_FLEET_ONLY=repository runs the apt repository's plays alone.
set -uo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
here=$repo/tests/fleet
. "$repo/scripts/lib/vendor_services.sh"
. "$repo/scripts/lib/real_services.sh"
. "$repo/tests/hosts/box.sh"
suite_name=fleet
. "$repo/scripts/lib/checks.sh"

# All of it is one function, read whole before it runs: editing this file
# while the test runs cannot change what it does.
main() {

deb=${1:-$(ls "$repo"/build-release/fennrow-cli_*.deb 2>/dev/null | head -n1)}
[ -n "$deb" ] && [ -f "$deb" ] || { echo "fleet: build the package first (tests/package/run.sh build-release)" >&2; exit 1; }
deb=$(realpath -- "$deb")
for p in ansible-playbook redis-server docker-registry htpasswd python3; do
  command -v "$p" >/dev/null || { echo "fleet: $p not installed (scripts/setup.sh)" >&2; exit 1; }
done

started=$EPOCHREALTIME

box_dockerd_start  # SKIPPED + exit 0 where it cannot run; cleanup traps from here on
root=$BOX_ROOT/fleet
mkdir -p "$root"/{ansible-tmp,wheels,play}
pids=()
sampler_pid=
stop_ours() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
box_atexit stop_ours
# The plays' outputs (-vvv; no token in them, which the test checks) are kept
# where FENNROW_FLEET_KEEP names a directory, to read after a failure.
keep_plays() {
  [ -n "${FENNROW_FLEET_KEEP:-}" ] && mkdir -p "$FENNROW_FLEET_KEEP" && cp "$root"/play/*.out "$FENNROW_FLEET_KEEP/" 2>/dev/null
  return 0
}
box_atexit keep_plays

# --- the machine's side: control planes, registry, vendor services --------
free_loopback() {  # a random 127.a.b.c with nothing on port 6379
  for _ in $(seq 200); do
    local ip=127.$((RANDOM % 250 + 1)).$((RANDOM % 256)).$((RANDOM % 250 + 1))
    if ! (exec 3<>"/dev/tcp/$ip/6379") 2>/dev/null; then echo "$ip"; return; fi
  done
  return 1
}
cp_ip=$(free_loopback) && silent_ip=$(free_loopback) && [ "$cp_ip" != "$silent_ip" ] ||
  { echo "fleet: no two free loopback addresses" >&2; exit 1; }
redis-server --bind "$cp_ip" --port 6379 --save '' --appendonly no --dir "$root" >"$root/redis.log" 2>&1 &
pids+=($!)
# Takes every connection and never says a word.
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 6379)); s.listen(64); held = []
while True: held.append(s.accept()[0])' "$silent_ip" &
pids+=($!)
start_test_registry "$root" || { echo "fleet: the registry could not be set up" >&2; exit 1; }
worker_ip=192.0.2.20
start_vendor_services "$root" "$worker_ip" "$registry_password" "$registry_url" prompt-library.jsonl Fleet 50 ||
  { echo "fleet: the HTTPS server did not start" >&2; exit 1; }
python3 "$repo/tests/support/make_standin_wheels.py" "$root/wheels" psutil docker uvicorn fastapi
for hp in "$cp_ip 6379" "$silent_ip 6379" "127.0.0.1 $reg_port"; do
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/${hp% *}/${hp#* }") 2>/dev/null && break; sleep 0.1; done
done

# --- the boxes ------------------------------------------------------------
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# A fleet in the middle of a migration: w1 (the canary, rebooted, the
# package's whole lifecycle) and w3 run Debian 13 with Docker 26, Compose v2
# and BuildKit; w2 (the non-root operator's worker, rebooted too) Debian 12
# with Docker 20.10 and Compose v1. Every check's line names the release of
# the hosts it looks at (check_tag).
hosts=(w1 w2 w3)
declare -A port release=([w1]=trixie [w2]=bookworm [w3]=trixie) release_of
t0=$EPOCHREALTIME
specs=()
for h in "${hosts[@]}"; do
  port[$h]=$(free_port)
  while [[ " ${port[*]} " == *" ${port[$h]} "*" ${port[$h]} "* ]]; do port[$h]=$(free_port); done
  specs+=("fleet-$h:${port[$h]}:${release[$h]}")
done
box_boot_all "${specs[@]}" || { echo "fleet: the boxes did not boot" >&2; exit 1; }
boot_secs=$(since "$t0")
# w1's daemon.json as the box has it, before configure changes it (its
# line end kept).
w1_daemon_json=$(box_exec fleet-w1 cat /etc/docker/daemon.json; echo .)
w1_daemon_json=${w1_daemon_json%.}
for h in "${hosts[@]}"; do
  release_of[$h]=$(box_exec "fleet-$h" sh -c '. /etc/os-release && echo "$ID $VERSION_ID"')
  box_describe "fleet-$h"
  box_exec "fleet-$h" mkdir -p /opt/fennrow-fleet /opt/fennrow-test/ca /opt/fennrow-test/wheels
  box_copy_in "fleet-$h" "$root/ca/ca.pem" /opt/fennrow-test/ca/ca.pem
  box_copy_in "fleet-$h" "$root/wheels/." /opt/fennrow-test/wheels/
  box_copy_in "fleet-$h" "$repo/tests/docker/resources/." /opt/fennrow-fleet/
  box_copy_in "fleet-$h" "$deb" /tmp/fennrow-cli.deb
  # No apt source outside the machine: the box's Debian lists came with its
  # image; apt may use what is installed and the test's own repository only.
  box_exec "fleet-$h" sh -c 'rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*; rm -rf /var/lib/apt/lists/*'
done
echo "fleet: ${#hosts[@]} boxes booted side by side in $boot_secs s, ready in $(since "$t0") s"
# What check's Docker probes take in each host (three runs each, timed in
# the box), for their limits.
probe_times=()
probe_load=$(cut -d' ' -f1-3 /proc/loadavg)
in_box_times='for p in "docker --version" "docker info --format {{.ServerVersion}}" "docker compose version"; do
  ts=""
  for n in 1 2 3; do s=$EPOCHREALTIME; $p >/dev/null 2>&1; ts="$ts $(awk -v a="$s" -v b="$EPOCHREALTIME" "BEGIN {print b - a}")"; done
  echo "$p:$ts"
done'
for h in "${hosts[@]}"; do
  while IFS=: read -r probe ts; do
    probe_times+=("$(printf '%s (%s): %-40s %s' "$h" "${release_of[$h]}" "$probe" \
      "$(tr ' ' '\n' <<<"$ts" | grep . | sort -n | awk '{a[NR] = $1} END {printf "min %.2f, median %.2f, max %.2f s", a[1], a[2], a[3]}')")")
  done < <(box_exec "fleet-$h" bash -c "$in_box_times")
done
# check_tag NAME: the hosts a check's name mentions, each with its release;
# else the host of the checks under way ($check_host); else every release.
check_host=
check_tag() {
  local h tags=()
  for h in "${hosts[@]}"; do [[ " $1 " =~ [^[:alnum:]]$h[^[:alnum:]] ]] && tags+=("$h ${release_of[$h]}"); done
  [ ${#tags[@]} = 0 ] && [ -n "$check_host" ] && tags+=("$check_host ${release_of[$check_host]}")
  [ ${#tags[@]} = 0 ] && tags+=("$(printf '%s\n' "${release_of[@]}" | sort -u | paste -sd+ | sed 's/+/ + /g')")
  local IFS=,
  echo "${tags[*]}"
}
# w3 starts without tmux, which fennrow-cli recommends: its package, made
# again from the files the box has, goes into the apt repository instead.
mkdir -p "$root/debs"
in_box_w3_tmux='set -e
d=$(mktemp -d)
dpkg-query -L tmux | while read -r f; do
  if [ -L "$f" ] || { [ -f "$f" ] && [ ! -d "$f" ]; }; then cp -a --parents "$f" "$d/"; fi
done
mkdir "$d/DEBIAN"
dpkg-query -s tmux | grep -v -E "^(Status|Conffiles):" >"$d/DEBIAN/control"
dpkg-deb -b --root-owner-group "$d" /root/tmux.deb >/dev/null
dpkg -r tmux >/dev/null 2>&1'
box_exec fleet-w3 sh -c "$in_box_w3_tmux" &&
  box_exec fleet-w3 cat /root/tmux.deb >"$root/debs/tmux_$(box_exec fleet-w3 dpkg-deb -f /root/tmux.deb Version)_amd64.deb" ||
  { echo "fleet: tmux could not be repacked in w3" >&2; exit 1; }
apt_port=$(free_port)

# --- inventory: the token with quotes and blanks, kept in a 0600 file -----
token="fleet \"hw\" 'tok' (a\\b) $RANDOM$RANDOM-end"
bad_token="x\$(touch /tmp/fennrow-injected)y-$RANDOM"
printf '%s\n%s\n' "$token" "$bad_token" > "$root/secrets"
chmod 600 "$root/secrets"
yaml() { python3 -c 'import json, sys; print(json.dumps(sys.stdin.read()))'; }  # a JSON string is a YAML scalar
inventory() {  # inventory FILE TOKEN [HOST VAR VALUE]...: writes the inventory, VAR overridden for HOST
  local file=$1 tok=$2 h
  shift 2
  local -A extra=([w1]="" [w2]="" [w3]="")
  while [ $# -ge 3 ]; do
    extra[$1]+="      $2: $3"$'\n'
    shift 3
  done
  {
    echo "fennrow_workers:"
    echo "  vars:"
    echo "    ansible_host: 127.0.0.1"
    echo "    ansible_user: root"
    echo "    ansible_python_interpreter: /usr/bin/python3"
    echo "    ansible_ssh_private_key_file: $(box_ssh_key)"
    echo "    ansible_ssh_common_args: -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=$(box_ssh_known_hosts)"
    echo "    fennrow_deb: /tmp/fennrow-cli.deb"
    echo "    fennrow_cli: /opt/fennrow-fleet/fennrow_cli"
    echo "    fleet_test_bundle: /opt/fennrow-fleet"
    echo "    fennrow_accelerator_type: cpu"
    echo "    fennrow_nofile: ''"
    echo "    fennrow_work_dir: /srv/fennrow-worker"
    echo "    fennrow_hw_token: $(printf '%s' "$tok" | yaml)"
    echo "    fennrow_environment:"
    echo "      SSL_CERT_FILE: /opt/fennrow-test/ca/ca.pem"
    echo "      CURL_CA_BUNDLE: /opt/fennrow-test/ca/ca.pem"
    for s in FENNROW_IP_ECHO_URL FENNROW_BACKEND_URL FENNROW_CONTENT_URL FENNROW_DOCKER_REPO_URL; do
      echo "      $s: $vendor_url"
    done
    echo "      FENNROW_NTP_SERVER: 127.0.0.1"
    echo "      PIP_NO_INDEX: '1'"
    echo "      PIP_FIND_LINKS: /opt/fennrow-test/wheels"
    echo "      PIP_DISABLE_PIP_VERSION_CHECK: '1'"
    printf '%s' "${inv_vars:-}"
    echo "  hosts:"
    for h in ${inv_hosts:-w1 w2}; do
      echo "    $h:"
      echo "      ansible_port: ${port[$h]}"
      [[ ${extra[$h]} == *"fennrow_control_plane:"* ]] ||
        echo "      fennrow_control_plane: $([ "$h" = w1 ] && echo "$cp_ip" || echo "$silent_ip")"
      printf '%s' "${extra[$h]}"
    done
  } > "$file"
  chmod 600 "$file"
}
inventory "$root/inventory.yml" "$token"

export ANSIBLE_LOCAL_TEMP="$root/ansible-tmp" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_LOG_PATH="$root/ansible.log" ANSIBLE_ROLES_PATH="$repo/deploy/ansible/roles"
export ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_SSH_RETRIES=2
# One SSH exchange per task rather than four (as the README advises fleets).
export ANSIBLE_PIPELINING=1
unset SSL_CERT_DIR TMUX

# play NAME INVENTORY [ansible-playbook args]: -vvv, output in $root/play/NAME.out,
# every process sampled meanwhile (report in $root/play/NAME.samples.json).
times=()
play() {
  local name=$1 inv=$2 t rc=0
  shift 2
  python3 "$here/sample_processes.py" "$root/secrets" "$root/play/$name.samples.json" 0.05 &
  sampler_pid=$!
  t=$EPOCHREALTIME
  ansible-playbook -i "$inv" "${PLAYBOOK:-$here/playbook.yml}" -f 3 -vvv "$@" >"$root/play/$name.out" 2>&1 || rc=$?
  times+=("$name: $(since "$t") s (ansible-playbook exit $rc)")
  kill "$sampler_pid"
  wait "$sampler_pid"
  sampler_pid=
  echo "fleet: play $name took $(since "$t") s (exit $rc)"
  [ "$rc" = 0 ] || failed_tasks "$root/play/$name.out"
}
failed_tasks() {  # PLAY-OUTPUT: each failed task's name, host and message, short (CI keeps only the log)
  awk '/^ERROR! / {print "      " substr($0, 1, 300); next}
       /^TASK \[/ {task = $0; next}
       /^(fatal|failed): \[/ {n++; if (n <= 6) {print "      " task; print "      " substr($0, 1, 300)}; p = n <= 6; next}
       p && /"(msg|stderr|stdout)": "/ {print "        " substr($0, 1, 400)}
       p && /"msg": \[/ {l = 1; print "        " $0; next}
       p && l {print "        " substr($0, 1, 400); if (/^ *\]/) l = 0; next}
       p && /^}/ {p = 0}' "$1"
}
recap() {  # recap PLAY HOST FIELD: a number from the PLAY RECAP line
  sed -n "s/^$2 *: .*$3=\([0-9]*\).*/\1/p" "$root/play/$1.out"
}
in_box() { box_exec "fleet-$1" "${@:2}"; }
status_json_ok() {  # HOST: status --json in the box exits 0 and validates
  in_box "$1" sh -c 'cd /srv/fennrow-worker && /opt/fennrow-fleet/fennrow_cli status --json' >"$root/$1.status.json" &&
    python3 "$repo/tests/support/validate_json.py" "$repo/docs/status.schema.json" "$root/$1.status.json"
}
env_token_is() {  # HOST TOKEN: the HW_TOKEN line of .env holds the token byte for byte
  local line
  line=$(in_box "$1" grep '^HW_TOKEN=' /srv/fennrow-worker/.env) && eq "$line" "HW_TOKEN=$2"
}
task_failed_with() {  # PLAY HOST TEXT: the host's fatal line in the play says TEXT
  local fatal
  # The result, on the fatal line or pretty-printed until the closing brace.
  fatal=$(awk -v h="fatal: [$2]" 'index($0, h) == 1 {p = 1; print; if (/}$/) p = 0; next} p {print} p && /^}/ {p = 0}' \
    "$root/play/$1.out")
  grep -qF -- "$3" <<<"$fatal" && return 0
  echo "      the play's fatal lines for $2:"
  sed 's/^/      | /' <<<"$fatal" | head -n 40
  return 1
}
no_token_files() {  # HOST: no token file is left in the box's /tmp
  [ -z "$(in_box "$1" find /tmp -maxdepth 1 -name 'fennrow-token.*')" ]
}

# FENNROW_FLEET_ONLY=repository (a quicker local run): the repository's
# plays alone, which configure every box themselves.
if [ "${FENNROW_FLEET_ONLY:-}" = repository ]; then
  . "$here/repository.sh"
  repository_checks
  echo "--- times: boxes booted in $boot_secs s"; printf '  %s\n' "${times[@]}"
  checks_summary
  return
fi

# --- first play -----------------------------------------------------------
# Another install holds w2's dpkg lock when the play begins, and lets go 3 s
# after the role's apt-get has started (and is waiting for it).
in_box w2 python3 -c '
import fcntl, subprocess, time
lock = open("/var/lib/dpkg/lock-frontend", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
open("/tmp/fennrow-dpkg-held", "w").close()
end = time.time() + 120
while time.time() < end and subprocess.run(["pgrep", "-x", "apt-get"], capture_output=True).returncode:
    time.sleep(0.2)
time.sleep(3)
open("/tmp/fennrow-dpkg-released", "w").close()' &
pids+=($!)
wait_until 20 in_box w2 test -e /tmp/fennrow-dpkg-held
play first "$root/inventory.yml"
check "first: w2's apt-get ran while another held dpkg's lock" in_box w2 test -e /tmp/fennrow-dpkg-released
check "first: and w2 has fennrow-cli installed by apt after it" in_box w2 grep -q 'fennrow-cli' /var/log/apt/history.log
check "first: w1 did not fail" eq "$(recap first w1 failed)" 0
check "first: w1 changed something" test "$(recap first w1 changed)" -gt 0
check "first: w1 has fennrow-cli installed by apt" in_box w1 grep -q 'fennrow-cli' /var/log/apt/history.log
check "first: /usr/bin/fennrow_cli in w1 is the package's" eq \
  "$(in_box w1 /usr/bin/fennrow_cli --version)" "fennrow_cli $(dpkg-deb -f "$deb" Version)"
check "first: w1 status --json exits 0 and validates" status_json_ok w1
check "first: w1's containers run in its own Docker" eq \
  "$(in_box w1 docker inspect -f '{{.State.Status}}' fennrow_worker 2>&1)" running
check "first: w1's .env names the control plane" in_box w1 grep -qx "SERVER_IP=$cp_ip" /srv/fennrow-worker/.env
check "first: the token with quotes and blanks reached w1 byte for byte" env_token_is w1 "$token"
check "first: no token file left in w1" no_token_files w1
check "first: w2 failed" eq "$(recap first w2 failed)" 1
check "first: w2 failed in check, saying Redis does not answer" task_failed_with first w2 \
  "$silent_ip:6379 accepts connections but Redis does not answer: no reply within 5 s"
check "first: w2 was not configured" in_box w2 test ! -e /srv/fennrow-worker/.env
# w2's check ended within its Redis probe's bound: 5 s to connect, 5 s for the reply.
check_secs() {  # PLAY HOST: seconds the host's check run took (the command module's delta)
  awk -v h="$2" '/TASK \[fennrow_worker : Preflight check/ {t=1} t && $0 ~ "^ok: \\[" h "\\]" {o=1}
    t && o && /"delta":/ {print; exit}' "$root/play/$1.out" |
    sed -n 's/.*"delta": "0:00:\([0-9.]*\)".*/\1/p'
}
w2_check=$(check_secs first w2)
echo "      w2's check took ${w2_check:-?} s, w1's $(check_secs first w1) s"
check "first: w2's check ended within the 10 s bound" awk -v s="${w2_check:-99}" 'BEGIN {exit !(s >= 5 && s < 10.5)}'

# --- second play: nothing changes -----------------------------------------
play second "$root/inventory.yml"
check "second: w1 did not fail" eq "$(recap second w1 failed)" 0
check "second: w1 changed nothing" eq "$(recap second w1 changed)" 0
check "second: w2 failed again, alone" eq "$(recap second w2 failed)" 1
check "second: w1 status --json still exits 0" status_json_ok w1

# --- bad inputs stop before anything changes -------------------------------
env_before=$(in_box w1 sha256sum /srv/fennrow-worker/.env)
inventory "$root/bad-inputs.yml" "$token" w1 fennrow_control_plane "''" w2 fennrow_hw_token 12345
play bad-inputs "$root/bad-inputs.yml"
check "bad inputs: w1 failed" eq "$(recap bad-inputs w1 failed)" 1
check "bad inputs: w1 stopped at the control plane's check" task_failed_with bad-inputs w1 \
  "fennrow_control_plane must be the control plane's host name or IPv4 address"
check "bad inputs: w2 stopped at the token's check" task_failed_with bad-inputs w2 \
  "fennrow_hw_token must be a non-empty string (quote it in YAML, or keep it in a vault); it is a int"
check "bad inputs: nothing changed on either" eq "$(recap bad-inputs w1 changed)/$(recap bad-inputs w2 changed)" 0/0
check "bad inputs: w1's .env untouched" eq "$(in_box w1 sha256sum /srv/fennrow-worker/.env)" "$env_before"

# --- a token with "$(...)": refused by the tool, never run -----------------
inventory "$root/dollar.yml" "$bad_token"
play dollar "$root/dollar.yml" --limit w1
check "dollar: w1 failed" eq "$(recap dollar w1 failed)" 1
check "dollar: configure refused the token clearly" task_failed_with dollar w1 \
  '\"$\" would be taken for a variable by Docker Compose'
check "dollar: nothing was run in w1" in_box w1 test ! -e /tmp/fennrow-injected
check "dollar: nothing was run on the machine" test ! -e /tmp/fennrow-injected
check "dollar: w1's .env untouched" eq "$(in_box w1 sha256sum /srv/fennrow-worker/.env)" "$env_before"
check "dollar: the token file was removed after the failure" no_token_files w1
check "dollar: w1 still up" status_json_ok w1

# --- a rotated token with the masked form of the old one: applied ----------
# Same length, same last four characters: status shows the same masked
# token, and the role decides from the digest it keeps beside the worker.
rotated="${token:0:${#token}-4}"
rotated="rot-${rotated:4}${token: -4}"
printf '%s\n' "$rotated" >>"$root/secrets"
inventory "$root/rotated.yml" "$rotated"
play rotated "$root/rotated.yml" --limit w1
check "rotated: the masked forms are the same" eq "${#rotated}/${rotated: -4}" "${#token}/${token: -4}"
check "rotated: w1 did not fail and configured again" eq \
  "$(recap rotated w1 failed)/$(grep -c '^changed: \[w1\]' <(sed -n '/^TASK \[fennrow_worker : Configure (the open-files/,/^TASK /p' "$root/play/rotated.out"))" 0/1
check "rotated: the new token reached w1's .env" env_token_is w1 "$rotated"
check "rotated: the digest kept is 0600 and holds no token" in_box w1 sh -c \
  'test "$(stat -c %a /srv/fennrow-worker/.fennrow_token_digest)" = 600 &&
   grep -qxE "sha256:[0-9a-f]{32}:[0-9a-f]{64}" /srv/fennrow-worker/.fennrow_token_digest'

# --- a rebuilt package of the installed version: installed again, and said -
rebuilt=$root/rebuilt
dpkg-deb -R "$deb" "$rebuilt"
echo "Rebuilt for the fleet test." >> "$rebuilt/usr/share/doc/fennrow-cli/copyright"
(cd "$rebuilt" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  > "$rebuilt/DEBIAN/md5sums"
dpkg-deb -b --root-owner-group "$rebuilt" "$root/fennrow-cli-rebuilt.deb" >/dev/null
box_copy_in fleet-w1 "$root/fennrow-cli-rebuilt.deb" /tmp/fennrow-cli-rebuilt.deb
inventory "$root/rebuilt.yml" "$token" w1 fennrow_deb /tmp/fennrow-cli-rebuilt.deb
play rebuilt "$root/rebuilt.yml" --limit w1
check "rebuilt: w1 did not fail" eq "$(recap rebuilt w1 failed)" 0
check "rebuilt: the play said why it installs the same version again" \
  grep -qF "has version $(dpkg-deb -f "$deb" Version), the version installed, but other files: installing it again" \
  "$root/play/rebuilt.out"
check "rebuilt: w1 has the rebuilt package's files" \
  in_box w1 grep -qx "Rebuilt for the fleet test." /usr/share/doc/fennrow-cli/copyright
check "rebuilt: w1 status --json still exits 0" status_json_ok w1

# --- the apt repository and the rolling upgrade (w1, w2, w3) ---------------
. "$here/repository.sh"
repository_checks

# --- the tokens: in no command line, environment, output or log ------------
sampled_clean() {  # REPORT: no hit, and enough samples to have seen the play
  python3 - "$1" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print(f"      {d['samples']} samples, {d['distinct_command_lines']} distinct command lines; "
      f"{d['designed_env']} worker container process(es) with HW_TOKEN in their environment (by design)")
for h in d["hits"]:
    print("      hit:", h)
sys.exit(1 if d["hits"] or d["samples"] < 10 else 0)
PY
}
for name in first second bad-inputs dollar rotated rebuilt repo-v1 upgrade-v2 upgrade-again upgrade-v3 upgrade-untrusted \
  unpinned expired; do
  check "$name: no token in any process's command line or environment" sampled_clean "$root/play/$name.samples.json"
done
for f in "$root"/play/*.out "$root/ansible.log"; do
  check "no token in $(basename "$f")" eval '! grep -qF -e "$token" -e "$bad_token" -e "$rotated" "$f"'
done

# --- w1 reboots: the worker comes back with no command typed; a killed
# manager comes back; after stop and a reboot nothing does -----------------
say "w1: reboots"
check_host=w1
work=/srv/fennrow-worker
unit=$(in_box w1 systemd-escape --path --template=fennrow-worker@.service "$work")
container_state() {  # NAME: the state of w1's container NAME, or absent
  local s
  s=$(in_box w1 docker inspect -f '{{.State.Status}}' "$1" 2>/dev/null) || s=absent
  echo "$s"
}
manager_pid() { in_box w1 pgrep -f -x -- "$work/.venv/bin/python k3s_manager.py" | head -n 1; }
worker_back() {
  [ "$(container_state fennrow_worker)" = running ] && [ "$(container_state info_worker)" = running ] &&
    in_box w1 tmux has-session -t fennrow_k3s 2>/dev/null && [ -n "$(manager_pid)" ]
}
worker_down() {
  [ "$(container_state fennrow_worker)" = absent ] && [ "$(container_state info_worker)" = absent ] &&
    [ -z "$(manager_pid)" ]
}
check "reboot: provision enabled w1's boot unit" eq "$(in_box w1 systemctl is-enabled "$unit" 2>&1)" enabled
t=$EPOCHREALTIME
if box_reboot fleet-w1; then
  check "reboot: w1's containers and manager back with no command typed" wait_until 180 worker_back
  times+=("real reboot of w1 -> running worker (from docker restart of the box): $(since "$t") s")
  check "reboot: the boot unit ran without failing" eq "$(in_box w1 systemctl is-failed "$unit" 2>&1)" active
  check "reboot: w1 status --json exits 0" status_json_ok w1

  first=$(manager_pid)
  t=$EPOCHREALTIME
  in_box w1 kill -KILL "$first"
  new_manager() { local p; p=$(manager_pid); [ -n "$p" ] && [ "$p" != "$first" ]; }
  check "reboot: a new manager runs after kill -9" wait_until 60 new_manager
  times+=("manager killed -> new manager (in w1): $(since "$t") s")

  in_box w1 sh -c "cd $work && /opt/fennrow-fleet/fennrow_cli stop" </dev/null >"$root/stop.out" 2>&1
  check "stop: status 0" eq "$?" 0
  check "stop: the boot unit is disabled" eq "$(in_box w1 systemctl is-enabled "$unit" 2>&1)" disabled
  if box_reboot fleet-w1; then
    # Booted means every start job ended, the boot unit's included: what
    # would come back would be there by now, or within a few seconds.
    sleep 5
    check "after stop and a reboot: no container and no manager in w1" worker_down
  else
    check "after stop: w1 rebooted" false
  fi
else
  check "reboot: w1 rebooted" false
fi

# --- a worker of a non-root operator, across reboots and kills (w2), beside
# the package's own scripts: upgrade, downgrade, remove, purge (w1). Each
# has a box of its own; the operator's checks run in a subshell whose
# output, failed checks and times are taken in when both have ended.
. "$here/operator.sh"
. "$here/package_lifecycle.sh"
(
  fails=0 failed=() times=() check_host=w2
  operator_checks
  printf '%s\n' "${failed[@]}" >"$root/operator.failed"
  printf '%s\n' "${times[@]}" >"$root/operator.times"
) >"$root/operator.log" 2>&1 &
operator_pid=$!
pids+=("$operator_pid")
package_checks
check_host=
wait "$operator_pid"
cat "$root/operator.log"
if [ -f "$root/operator.failed" ]; then
  while IFS= read -r name; do
    if [ -n "$name" ]; then
      fails=$((fails + 1))
      failed+=("$name")
    fi
  done <"$root/operator.failed"
else
  check "operator: its checks ran to the end" false
fi
if [ -f "$root/operator.times" ]; then
  while IFS= read -r line; do
    if [ -n "$line" ]; then times+=("$line"); fi
  done <"$root/operator.times"
fi

echo "--- first play (recap):"; sed -n '/PLAY RECAP/,$p' "$root/play/first.out"
echo "--- second play (recap):"; sed -n '/PLAY RECAP/,$p' "$root/play/second.out"
echo "--- times: boxes booted in $boot_secs s"; printf '  %s\n' "${times[@]}"
echo "--- check's Docker probes in each host (load then: $probe_load)"; printf '  %s\n' "${probe_times[@]}"
echo "fleet: all took $(since "$started") s"
checks_summary
}

main "$@"
