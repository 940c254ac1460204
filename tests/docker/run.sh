#!/bin/bash
# The real-Docker suite: the built tool's whole lifecycle against a real
# Docker engine, Compose and registry on this machine.
#
#   tests/docker/run.sh [path/to/fennrow_cli]
#
# Real: the tool; dockerd (the host's docker.io, started and stopped by PID
# with its own data and exec roots, networks from FENNROW_DOCKER_TEST_POOL,
# default 10.213.0.0/16); a base image made once with debootstrap and
# `docker import`, tagged python:3.11-slim and cached (base_image.sh); the
# host's Compose v2 plugin where it has one (Debian 13: tests/docker/in_box.sh
# runs this suite there), else Debian's docker-compose 1.29 as the `docker
# compose` plugin (docker-compose-plugin); Debian's docker-registry with basic auth and TLS
# from a throw-away CA on loopback; a redis-server on loopback as the control
# plane; tmux (private socket); ntpdate; python3 -m venv and pip (empty
# stand-in wheels, no index). SHIMS first on PATH (shims/): sudo (runs the
# command: the suite runs as root), systemctl (only `restart docker`, which
# restarts this suite's dockerd), apt (only installs of installed packages).
# The vendor's IP-echo service, backend and content server are the local
# HTTPS test server.
#
# Asserts real state: docker inspect, limits inside containers, the bytes of
# /etc/docker/daemon.json, dockerd's PID, configs/.docker/config.json, the
# compose file and `docker compose config`, the tmux session, what status
# --json, check and report read from this Docker and Compose (also with the
# daemon down); and prints what check's probes take here. Prints
# "SKIPPED: <reason>" and exits 0 where dockerd cannot run; exits 1 when a
# check fails. Everything it starts is stopped and /etc/docker is put back as
# it was, also when a check fails or the run is interrupted.
set -uo pipefail

