# shellcheck shell=bash
# Sourced by tests/fleet/run.sh once its own checks have run: a worker of a
# non-root operator on w2. Uses the fleet's variables and helpers (in_box,
# check, eq, wait_until, since, say, box_reboot, times, $cp_ip, $vendor_url).
#
# The account `op` (sudo without a password, the docker group) configures
# and provisions /srv/op-worker with the package's /usr/bin/fennrow_cli and
# the fleet's test bundle; then w2 reboots for real. Asserts: the unit runs
# as op (its drop-in), op's status, status --json and tmux see the one
# manager, before and after the reboot and after a second provision; the
# manager, its supervisor, op's tmux server and the unit's watch, each
# killed, give a manager again (the first three within 10 s), never two;
# removing the package stops the worker as op, and nothing in its
# directory belongs to root afterwards.
operator_checks() {
  say "w2: a worker of the non-root account op"
  local dir=/srv/op-worker t rc
  local -a env=(HOME=/home/op USER=op LOGNAME=op PATH=/usr/local/bin:/usr/bin:/bin
    SSL_CERT_FILE=/opt/fennrow-test/ca/ca.pem CURL_CA_BUNDLE=/opt/fennrow-test/ca/ca.pem
    FENNROW_IP_ECHO_URL="$vendor_url" FENNROW_BACKEND_URL="$vendor_url" FENNROW_CONTENT_URL="$vendor_url"
    FENNROW_DOCKER_REPO_URL="$vendor_url" FENNROW_NTP_SERVER=127.0.0.1
    PIP_NO_INDEX=1 PIP_FIND_LINKS=/opt/fennrow-test/wheels PIP_DISABLE_PIP_VERSION_CHECK=1)
  as_op() { in_box w2 runuser -u op -- env -i "${env[@]}" "$@"; }
  in_op_dir() { as_op sh -c 'cd "$1" && shift && exec "$@"' sh "$dir" "$@"; }
  # w2's own worker (root's, from the repository plays) is stopped first:
  # one host runs one worker.
  in_box w2 sh -c 'cd /srv/fennrow-worker && /opt/fennrow-fleet/fennrow_cli stop' </dev/null >"$root/w2-stop.out" 2>&1
  check "operator: root's worker on w2 stopped first" eq "$?" 0
  in_box w2 useradd -m -s /bin/bash -G sudo,docker op
  in_box w2 sh -c 'echo "op ALL=(ALL) NOPASSWD:ALL" > /etc/sudoers.d/op && chmod 440 /etc/sudoers.d/op'
  in_box w2 install -d -o op -g op "$dir"
  printf '%s\n' "op-token-$RANDOM$RANDOM" | in_box_in w2 runuser -u op -- sh -c 'umask 077 && cat > /home/op/token'

  local op_unit
  op_unit=$(in_box w2 systemd-escape --path --template=fennrow-worker@.service "$dir")
  manager="$dir/.venv/bin/python k3s_manager.py"
  op_managers() { in_box w2 pgrep -f -x -- "$manager"; }
  op_manager() { op_managers | head -n 1; }
  one_manager_as_op() {
    local pids
    pids=$(op_managers)
    [ "$(wc -l <<<"$pids")" = 1 ] && [ -n "$pids" ] && eq "$(in_box w2 ps -o user= -p "$pids" | tr -d ' ')" op
  }
  op_status_up() {
    in_op_dir fennrow_cli status --json >"$root/op.status.json" &&
      python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))["k3s_manager"]; sys.exit(not (m["running"] and m["supervised"] and m["session_exists"]))' \
        "$root/op.status.json"
  }

  as_op sh -c "cd $dir && ulimit -Hn | /opt/fennrow-fleet/fennrow_cli configure --control_plane $cp_ip \
    --hw_token_file /home/op/token --accelerator_type cpu" >"$root/op.configure.out" 2>&1
  check "op: configure: status 0" eq "$?" 0
  in_op_dir /opt/fennrow-fleet/fennrow_cli provision </dev/null >"$root/op.provision.out" 2>&1
  check "op: provision: status 0" eq "$?" 0 || sed 's/^/      | /' "$root/op.provision.out" | tail -n 20
  check "op: provision recorded op for the unit" eq "$(in_box w2 systemctl show -p User --value "$op_unit")" op
  check "op: the unit runs (its watch adopted the session)" wait_until 20 \
    eval '[ "$(in_box w2 systemctl is-active "$op_unit")" = active ]'
  check "op: one manager, as op" wait_until 20 one_manager_as_op
  check "op: op's tmux has the session" as_op tmux has-session -t fennrow_k3s
  check "op: op's status --json: manager running, supervised" wait_until 20 op_status_up
  op_status_line() {  # (captured first: with pipefail, grep -q ending early would fail the writer)
    local out
    out=$(in_op_dir fennrow_cli status) &&
      grep -q "^   K3s Manager: running (PID [0-9]*, as op), supervised$" <<<"$out"
  }
  check "op: op's status says so" wait_until 20 op_status_line

  t=$EPOCHREALTIME
  if box_reboot fleet-w2; then
    check "op, reboot: one manager again, as op" wait_until 120 one_manager_as_op
    times+=("op's worker: reboot -> manager (from docker restart of the box): $(since "$t") s")
    check "op, reboot: op's tmux has the session" wait_until 20 as_op tmux has-session -t fennrow_k3s
    check "op, reboot: op's status --json: manager running, supervised" wait_until 20 op_status_up
    in_op_dir /opt/fennrow-fleet/fennrow_cli provision </dev/null >"$root/op.provision2.out" 2>&1
    check "op, reboot: provision again: status 0" eq "$?" 0
    sleep 3
    check "op, reboot: after provision still one manager, as op" wait_until 20 one_manager_as_op
  else
    check "op: w2 rebooted" false
  fi

  # Each process of the chain killed: a new manager, and one only.
  kill_and_time() {  # NAME LIMIT COMMAND...: runs COMMAND, waits for a new single manager
    local name=$1 limit=$2 first t0
    shift 2
    first=$(op_manager)
    t0=$EPOCHREALTIME
    "$@"
    new_single() { local p; p=$(op_managers); [ -n "$p" ] && [ "$p" != "$first" ] && one_manager_as_op; }
    if check "op, kill: $name: a new manager within $limit s, one only" wait_until "$limit" new_single; then
      times+=("op's worker: $name killed -> new manager: $(since "$t0") s")
    fi
  }
  kill_and_time "the manager" 10 in_box w2 kill -KILL "$(op_manager)"
  sleep 2
  kill_and_time "its supervisor" 10 in_box w2 pkill -KILL -f -- "fennrow_cli supervise\$"
  sleep 2
  kill_and_time "op's tmux server" 10 as_op tmux kill-server
  sleep 2
  # The watch itself: systemd starts it again (and ends what ran in the
  # unit's cgroup, the session the watch started included).
  t=$EPOCHREALTIME
  in_box w2 systemctl kill -s KILL --kill-who=main "$op_unit"
  sleep 1
  check "op, kill: the unit's watch: active again, one manager within 20 s" wait_until 20 \
    eval '[ "$(in_box w2 systemctl is-active "$op_unit")" = active ] && one_manager_as_op'
  times+=("op's worker: the unit's watch killed -> active with one manager: $(since "$t") s")
  check "op: status --json as op still exits 0 at the end" wait_until 20 op_status_up

  # The package's removal stops op's worker as op (its unit's drop-in):
  # nothing root-owned lands in op's directory.
  local out
  out=$(in_box w2 env DEBIAN_FRONTEND=noninteractive apt-get remove -y fennrow-cli 2>&1)
  check "op, remove: apt-get remove: status 0" eq "$?" 0
  check "op, remove: op's worker stopped" grep -qF "fennrow-cli: worker $dir stopped: containers down, boot unit disabled" \
    <<<"${out//$'\r'/}"
  check "op, remove: nothing in op's directory belongs to root" eq "$(in_box w2 find "$dir" -user root)" ""
}
in_box_in() { box_exec_in "fleet-$1" "${@:2}"; }