# All of it is one function, read whole before it runs: editing this file
# while the suite runs cannot change what it does.
main() {
docker() { /usr/bin/docker "$@"; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$repo/scripts/lib/vendor_services.sh"
. "$repo/scripts/lib/real_services.sh"
suite_name="real-Docker suite"
. "$repo/scripts/lib/checks.sh"
tool_src=${1:-$repo/build/bundle/fennrow_cli}

skip() { echo "SKIPPED: real-Docker suite: $*"; exit 0; }

[ -x "$tool_src" ] || { echo "real-Docker suite: build the tool first ($tool_src not found)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || skip "dockerd needs root"
for p in dockerd /usr/bin/docker docker-registry htpasswd redis-server tmux ntpdate openssl python3; do
  command -v "$p" >/dev/null || skip "$p is not installed (scripts/setup.sh installs it)"
done
# `docker compose`: the host's Compose v2 plugin where it has one (Debian
# 13), else Debian 12's docker-compose 1.29 behind the CLI-plugin shim.
compose_plugin=
for d in /usr/local/lib/docker/cli-plugins /usr/local/libexec/docker/cli-plugins /usr/lib/docker/cli-plugins \
  /usr/libexec/docker/cli-plugins; do
  [ -x "$d/docker-compose" ] && ! cmp -s "$d/docker-compose" "$here/docker-compose-plugin" && compose_plugin=$d/docker-compose
done
[ -n "$compose_plugin" ] || command -v docker-compose >/dev/null ||
  skip "docker-compose is not installed (scripts/setup.sh installs it)"
# Never touch a Docker that the machine runs for something else.
if [ -e /var/run/docker.sock ]; then
  skip "/var/run/docker.sock exists: another Docker engine runs (or ran) on this machine; it is left alone"
fi
if [ -e /etc/docker/daemon.json ] && [ ! -f /etc/docker/daemon.json ]; then
  skip "/etc/docker/daemon.json is not a regular file"
fi

root=$(mktemp -d /tmp/fennrow-docker.XXXXXX)
export FENNROW_DOCKER_TEST_ROOT=$root
had_etc_docker=0
[ -d /etc/docker ] && had_etc_docker=1
had_key_json=0
[ -e /etc/docker/key.json ] && had_key_json=1
had_run_docker=0
[ -e /var/run/docker ] && had_run_docker=1
# configure keeps what uninstall needs in /var/lib/fennrow_cli (put back below).
had_state_dir=0
if [ -e /var/lib/fennrow_cli ]; then
  had_state_dir=1
  cp -a /var/lib/fennrow_cli "$root/state-dir.saved"
fi
had_daemon_json=0
if [ -e /etc/docker/daemon.json ]; then
  had_daemon_json=1
  cp -p /etc/docker/daemon.json "$root/daemon.json.saved"
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  TMUX_TMPDIR="$root/tmux" tmux kill-server 2>/dev/null
  docker ps -aq 2>/dev/null | xargs -r /usr/bin/docker rm -f >/dev/null 2>&1
  "$here/dockerd.sh" stop
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  # containerd and its shims, which dockerd started with paths in the roots.
  local left f
  for _ in $(seq 50); do
    left=()
    for f in /proc/[0-9]*/cmdline; do
      [[ "$(tr '\0' ' ' 2>/dev/null < "$f")" == *"$root/"* ]] && left+=("$(basename "$(dirname "$f")")")
    done
    [ ${#left[@]} = 0 ] && break
    kill "${left[@]}" 2>/dev/null
    sleep 0.2
  done
  # Mounts a killed dockerd may have left under the suite's own roots.
  awk -v r="$root/" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null
  [ "$had_key_json" = 1 ] || rm -f /etc/docker/key.json
  if [ "$had_daemon_json" = 1 ]; then
    cp -p "$root/daemon.json.saved" /etc/docker/daemon.json
  else
    rm -f /etc/docker/daemon.json
    [ "$had_etc_docker" = 1 ] || rmdir /etc/docker 2>/dev/null
  fi
  rm -rf /var/lib/fennrow_cli
  [ "$had_state_dir" = 1 ] && cp -a "$root/state-dir.saved" /var/lib/fennrow_cli
  [ -S /var/run/docker.sock ] && rm -f /var/run/docker.sock
  [ "$had_run_docker" = 1 ] || rm -rf /var/run/docker
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

line_in() { grep -qxF -- "$2" "$1"; }        # file, exact line
text_in() { grep -qF -- "$2" "$1"; }         # file, text
no_text_in() { ! grep -qF -- "$2" "$1"; }    # file, text
same_bytes() { cmp -s "$1" "$2"; }

mkdir -p "$root"/{work,home/.docker/cli-plugins,shims,bundle,tmux,wheels,content,registry,out,docker-data,docker-exec}
chmod 700 "$root/tmux"

# --- dockerd -------------------------------------------------------------
# Networks come from a pool of their own: the inner dockerds of test hosts
# (tests/hosts/box.sh), which may run meanwhile, make theirs in this same
# network namespace from Docker's default pools.
printf '%s\n' --iptables=false --bridge=none --storage-driver="$("$here/dockerd.sh" storage-driver)" \
  --default-address-pool=base=${FENNROW_DOCKER_TEST_POOL:-10.213.0.0/16},size=24 --data-root="$root/docker-data" \
  --exec-root="$root/docker-exec" --pidfile="$root/docker.pid" > "$root/dockerd.flags"
# dockerd creates /etc/docker/key.json (its identity) where there is none;
# the cleanup removes it again.
rm -f /etc/docker/daemon.json  # the suite starts from a host without one
dockerd_pid() { cat "$root/dockerd.pid" 2>/dev/null; }
if ! "$here/dockerd.sh" start 2>"$root/dockerd-start.err"; then
  skip "dockerd cannot start here: $(tr '\n' ' ' < "$root/dockerd-start.err")"
fi

say "base image python:3.11-slim (debootstrap once, then cached)"
t0=$EPOCHREALTIME
tarball=$("$here/base_image.sh") || { echo "real-Docker suite: no base image" >&2; exit 1; }
docker import "$tarball" python:3.11-slim >/dev/null || { echo "real-Docker suite: docker import failed" >&2; exit 1; }
printf 'base image ready in %s s\n' "$(since "$t0")"

# --- control planes (one real Redis on two free loopback addresses) and
# the registry with basic auth and TLS ---------------------------------------
start_control_planes "$root" 2 || { echo "real-Docker suite: Redis did not start" >&2; exit 1; }
cp1=${cps[0]} cp2=${cps[1]}
start_test_registry "$root" || { echo "real-Docker suite: the registry did not start" >&2; exit 1; }

# --- vendor services: local HTTPS server ---------------------------------
worker_ip=192.0.2.10
start_vendor_services "$root" "$worker_ip" "$registry_password" "https://127.0.0.1:$reg_port" \
  prompt-library.jsonl Real-Docker 100 || { echo "real-Docker suite: HTTPS server did not start" >&2; exit 1; }

# --- the tool beside a test resource tree, shims, environment ------------
cp "$tool_src" "$root/bundle/fennrow_cli"
cp -r "$here/resources/." "$root/bundle/"
ln -s "$here"/shims/* "$root/shims/"
ln -s /usr/bin/docker "$root/shims/docker"  # Debian's client, whatever else is on PATH
ln -s /usr/bin/python3 "$root/shims/python3"  # Debian's, whose packages .venv sees
[ -n "$compose_plugin" ] || cp "$here/docker-compose-plugin" "$root/home/.docker/cli-plugins/docker-compose"
python3 "$repo/tests/support/make_standin_wheels.py" "$root/wheels" psutil docker uvicorn fastapi
: > "$root/shim-calls.log"

export PATH="$root/shims:$PATH" HOME="$root/home" TMUX_TMPDIR="$root/tmux"
export_vendor_services "$root"
export FENNROW_NTP_SERVER=127.0.0.1 PIP_NO_INDEX=1 PIP_FIND_LINKS="$root/wheels" PIP_DISABLE_PIP_VERSION_CHECK=1
unset SSL_CERT_DIR TMUX DOCKER_HOST DOCKER_CONFIG DOCKER_CONTEXT
work=$root/work
compose=$work/docker-compose.yaml
cd "$work"

# The host the checks run on: every check's line names its release.
say "host: $(. /etc/os-release && echo "$PRETTY_NAME"), $(uname -r)"
docker version 2>&1 | sed 's/^/  | /'
docker compose version 2>&1 | sed 's/^/  | /'
client_version=$(docker version -f '{{.Client.Version}}' 2>/dev/null)

times=()
status=0
tool() {  # name, answer ('-' for none), arguments...: output in $root/out/NAME, status in $status
  local name=$1 answer=$2 t0
  shift 2
  say "fennrow_cli $* ($name)"
  t0=$EPOCHREALTIME
  : > "$root/out/$name"
  # Each line shown with the seconds since the start, for the timings.
  if [ "$answer" = - ]; then
    "$root/bundle/fennrow_cli" "$@" </dev/null 2>&1 | stamped "$t0" "$root/out/$name"
    status=${PIPESTATUS[0]}
  else
    printf '%s\n' "$answer" | "$root/bundle/fennrow_cli" "$@" 2>&1 | stamped "$t0" "$root/out/$name"
    status=${PIPESTATUS[1]}
  fi
  local secs
  secs=$(since "$t0")
  times+=("$name: ${secs} s")
  echo "    (status $status, $secs s)"
}
out() { echo "$root/out/$1"; }
stamped() {  # start time, file: copies lines to the file, shows them stamped
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >> "$2"
    printf '  %6.1fs | %s\n' "$(awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {print b - a}')" "$line"
  done
}

# (Output is captured before it is searched: with pipefail, grep -q ending
# early would fail the writer with SIGPIPE.)
container_state() {
  local state
  state=$(docker inspect -f '{{.State.Status}}' "$1" 2>/dev/null) || state=absent
  echo "$state"
}
container_env() {
  local env
  env=$(docker inspect -f '{{range .Config.Env}}{{println .}}{{end}}' "$1" 2>/dev/null)
  grep -qxF -- "$2" <<< "$env"
}
fresh_limit() { docker run --rm python:3.11-slim sh -c "$1" 2>&1; }
compose_config_has() {
  local config
  config=$(cd "$work" && docker compose config 2>&1)
  grep -Eq -- "$1" <<< "$config" || { echo "      docker compose config:"; sed 's/^/      /' <<< "$config" | head -n 40; return 1; }
}
tmux_session() { tmux has-session -t fennrow_k3s 2>/dev/null; }
valid_json() { python3 "$repo/tests/support/validate_json.py" "$repo/docs/$1.schema.json" "$2"; }
# check_row FILE ID FIELD: a field of one row of check --json's output.
check_row() {
  python3 -c 'import json, sys; print(next(c[sys.argv[3]] for c in json.load(open(sys.argv[1]))["checks"] if c["id"] == sys.argv[2]))' "$@"
}
# status_says FILE: containers_source, then service:state:up of each container.
status_says() {
  python3 - "$1" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
print(d["containers_source"], " ".join(sorted("%s:%s:%s" % (c["service"], c["state"], c["up"]) for c in d["containers"])))
PY
}
daemon_json_is() { printf '%s\n' "$1" | cmp -s - /etc/docker/daemon.json; }  # $(...) drops the line end
daemon_json_for() {  # nofile -> the file configure writes on a host without one
  printf '{\n  "default-ulimits": {\n    "nofile": {\n      "Name": "nofile",\n      "Hard": %s,\n      "Soft": %s\n    }\n  }\n}\n' "$1" "$1"
}
# === keeping the worker up: Docker restarts, a dying manager, reboots =======
# Called once the worker runs after provision; leaves it provisioned again.
# A reboot is simulated as what a host loses: dockerd stops, the tmux server
# is gone, dockerd starts, and what the boot unit runs (`fennrow_cli boot` in
# the worker directory) runs.
keep_up_checks() {
  local manager="$work/.venv/bin/python k3s_manager.py"
  manager_pid() { pgrep -f -x -- "$manager" | head -n 1; }
  both_running() {
    [ "$(container_state fennrow_worker)" = running ] && [ "$(container_state info_worker)" = running ]
  }
  worker_back() { both_running && tmux_session && [ -n "$(manager_pid)" ]; }
  # wait_until, noting the seconds from $from to then under $label.
  timed_until() {
    wait_until "$@" || return 1
    measured+=("$label: $(since "$from") s")
  }
  simulate_reboot() {  # output file name; $from is set when dockerd starts
    "$here/dockerd.sh" stop
    tmux kill-server 2>/dev/null
    from=$EPOCHREALTIME
    "$here/dockerd.sh" start || return 1
    # boot stays, as the unit's main process, to watch the manager's
    # supervision; a stopped worker's boot ends at once.
    (cd "$work" && INVOCATION_ID=real-docker-suite exec "$root/bundle/fennrow_cli" boot </dev/null >"$root/out/$1" 2>&1) &
    boot_pid=$!
  }
  boot_says() { grep -qxF -- "$2" "$root/out/$1"; }
  supervisor_pid() { pgrep -f -x -- "$root/bundle/fennrow_cli supervise" | head -n 1; }
  local boot_pid boot_status
  local first from

  check "keep up: the override gives both services a restart policy" \
    compose_config_has "restart: unless-stopped"
  check "keep up: the compose file keeps its own bytes" no_text_in "$compose" "restart:"
  check "keep up: a manager runs under the supervisor" test -n "$(manager_pid)"

  # Docker restarts (docker-ce upgrade, daemon.json change): both come back.
  from=$EPOCHREALTIME
  "$here/dockerd.sh" restart
  label="Docker restart -> both containers running (from the stop of dockerd)"
  check "keep up: both containers run again after a Docker restart" timed_until 60 both_running

  # The manager dies: the supervisor starts a new one.
  first=$(manager_pid)
  from=$EPOCHREALTIME
  kill -KILL "$first"
  label="manager killed -> new manager"
  check "keep up: a new manager runs after kill -9" timed_until 60 \
    eval '[ -n "$(manager_pid)" ] && [ "$(manager_pid)" != "$first" ]'
  check "keep up: the supervisor said why the manager ended" \
    eval 'tmux capture-pane -p -t fennrow_k3s | grep -q "K3s Manager was killed by signal 9 (KILL)"'

  # A reboot: containers back by their policy, the session by boot.
  simulate_reboot boot-1
  label="simulated boot -> running worker (from dockerd start)"
  check "keep up: the worker is back after a simulated reboot" timed_until 60 worker_back
  check "keep up: boot said the worker is back" wait_until 30 boot_says boot-1 "🎉 Worker is back up"
  check "keep up: boot stays to watch the supervision" kill -0 "$boot_pid"

  # Any process of the chain killed: the manager runs again within 10 s.
  first=$(manager_pid)
  from=$EPOCHREALTIME
  kill -KILL "$(supervisor_pid)"
  label="supervisor killed -> new manager (boot's watch)"
  # The bound is loose here: this suite runs while the sanitized build takes
  # both cores; the fleet suite holds the 10 s goal on whole hosts.
  check "keep up: a killed supervisor: a new manager within 30 s" timed_until 30 \
    eval '[ -n "$(manager_pid)" ] && [ "$(manager_pid)" != "$first" ]'
  one_manager() { [ "$(pgrep -c -f -x -- "$manager")" = 1 ]; }
  check "keep up: and one manager only" wait_until 30 one_manager
  first=$(manager_pid)
  from=$EPOCHREALTIME
  tmux kill-server
  label="tmux server killed -> new manager (boot's watch)"
  check "keep up: a killed tmux server: a new manager within 30 s" timed_until 30 \
    eval '[ -n "$(manager_pid)" ] && [ "$(manager_pid)" != "$first" ] && tmux_session'
  manager_supervised() {  # status --json's k3s_manager says running and supervised (its exit status aside)
    local doc
    doc=$(cd "$work" && "$root/bundle/fennrow_cli" status --json)
    python3 -c 'import json, sys; m = json.loads(sys.argv[1])["k3s_manager"]; sys.exit(not (m["running"] and m["supervised"]))' "$doc"
  }
  check "keep up: status --json says the manager runs, supervised" wait_until 10 manager_supervised
  # The unit is stopped: the watch ends the session and the manager, and the
  # containers stay.
  kill -TERM "$boot_pid"
  boot_status=0
  wait "$boot_pid" || boot_status=$?
  check "keep up: the watch ends with 128 + SIGTERM" eq "$boot_status" 143
  check "keep up: ... and ends the session and the manager" \
    wait_until 15 eval '! tmux_session && [ -z "$(manager_pid)" ]'
  check "keep up: ... and leaves the containers running" both_running
  tool provision-back - provision
  check "keep up: provision brings the manager back" worker_back

  # After stop nothing comes back: not after a Docker restart, not on boot.
  tool stop-keep - stop
  check "keep up: stop: status 0" eq "$status" 0
  "$here/dockerd.sh" restart
  sleep 3
  check "keep up: after stop a Docker restart brings no container back" \
    eval '[ "$(container_state fennrow_worker)" = absent ] && [ "$(container_state info_worker)" = absent ]'
  simulate_reboot boot-2
  boot_status=0
  wait "$boot_pid" || boot_status=$?
  check "keep up: boot of a stopped worker ends by itself: status 0" eq "$boot_status" 0
  sleep 3
  check "keep up: a stopped worker stays down after a simulated reboot" \
    eval '[ "$(container_state fennrow_worker)" = absent ] && ! tmux_session && [ -z "$(manager_pid)" ]'
  check "keep up: boot said why it left the worker down" text_in "$root/out/boot-2" "stays down until"

  # Provision again: the worker runs for the rest of the suite.
  tool provision-keep - provision
  check "keep up: provision after stop: status 0" eq "$status" 0
  check "keep up: provision after stop runs the worker" worker_back
}

hw1=hw-token-first-0001
hw2=hw-token-second-0002

# --- first configure ------------------------------------------------------
pid0=$(dockerd_pid)
tool configure-1 19000 configure --control_plane "$cp1" --hw_token "$hw1" --accelerator_type cpu
check "configure: status 0" eq "$status" 0
check "configure: summary printed" line_in "$(out configure-1)" "✅ Configuration completed successfully!"
check "configure: daemon.json holds exactly the nofile default" daemon_json_is "$(daemon_json_for 19000)"
check "configure: dockerd restarted for the new daemon.json" test "$(dockerd_pid)" != "$pid0"
check "configure: a fresh container's ulimit -Hn is 19000" eq "$(fresh_limit 'ulimit -Hn')" 19000
check "configure: ~/.docker/config.json has the registry login" text_in "$HOME/.docker/config.json" "127.0.0.1:$reg_port"
check "fault 4: configs/.docker/config.json exists after the first configure" test -f "$work/configs/.docker/config.json"
check "fault 4: configs/.docker/config.json equals ~/.docker/config.json" same_bytes "$work/configs/.docker/config.json" "$HOME/.docker/config.json"
check "configure: compose file written from the template, mode 600" eq "$(stat -c %a "$compose" 2>/dev/null)" 600
check "configure: docker compose config shows the control plane" compose_config_has "SERVER_IP: '?$cp1'?$"
check "configure: hardware token never printed" no_text_in "$(out configure-1)" "$hw1"

# --- provision ------------------------------------------------------------
tool provision-1 - provision
check "provision: status 0" eq "$status" 0
check "provision: summary printed" line_in "$(out provision-1)" "🎉 Worker provisioned successfully!"
for c in fennrow_worker info_worker; do
  check "provision: $c running" eq "$(container_state $c)" running
done
check "provision: fennrow_worker has SERVER_IP" container_env fennrow_worker "SERVER_IP=$cp1"
check "provision: fennrow_worker has WORKER_IP" container_env fennrow_worker "WORKER_IP=$worker_ip"
check "provision: info_worker has HW_TOKEN" container_env info_worker "HW_TOKEN=$hw1"
check "provision: ulimit -Hn inside fennrow_worker is 19000" \
  eq "$(docker exec fennrow_worker sh -c 'ulimit -Hn' 2>&1)" 19000
check "fault 4: the worker container's /root/.docker holds the login" \
  eq "$(docker exec fennrow_worker cat /root/.docker/config.json 2>/dev/null | grep -c "127.0.0.1:$reg_port")" 1
check "provision: tmux session fennrow_k3s runs" tmux_session
check "provision: ntpdate success line kept" line_in "$(out provision-1)" "✅ ntpdate is installed"
check "fault 7: failed clock sync is reported" grep -q '^⚠️  Warning: Could not sync the clock: ' "$(out provision-1)"

# --- status ---------------------------------------------------------------
tool status-1 - status
check "status: status 0" eq "$status" 0
check "status: the table lists fennrow_worker" text_in "$(out status-1)" fennrow_worker
check "status: token masked" no_text_in "$(out status-1)" "$hw1"

# --- status --json, check and report, reading this host's Docker and Compose
# Compose v2 lists the containers as JSON (JSON lines from 2.21 on); v1 has
# none, and they come from docker inspect.
containers_from="docker inspect"
[ -n "$compose_plugin" ] && containers_from="compose ps"
tool status-json-1 - status --json
check "status --json: status 0" eq "$status" 0
check "status --json: valid" valid_json status "$(out status-json-1)"
check "status --json: both containers running, read by $containers_from" eq "$(status_says "$(out status-json-1)")" \
  "$containers_from fennrow-worker:running:True info-worker:running:True"
tool check-1 - check --json
check "check: valid" valid_json check "$(out check-1)"
for row in docker_client docker_daemon docker_compose; do
  check "check: $row ok" eq "$(check_row "$(out check-1)" "$row" result)" ok
done
check "check: the daemon row names the server" eq "$(check_row "$(out check-1)" docker_daemon detail)" \
  "answers (server $(docker info --format '{{.ServerVersion}}'))"
check "check: the Compose row is what docker compose version says" eq \
  "$(check_row "$(out check-1)" docker_compose detail)" "$(docker compose version | head -n 1)"
check "check: the Docker root's free space is known" \
  eval '[[ "$(check_row "$(out check-1)" disk_docker_root detail)" == *" GiB free in "* ]]'
tool report-1 - report --output "$root/out/report.tar.gz"
check "report: status 0" eq "$status" 0
report_text() { tar -xzOf "$root/out/report.tar.gz" --wildcards --no-anchored "$1" 2>/dev/null; }
report_has() {  # MEMBER REGEX (the member read whole first: grep -q ending early would fail tar)
  local text
  text=$(report_text "$1")
  grep -qE -- "$2" <<<"$text" && return 0
  echo "      the bundle's README.txt:"
  report_text README.txt | sed 's/^/      | /'
  return 1
}
check "report: docker version has the server's" report_has docker_version.txt "^Server:"
check "report: docker compose ps lists fennrow_worker" report_has docker_compose_ps.txt "^fennrow_worker "
check "report: the token is in no member" eval 'bundle=$(report_text "*"); ! grep -qF -- "$hw1" <<<"$bundle"'

# What check's probes take on this host, under whatever load the machine
# has (in CI: the sanitized build beside), three runs each: their time
# limits are set with a margin over these (README, "Tested hosts").
probe_times() {  # LABEL CMD...
  local t0 ts=() n
  for n in 1 2 3; do
    t0=$EPOCHREALTIME
    "${@:2}" >/dev/null 2>&1 </dev/null
    ts+=("$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}')")
  done
  probes+=("$(printf '%-58s %s' "$1" "$(printf '%s\n' "${ts[@]}" | sort -n |
    awk '{a[NR] = $1} END {printf "min %s, median %s, max %s s", a[1], a[2], a[3]}')")")
}
probes=("load: $(cut -d' ' -f1-3 /proc/loadavg)")
probe_times "docker --version" docker --version
probe_times "docker info --format (daemon, root dir)" docker info --format '{{.ServerVersion}} {{.DockerRootDir}}'
probe_times "docker compose version" docker compose version
probe_times "docker compose ps --all --format json (status --json)" docker compose ps --all --format json
probe_times "df -P -k (free space)" df -P -k "$work"
probe_times "ntpdate -q -t 2 (no NTP server here: its own wait)" ntpdate -q -t 2 127.0.0.1
probe_times "docker run --rm python:3.11-slim true (container probes)" docker run --rm python:3.11-slim true
probe_times "fennrow_cli check (every probe side by side)" "$root/bundle/fennrow_cli" check
probe_times "fennrow_cli status --json" "$root/bundle/fennrow_cli" status --json

# --- second configure, unchanged settings --------------------------------
pid1=$(dockerd_pid)
compose_before=$(cat "$compose")
tool configure-2 19000 configure --control_plane "$cp1" --hw_token "$hw1" --accelerator_type cpu
check "configure again: status 0" eq "$status" 0
check "fault 1: unchanged daemon.json does not restart dockerd" eq "$(dockerd_pid)" "$pid1"
for c in fennrow_worker info_worker; do
  check "fault 1: $c still running after configure" eq "$(container_state $c)" running
done
check "configure again: no restart warning" no_text_in "$(out configure-2)" "worker containers"
check "configure again: compose file unchanged" eq "$(cat "$compose")" "$compose_before"

# --- configure with new settings ------------------------------------------
tool configure-3 19000 configure --control_plane "$cp2" --hw_token "$hw2" --accelerator_type cpu
check "configure new settings: status 0" eq "$status" 0
check "configure new settings: .env names the new control plane" line_in "$work/.env" "SERVER_IP=$cp2"
check "fault 5: compose file names the new control plane" text_in "$compose" "SERVER_IP=$cp2"
check "fault 5: compose file holds the new token" text_in "$compose" "HW_TOKEN=$hw2"
check "fault 5: compose file no longer names the old control plane" no_text_in "$compose" "$cp1"
check "fault 5: docker compose config shows the new control plane" compose_config_has "SERVER_IP: '?$cp2'?$"
check "fault 5: compose file still mode 600" eq "$(stat -c %a "$compose")" 600

# --- provision with a new worker address ----------------------------------
new_ip=198.51.100.23
tool provision-2 - provision --worker_ip "$new_ip"
check "provision --worker_ip: status 0" eq "$status" 0
check "provision --worker_ip: .env updated" line_in "$work/.env" "WORKER_IP=$new_ip"
check "fault 6: compose file names the new worker address" text_in "$compose" "WORKER_IP=$new_ip"
check "fault 6: fennrow_worker runs with the new WORKER_IP" container_env fennrow_worker "WORKER_IP=$new_ip"
check "fault 6: info_worker runs with the new WORKER_IP" container_env info_worker "WORKER_IP=$new_ip"
check "fault 5+6: fennrow_worker talks to the new control plane" container_env fennrow_worker "SERVER_IP=$cp2"
check "fault 5+6: info_worker has the new token" container_env info_worker "HW_TOKEN=$hw2"
check "fault 6: docker compose config shows the new worker address" compose_config_has "WORKER_IP: '?$new_ip'?$"

measured=()
keep_up_checks

# --- a restart while the worker runs --------------------------------------
pid2=$(dockerd_pid)
tool configure-4 18000 configure --control_plane "$cp2" --hw_token "$hw2" --accelerator_type cpu
check "new limit: status 0" eq "$status" 0
check "new limit: daemon.json updated" daemon_json_is "$(daemon_json_for 18000)"
check "new limit: dockerd restarted" test "$(dockerd_pid)" != "$pid2"
check "fault 1: restart while the worker runs is reported" grep -q '^⚠️  .*worker containers' "$(out configure-4)"
check "new limit: a fresh container's ulimit -Hn is 18000" eq "$(fresh_limit 'ulimit -Hn')" 18000

# --- stop (the restart above stopped the containers; down removes them) ---
tool stop-1 - stop
check "stop: status 0" eq "$status" 0
for c in fennrow_worker info_worker; do
  check "stop: $c gone" eq "$(container_state $c)" absent
done
check "stop: tmux session still runs" tmux_session

# --- other limits are kept ------------------------------------------------
memlock_kb=$(ulimit -Hl)
[ "$memlock_kb" = unlimited ] && memlock_kb=131072
memlock_kb=$((memlock_kb / 2))
printf '{\n  "log-level": "info",\n  "default-ulimits": {\n    "memlock": {\n      "Name": "memlock",\n      "Hard": %s,\n      "Soft": %s\n    }\n  },\n  "debug": false\n}\n' \
  $((memlock_kb * 1024)) $((memlock_kb * 1024)) > /etc/docker/daemon.json
"$here/dockerd.sh" restart
check "memlock: set by the operator before configure" eq "$(fresh_limit 'ulimit -Hl')" "$memlock_kb"
# The same run meets a compose file edited by hand.
printf '# edited by the operator\n' >> "$compose"
edited=$(cat "$compose")
tool configure-6 18000 configure --control_plane "$cp1" --hw_token "$hw1" --accelerator_type cpu
check "fault 5: hand-edited compose file kept" eq "$(cat "$compose")" "$edited"
check "fault 5: hand-edited compose file reported" grep -q "^⚠️  .*$compose" "$(out configure-6)"
check "fault 3: memlock kept in daemon.json, nofile added last" daemon_json_is "$(printf '{\n  "log-level": "info",\n  "default-ulimits": {\n    "memlock": {\n      "Name": "memlock",\n      "Hard": %s,\n      "Soft": %s\n    },\n    "nofile": {\n      "Name": "nofile",\n      "Hard": 18000,\n      "Soft": 18000\n    }\n  },\n  "debug": false\n}\n' $((memlock_kb * 1024)) $((memlock_kb * 1024)))"
check "fault 3: a fresh container keeps the memlock limit" eq "$(fresh_limit 'ulimit -Hl')" "$memlock_kb"
check "fault 3: and gets the nofile limit" eq "$(fresh_limit 'ulimit -Hn')" 18000

# === uninstall: configure, provision, uninstall ==========================
# The host starts with an operator's daemon.json and no records of the tool.
rm -rf /var/lib/fennrow_cli
network_count() { docker network ls --format '{{.Name}}' 2>/dev/null | grep -c fennrow; }
printf '{\n  "log-level": "info"\n}\n' > /etc/docker/daemon.json
cp /etc/docker/daemon.json "$root/daemon.json.operator"
"$here/dockerd.sh" restart
for round in plain edited; do
  tool "configure-u-$round" 18000 configure --control_plane "$cp1" --hw_token "$hw1" --accelerator_type cpu
  check "uninstall ($round): configure changed daemon.json" test "$(cat /etc/docker/daemon.json)" != "$(cat "$root/daemon.json.operator")"
  check "uninstall ($round): the original kept root-only" eq "$(stat -c '%a %U' /var/lib/fennrow_cli/daemon.json.before 2>&1)" "600 root"
  tool "provision-u-$round" - provision
  check "uninstall ($round): provision status 0" eq "$status" 0
  check "uninstall ($round): the worker runs before" eq "$(container_state fennrow_worker)" running
  check "uninstall ($round): the session runs before" tmux_session
  if [ "$round" = edited ]; then
    # The operator changes the file after the tool wrote it.
    printf '{\n  "log-level": "warn"\n}\n' > /etc/docker/daemon.json
    cp /etc/docker/daemon.json "$root/daemon.json.edited"
  fi
  pid_u=$(dockerd_pid)
  tool "uninstall-$round" - uninstall
  check "uninstall ($round): status 0" eq "$status" 0
  for c in fennrow_worker info_worker; do
    check "uninstall ($round): $c gone" eq "$(container_state $c)" absent
  done
  check "uninstall ($round): the compose network gone" eq "$(network_count)" 0
  check "uninstall ($round): no fennrow_k3s session left" test ! -n "$(tmux_session && echo running)"
  if [ "$round" = plain ]; then
    check "uninstall (plain): daemon.json byte-identical to before configure" same_bytes /etc/docker/daemon.json "$root/daemon.json.operator"
    check "uninstall (plain): Docker restarted for the bytes put back" test "$(dockerd_pid)" != "$pid_u"
    check "uninstall (plain): the records are gone" test ! -e /var/lib/fennrow_cli/daemon.json.before
  else
    check "uninstall (edited): the operator's edit kept" same_bytes /etc/docker/daemon.json "$root/daemon.json.edited"
    check "uninstall (edited): and said so" grep -q '^⚠️  /etc/docker/daemon.json was changed after this tool last wrote it' "$(out "uninstall-$round")"
    check "uninstall (edited): Docker not restarted" eq "$(dockerd_pid)" "$pid_u"
  fi
  check "uninstall ($round): the token files are named, not shown" no_text_in "$(out "uninstall-$round")" "$hw1"
  pid_u=$(dockerd_pid)
  tool "uninstall-$round-again" - uninstall
  check "uninstall ($round): a second run is harmless (status 0)" eq "$status" 0
  check "uninstall ($round): a second run restarts nothing" eq "$(dockerd_pid)" "$pid_u"
  # The next round starts from the operator's file again.
  cp "$root/daemon.json.operator" /etc/docker/daemon.json
  rm -rf /var/lib/fennrow_cli
  "$here/dockerd.sh" restart
done
# === end of uninstall =====================================================

# --- a daemon.json that dockerd refuses: restored -------------------------
# The daemon is started with --default-ulimit, as some hosts' service files
# do: dockerd then refuses a daemon.json with default-ulimits.
printf '{\n  "log-level": "info"\n}\n' > /etc/docker/daemon.json
cp /etc/docker/daemon.json "$root/daemon.json.before"
echo "--default-ulimit=nofile=17000:17000" >> "$root/dockerd.flags"
"$here/dockerd.sh" restart
tool configure-7 18000 configure --control_plane "$cp1" --hw_token "$hw1" --accelerator_type cpu
check "fault 2: refused settings are reported on a ❌ line" grep -q '^❌ .*restored' "$(out configure-7)"
check "fault 2: previous daemon.json restored" same_bytes /etc/docker/daemon.json "$root/daemon.json.before"
check "fault 2: Docker answers afterwards" docker info --format '{{.ServerVersion}}'
check "fault 2: the run goes on (status 0)" eq "$status" 0
sed -i '$d' "$root/dockerd.flags"

# --- a daemon that does not come back at all: status 1 --------------------
# A member that conflicts with a flag: dockerd refuses the old bytes too.
"$here/dockerd.sh" restart
printf '{\n  "storage-driver": "overlay2"\n}\n' > /etc/docker/daemon.json
cp /etc/docker/daemon.json "$root/daemon.json.before"
tool configure-8 18000 configure --control_plane "$cp1" --hw_token "$hw1" --accelerator_type cpu
check "fault 2: Docker down after configure ends with status 1" eq "$status" 1
check "fault 2: no success summary with Docker down" no_text_in "$(out configure-8)" "Configuration completed successfully"
check "fault 2: previous daemon.json restored (Docker down)" same_bytes /etc/docker/daemon.json "$root/daemon.json.before"
# While Docker is down: what check and status --json say.
tool check-down - check --json
check "Docker down: check fails the daemon row" eq "$(check_row "$(out check-down)" docker_daemon result)" failed
# The client of Docker 20.10 exits 1 there; later ones exit 0 and say why.
if [ "${client_version%%.*}" -ge 23 ]; then
  daemon_down_says="named no server: Cannot connect to the Docker daemon"
else
  daemon_down_says="returned non-zero exit status 1."
fi
check "Docker down: the daemon row says: $daemon_down_says" \
  eval '[[ "$(check_row "$(out check-down)" docker_daemon detail)" == *"$daemon_down_says"* ]]'
check "Docker down: and no 'non-zero exit status 0'" no_text_in "$(out check-down)" "exit status 0"
tool status-json-down - status --json
check "Docker down: status --json ends with 1" eq "$status" 1
check "Docker down: status --json valid" valid_json status "$(out status-json-down)"
rm -f /etc/docker/daemon.json
"$here/dockerd.sh" stop
"$here/dockerd.sh" start || echo "real-Docker suite: dockerd did not come back for the cleanup" >&2

say "measured lifecycle times (configure answers the question from a pipe)"
printf '  %s\n' "${times[@]}"
say "measured keep-up times"
printf '  %s\n' "${measured[@]}"
say "measured probe times (3 runs each)"
printf '  %s\n' "${probes[@]}"
say "shim calls"
sort "$root/shim-calls.log" | uniq -c | sed 's/^/  /'
checks_summary || exit 1
}

main "$@"
