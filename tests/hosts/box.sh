# shellcheck shell=bash
# Whole hosts for tests: containers that boot systemd as PID 1 and run their
# own Docker engine and sshd ("boxes"), on a dockerd of our own.
#
#   . tests/hosts/box.sh
#   box_dockerd_start                    # or SKIPPED + exit 0 where it cannot run
#   box_image                            # fennrow-box:latest (root built once, cached)
#   box_boot host-a 2201                 # systemd running, inner Docker has python:3.11-slim
#   box_exec host-a systemctl is-active docker
#   ssh -p 2201 -i "$(box_ssh_key)" ...  # or: box_ssh host-a CMD...
#   box_reboot host-a
#   (box_cleanup runs on exit, error or interrupt)
#
# Run it as root. Box runs take turns on /tmp/fennrow-box.lock, which
# box_dockerd_start waits for itself when no ancestor of the script holds it.
# The library's dockerd shares nothing with the machine's Docker (its own
# socket, config file, data and exec roots, address pool): the real-Docker
# suite, which drives the machine's, may run at the same time.
#
# Functions return non-zero on failure with a message on stderr; they work
# with or without `set -e` in the caller. Everything runs from argument lists.
#
# Cleanup and traps: box_dockerd_start installs EXIT, INT and TERM traps that
# run the caller's hooks (box_atexit CMD [ARG...], newest first) and then
# box_cleanup. A caller that sets its own EXIT trap afterwards replaces
# them: its handler must then call box_cleanup itself (it is idempotent).
# Set BOX_NO_TRAPS=1 before box_dockerd_start to install none. (bash
# ignores SIGINT in a script started in the background of a non-interactive
# shell, and its INT trap then never runs; TERM always reaches it.) On
# overlay2 cleanup takes about 10 s; where dockerd must fall back to vfs,
# which keeps a full copy of the image per box, it took about 20 s a box
# and 35 s for the image here.
#
# Facts callers rely on:
# - DOCKER_HOST is exported pointing at this library's dockerd (a socket under
#   ROOT, never /var/run/docker.sock); /etc/docker/daemon.json is never read
#   or written by it (it has its own config file); the /etc/docker/key.json
#   it makes is removed again. Use /usr/bin/docker (Debian's client, as the
#   library does): the first `docker` on PATH may be another one.
# - Boxes use the machine's network namespace (--network host): a server on
#   127.x of the machine is reachable from inside every box, and each box
#   needs its own SSH port. Inner dockerds create their bridges in that same
#   namespace too: two boxes' user-defined networks do not clash (tried: the
#   second inner dockerd skips the subnet the first one's bridge routes and
#   takes the next, 172.17.0.0/16 then 172.18.0.0/16; bridges are named
#   br-<first 12 digits of the network id>). box_rm and box_cleanup remove
#   the bridges of the box's networks, and no other link.
# - Inside a box: Debian bookworm, systemd, docker.io 20.10 (vfs, no iptables,
#   no default bridge) with `docker compose` (Debian's docker-compose 1.29
#   behind the CLI-plugin shim), python:3.11-slim (a plain Debian root made by
#   tests/docker/base_image.sh), openssh-server, sudo, tmux, python3-venv,
#   ntpdate, apt's package lists (`apt install ./pkg.deb` resolves offline
#   against what is installed).

BOX_IMAGE=fennrow-box:latest
BOX_LOCK=/tmp/fennrow-box.lock
BOX_BOOT_TIMEOUT=${BOX_BOOT_TIMEOUT:-180}  # seconds for a boot or reboot
BOX_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BOX_CACHE=${FENNROW_TEST_CACHE:-/var/cache/fennrow-test}

# Installed into the box's root with --no-install-recommends. The libraries,
# dmidecode and the Python packages are what the project's .deb depends on
# and recommends (packaging/package.cmake), so that installing it inside
# needs no download.
BOX_PACKAGES=(
  systemd systemd-sysv dbus docker.io docker-compose openssh-server sudo tmux python3 python3-venv ntpdate
  ca-certificates iproute2 procps libcurl4 libarchive13 libisal2 libpcre2-8-0 dmidecode
  python3-psutil python3-docker python3-uvicorn python3-fastapi
)

BOX_ROOT=
BOX__OWN_ROOT=0
BOX__NAMES=()
declare -A BOX__PORTS=()
BOX__HOOKS=()
BOX__CLEANED=0
BOX__LOCK_FD=
BOX__STARTED=0
BOX__HAD_ETC_DOCKER=0
BOX__HAD_KEY_JSON=1  # until box_dockerd_start has looked

box__docker() { /usr/bin/docker "$@"; }
box__err() { echo "box: $*" >&2; }
box__since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'; }

# box_dockerd_start [ROOT]
#   Starts this library's dockerd (tests/docker/dockerd.sh; overlay2, or
#   vfs where overlays cannot be mounted; no iptables, no bridge, data and
#   exec roots under ROOT, its own socket and config file) and exports
#   DOCKER_HOST for it. ROOT defaults to a new directory
#   under /tmp, removed by box_cleanup; of a given ROOT only what the library
#   made in it is removed. Where dockerd cannot run here (not root, a program
#   missing, dockerd refuses to start) it prints
#   "SKIPPED: <reason>" and exits the calling script with status 0.
box_dockerd_start() {
  if [ "$BOX__STARTED" = 1 ]; then box__err "box_dockerd_start: already started"; return 1; fi
  [ "$(id -u)" = 0 ] || box__skip "dockerd needs root"
  local p
  for p in dockerd /usr/bin/docker debootstrap ssh ssh-keygen flock tar sha256sum; do
    command -v "$p" >/dev/null || box__skip "$p is not installed (scripts/setup.sh installs it)"
  done

  if [ -n "${1:-}" ]; then
    mkdir -p "$1" || return 1
    BOX_ROOT=$(cd "$1" && pwd)
  else
    BOX_ROOT=$(mktemp -d /tmp/fennrow-box.XXXXXX) || return 1
    BOX__OWN_ROOT=1
  fi
  BOX__STARTED=1
  [ "${BOX_NO_TRAPS:-0}" = 1 ] || box__install_traps
  box__take_lock || return 1

  mkdir -p "$BOX_ROOT"/{dockerd,docker-data,docker-exec,ssh} || return 1
  chmod 700 "$BOX_ROOT/ssh"
  echo '{}' > "$BOX_ROOT/dockerd/daemon.json"
  # dockerd writes its identity to /etc/docker/key.json (no flag moves it):
  # box_dockerd_stop removes it again when it was not there before.
  [ -d /etc/docker ] && BOX__HAD_ETC_DOCKER=1
  BOX__HAD_KEY_JSON=0
  [ -e /etc/docker/key.json ] && BOX__HAD_KEY_JSON=1
  local driver
  driver=$(FENNROW_DOCKER_TEST_ROOT=$BOX_ROOT/dockerd "$BOX_HERE/../docker/dockerd.sh" storage-driver) || return 1
  printf '%s\n' --iptables=false --bridge=none --storage-driver="$driver" \
    --data-root="$BOX_ROOT/docker-data" --exec-root="$BOX_ROOT/docker-exec" \
    --pidfile="$BOX_ROOT/dockerd/docker.pid" --config-file="$BOX_ROOT/dockerd/daemon.json" \
    --host="unix://$BOX_ROOT/dockerd/docker.sock" \
    > "$BOX_ROOT/dockerd/dockerd.flags"
  export DOCKER_HOST="unix://$BOX_ROOT/dockerd/docker.sock"
  if ! FENNROW_DOCKER_TEST_ROOT=$BOX_ROOT/dockerd "$BOX_HERE/../docker/dockerd.sh" start \
    2>"$BOX_ROOT/dockerd/start.err"; then
    box__skip "dockerd cannot start here: $(tr '\n' ' ' < "$BOX_ROOT/dockerd/start.err")"
  fi
}

# box_dockerd_stop
#   Stops this library's dockerd and removes its containers, images and
#   state (the boxes go with it). box_cleanup calls it.
box_dockerd_stop() {
  [ -n "$BOX_ROOT" ] && [ -d "$BOX_ROOT/dockerd" ] || return 0
  local name
  for name in "${BOX__NAMES[@]}"; do box_rm "$name"; done
  FENNROW_DOCKER_TEST_ROOT=$BOX_ROOT/dockerd "$BOX_HERE/../docker/dockerd.sh" stop
  # containerd and its shims, started by dockerd with paths under ROOT.
  local left f
  for _ in $(seq 50); do
    left=()
    for f in /proc/[0-9]*/cmdline; do
      [[ "$(tr '\0' ' ' 2>/dev/null < "$f")" == *"$BOX_ROOT/"* ]] && left+=("$(basename "$(dirname "$f")")")
    done
    [ ${#left[@]} = 0 ] && break
    kill "${left[@]}" 2>/dev/null
    sleep 0.2
  done
  awk -v r="$BOX_ROOT/" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null
  rm -rf "$BOX_ROOT/docker-data" "$BOX_ROOT/docker-exec" "$BOX_ROOT/dockerd"
  if [ "$BOX__HAD_KEY_JSON" = 0 ]; then
    rm -f /etc/docker/key.json
    [ "$BOX__HAD_ETC_DOCKER" = 1 ] || rmdir /etc/docker 2>/dev/null
  fi
}

# box_image
#   Makes fennrow-box:latest known to this library's dockerd: builds the
#   root tarball on first use (box_image_tarball) and imports it once per
#   dockerd. Needs box_dockerd_start first.
box_image() {
  local tarball hash have
  tarball=$(box_image_tarball) || return 1
  hash=$(box__recipe_hash)
  have=$(box__docker image inspect -f '{{index .Config.Labels "fennrow.box.recipe"}}' "$BOX_IMAGE" 2>/dev/null)
  [ "$have" = "$hash" ] && return 0
  box__docker import --change 'CMD ["/lib/systemd/systemd"]' \
    --change 'ENV container=docker' --change "LABEL fennrow.box.recipe=$hash" \
    "$tarball" "$BOX_IMAGE" >/dev/null || { box__err "docker import of $tarball failed"; return 1; }
}

# box_image_tarball
#   Prints the path of the box's root file system tarball, building it when
#   the cache (FENNROW_TEST_CACHE, default /var/cache/fennrow-test) has none
#   for the current recipe: the file name carries a hash of the recipe
#   (box__build_root, the package list, the compose shim, base_image.sh).
#   Building takes a few minutes and needs Debian's mirror; no dockerd.
box_image_tarball() {
  local out
  out=$BOX_CACHE/fennrow-box-$(box__recipe_hash).tar
  if [ ! -s "$out" ]; then
    box__build_root "$out" >&2 || { box__err "building the box root failed"; return 1; }
  fi
  echo "$out"
}

# box_boot NAME [SSH_PORT]
#   Creates and boots box NAME (hostname NAME) and waits, up to
#   BOX_BOOT_TIMEOUT seconds, until `systemctl is-system-running` says
#   running and the inner Docker has python:3.11-slim. A degraded boot
#   prints the failed units and fails. With SSH_PORT, sshd listens on
#   127.0.0.1:SSH_PORT only, keys only, and root logs in with box_ssh_key.
#   Without it, sshd does not run.
box_boot() {
  local name=${1:?box_boot NAME [SSH_PORT]} port=${2:-}
  box__need_dockerd || return 1
  if [ -n "$port" ]; then
    if ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ] || [ "$port" = 22 ]; then
      box__err "box_boot: bad SSH port '$port'"
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      box__err "box_boot: 127.0.0.1:$port is already taken"
      return 1
    fi
  fi
  box__docker image inspect "$BOX_IMAGE" >/dev/null 2>&1 || box_image || return 1
  box__docker create --name "$name" --hostname "$name" --cap-add SYS_ADMIN --cap-add NET_ADMIN \
    --security-opt seccomp=unconfined --network host -v /sys/fs/cgroup:/sys/fs/cgroup:rw \
    --tmpfs /run --tmpfs /run/lock --stop-signal SIGRTMIN+3 --stop-timeout 60 "$BOX_IMAGE" /lib/systemd/systemd >/dev/null ||
    { box__err "box_boot: docker create $name failed"; return 1; }
  BOX__NAMES+=("$name")
  if [ -n "$port" ]; then
    BOX__PORTS[$name]=$port
    box__ssh_files "$name" "$port" || return 1
  fi
  box__mask_timers "$name" || { box__err "box_boot: masking $name's timers failed"; return 1; }
  box__docker start "$name" >/dev/null || { box__err "box_boot: docker start $name failed"; return 1; }
  box__wait_up "$name"
}

# The distribution's timers would run at times of their own during a test:
# apt's daily update takes the lists' lock and reaches for Debian's mirror
# (no test may look up a host outside the machine). Masked before the first
# boot, in the box's own layer, so reboots keep them masked.
box__mask_timers() {
  local dir t rc=0
  dir=$(mktemp -d) || return 1
  mkdir -p "$dir/etc/systemd/system" || rc=1
  for t in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer; do
    ln -s /dev/null "$dir/etc/systemd/system/$t" || rc=1
  done
  [ "$rc" = 0 ] && tar -C "$dir" -c etc | box__docker cp - "$1:/" || rc=1
  rm -rf "$dir"
  return "$rc"
}

# box_reboot NAME
#   Reboots box NAME (docker restart: systemd shuts down, then boots again)
#   and waits as box_boot does.
box_reboot() {
  local name=${1:?box_reboot NAME}
  box__docker restart "$name" >/dev/null || { box__err "box_reboot: docker restart $name failed"; return 1; }
  box__wait_up "$name"
}

# box_exec NAME CMD [ARG...]
#   Runs CMD in box NAME (docker exec: the argument list as given, no shell
#   around it; no standard input). Returns CMD's status.
box_exec() {
  local name=${1:?box_exec NAME CMD...}
  shift
  box__docker exec "$name" "$@"
}

# box_exec_in NAME CMD [ARG...]
#   As box_exec, with the caller's standard input given to CMD.
box_exec_in() {
  local name=${1:?box_exec_in NAME CMD...}
  shift
  box__docker exec -i "$name" "$@"
}

# box_copy_in NAME SRC DST
#   Copies file or directory SRC of the machine to DST in box NAME (docker cp;
#   files arrive owned by root).
box_copy_in() {
  local name=${1:?box_copy_in NAME SRC DST} src=${2:?box_copy_in NAME SRC DST} dst=${3:?box_copy_in NAME SRC DST}
  box__docker cp "$src" "$name:$dst"
}

# box_ssh_key
#   Prints the path of the throw-away private key that root logs in with in
#   every box booted with an SSH port (made on first use, under ROOT).
box_ssh_key() {
  box__need_dockerd || return 1
  local key=$BOX_ROOT/ssh/id_ed25519
  [ -s "$key" ] || ssh-keygen -q -t ed25519 -N '' -C fennrow-box -f "$key" </dev/null ||
    { box__err "ssh-keygen failed"; return 1; }
  echo "$key"
}

# box_ssh_known_hosts
#   Prints the path of the throw-away known_hosts file box_ssh uses.
box_ssh_known_hosts() { box__need_dockerd && echo "$BOX_ROOT/ssh/known_hosts"; }

# box_ssh_port NAME
#   Prints box NAME's SSH port (fails for a box booted without one).
box_ssh_port() {
  local name=${1:?box_ssh_port NAME}
  [ -n "${BOX__PORTS[$name]:-}" ] || { box__err "box $name has no SSH port"; return 1; }
  echo "${BOX__PORTS[$name]}"
}

# box_ssh NAME [CMD...]
#   Runs CMD as root in box NAME over real SSH (ssh -p PORT -i KEY
#   root@127.0.0.1, batch mode, StrictHostKeyChecking=no, the throw-away
#   known_hosts). As with ssh, CMD is one line for the remote shell.
box_ssh() {
  local name=${1:?box_ssh NAME CMD...} port key
  shift
  port=$(box_ssh_port "$name") && key=$(box_ssh_key) || return 1
  ssh -p "$port" -i "$key" -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile="$BOX_ROOT/ssh/known_hosts" -o LogLevel=ERROR -o ConnectTimeout=10 root@127.0.0.1 "$@"
}

# box_rm NAME
#   Removes box NAME, and then the bridges its inner dockerd made for its
#   user-defined networks in the machine's network namespace (the veths of
#   its containers go with their network namespaces).
box_rm() {
  local name=${1:?box_rm NAME} n kept=() ids id
  ids=$(timeout 20 /usr/bin/docker exec "$name" docker network ls -q --no-trunc --filter type=custom 2>/dev/null)
  box__docker rm -f -v "$name" >/dev/null 2>&1
  for id in $ids; do
    [[ $id =~ ^[0-9a-f]{12,}$ ]] && ip link delete "br-${id:0:12}" 2>/dev/null
  done
  for n in "${BOX__NAMES[@]}"; do [ "$n" = "$name" ] || kept+=("$n"); done
  BOX__NAMES=("${kept[@]}")
  unset "BOX__PORTS[$name]"
  return 0
}

# box_atexit CMD [ARG...]
#   Registers a command for the library's exit trap; hooks run newest first,
#   before box_cleanup.
box_atexit() { BOX__HOOKS+=("$(printf '%q ' "$@")"); }

# box_cleanup
#   Removes everything the library started: the boxes, dockerd with its
#   images and state, the bridges inner dockerds left, the SSH key, ROOT when
#   the library made it, the lock. Idempotent; safe at any point.
box_cleanup() {
  [ "$BOX__CLEANED" = 1 ] && return 0
  BOX__CLEANED=1
  local t0=$EPOCHREALTIME
  box_dockerd_stop
  [ -n "$BOX_ROOT" ] && echo "box: boxes, dockerd and its data removed in $(box__since "$t0") s"
  if [ -n "$BOX_ROOT" ]; then
    rm -rf "$BOX_ROOT/ssh"
    [ "$BOX__OWN_ROOT" = 1 ] && rm -rf "$BOX_ROOT"
  fi
  if [ -n "$BOX__LOCK_FD" ]; then
    exec {BOX__LOCK_FD}>&-
    BOX__LOCK_FD=
  fi
  return 0
}

# --- internals ---------------------------------------------------------------

box__skip() {
  echo "SKIPPED: boxes: $*"
  box_cleanup
  exit 0
}

box__need_dockerd() {
  if [ "$BOX__STARTED" != 1 ] || [ "$BOX__CLEANED" != 0 ]; then
    box__err "call box_dockerd_start first"
    return 1
  fi
}

box__install_traps() {
  trap box__on_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

box__on_exit() {
  local status=$? i
  trap - EXIT INT TERM
  for ((i = ${#BOX__HOOKS[@]} - 1; i >= 0; i--)); do eval "${BOX__HOOKS[i]}"; done
  box_cleanup
  exit "$status"
}

# Waits for the box lock unless an ancestor of this script holds it
# (the usual `flock LOCK script`); keeps it until box_cleanup.
box__take_lock() {
  exec {BOX__LOCK_FD}>>"$BOX_LOCK" || { box__err "cannot open $BOX_LOCK"; return 1; }
  flock -n "$BOX__LOCK_FD" && return 0
  local inode holders pid p
  inode=$(stat -c %i "$BOX_LOCK")
  holders=$(awk -v i="$inode" '$2 == "FLOCK" { n = split($6, a, ":"); if (a[n] == i) print $5 }' /proc/locks)
  p=$$
  while [ -n "$p" ] && [ "$p" != 0 ]; do
    for pid in $holders; do
      if [ "$pid" = "$p" ]; then
        exec {BOX__LOCK_FD}>&-
        BOX__LOCK_FD=
        return 0
      fi
    done
    p=$(awk '/^PPid:/ {print $2}' "/proc/$p/status" 2>/dev/null)
  done
  echo "box: waiting for $BOX_LOCK (another box run holds it)" >&2
  flock -w 3600 "$BOX__LOCK_FD" || { box__err "gave up waiting for $BOX_LOCK"; return 1; }
}

# sshd's port and key for box NAME, copied in before its first boot.
box__ssh_files() {
  local name=$1 port=$2 key stage
  key=$(box_ssh_key) || return 1
  stage=$BOX_ROOT/ssh/stage-$name
  rm -rf "$stage"
  mkdir -p "$stage/etc/ssh/sshd_config.d" "$stage/root/.ssh"
  chmod 755 "$stage" "$stage/etc" "$stage/etc/ssh" "$stage/etc/ssh/sshd_config.d"
  chmod 700 "$stage/root" "$stage/root/.ssh"
  cat > "$stage/etc/ssh/sshd_config.d/fennrow-box.conf" <<EOF
# This box's sshd: its own port on the machine's loopback, keys only.
Port $port
ListenAddress 127.0.0.1
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UseDNS no
EOF
  chmod 644 "$stage/etc/ssh/sshd_config.d/fennrow-box.conf"
  install -m 600 "$key.pub" "$stage/root/.ssh/authorized_keys"
  tar -C "$stage" -cf - etc root | box__docker cp - "$name:/" ||
    { box__err "copying sshd settings into $name failed"; return 1; }
  rm -rf "$stage"
}

box__wait_up() {
  local name=$1 state="" deadline
  deadline=$((SECONDS + BOX_BOOT_TIMEOUT))
  while :; do
    if [ "$(box__docker inspect -f '{{.State.Running}}' "$name" 2>/dev/null)" != true ]; then
      box__err "box $name stopped while booting; its last output:"
      box__docker logs --tail 20 "$name" >&2 2>&1
      return 1
    fi
    state=$(box__docker exec "$name" systemctl is-system-running 2>/dev/null)
    case $state in
      running) break ;;
      degraded | maintenance | stopping | offline)
        box__err "box $name booted $state; failed units:"
        box__docker exec "$name" systemctl --failed --no-legend --plain >&2
        local u
        for u in $(box__docker exec "$name" systemctl --failed --no-legend --plain | awk '{print $1}'); do
          box__docker exec "$name" journalctl -b -u "$u" -n 10 --no-pager >&2
        done
        return 1
        ;;
    esac
    if [ "$SECONDS" -ge "$deadline" ]; then
      box__err "box $name not running after ${BOX_BOOT_TIMEOUT} s (state '${state:-no answer}'); jobs:"
      box__docker exec "$name" systemctl list-jobs --no-pager >&2
      return 1
    fi
    sleep 0.5
  done
  until box__docker exec "$name" docker image inspect python:3.11-slim >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      box__err "box $name: the inner Docker has no python:3.11-slim after ${BOX_BOOT_TIMEOUT} s"
      box__docker exec "$name" systemctl status --no-pager docker fennrow-box-base-image >&2
      return 1
    fi
    sleep 0.5
  done
  if [ -n "${BOX__PORTS[$name]:-}" ]; then
    until box_ssh "$name" true </dev/null; do
      if [ "$SECONDS" -ge "$deadline" ]; then
        box__err "box $name: no SSH login on 127.0.0.1:${BOX__PORTS[$name]}"
        box__docker exec "$name" journalctl -b -u ssh -n 20 --no-pager >&2
        return 1
      fi
      sleep 0.5
    done
  fi
}

box__recipe_hash() {
  {
    declare -f box__build_root
    printf '%s\n' "${BOX_PACKAGES[@]}"
    cat "$BOX_HERE/../docker/docker-compose-plugin" "$BOX_HERE/../docker/base_image.sh"
  } | sha256sum | cut -c1-16
}

# The recipe of the box's root file system (its text is part of the cache key).
box__build_root() {
  local out=$1 base work root t0=$EPOCHREALTIME
  base=$("$BOX_HERE/../docker/base_image.sh" "$BOX_CACHE") || return 1
  work=$(mktemp -d "$BOX_CACHE/box-root.XXXXXX") || return 1
  root=$work/root
  echo "box: building the box root in $work (a few minutes)"
  # Every step checked by hand: `set -e` is void inside a function called
  # from a condition.
  (
    trap 'umount -l "$root/proc" 2>/dev/null; rm -rf "$work"' EXIT
    mkdir "$root" && tar -C "$root" -xf "$base" || exit 1
    mount -t proc proc "$root/proc" || exit 1
    cp /etc/resolv.conf "$root/etc/resolv.conf" || exit 1
    printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d" || exit 1
    chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get update -qq >"$work/apt.log" 2>&1 ||
      { tail -n 20 "$work/apt.log"; exit 1; }
    chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      "${BOX_PACKAGES[@]}" >>"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; exit 1; }
    chroot "$root" apt-get clean || exit 1
    rm -f "$root/usr/sbin/policy-rc.d" || exit 1

    mkdir -p "$root/etc/docker" "$root/usr/libexec/docker/cli-plugins" "$root/usr/share/fennrow-box" || exit 1
    printf '%s\n' '{"storage-driver":"vfs","iptables":false,"bridge":"none"}' > "$root/etc/docker/daemon.json" || exit 1
    install -m 755 "$BOX_HERE/../docker/docker-compose-plugin" "$root/usr/libexec/docker/cli-plugins/docker-compose" ||
      exit 1
    cp "$base" "$root/usr/share/fennrow-box/base.tar" || exit 1

    cat > "$root/etc/systemd/system/fennrow-box-base-image.service" <<'EOF' || exit 1
[Unit]
Description=Test base image python:3.11-slim in this box's Docker
Requires=docker.service
After=docker.service

[Service]
Type=oneshot
RemainAfterExit=yes
TimeoutStartSec=300
ExecStart=/bin/sh -c 'docker image inspect python:3.11-slim >/dev/null 2>&1 || docker import /usr/share/fennrow-box/base.tar python:3.11-slim'

[Install]
WantedBy=multi-user.target
EOF
    chroot "$root" systemctl enable fennrow-box-base-image.service 2>/dev/null || exit 1
    # sshd runs only in a box given a port (box__ssh_files writes this file).
    mkdir -p "$root/etc/systemd/system/ssh.service.d" || exit 1
    printf '[Unit]\nConditionPathExists=/etc/ssh/sshd_config.d/fennrow-box.conf\n' \
      > "$root/etc/systemd/system/ssh.service.d/fennrow-box.conf" || exit 1
    # A container may not set the audit login uid.
    sed -i 's/^session\s\+required\s\+pam_loginuid\.so/session optional pam_loginuid.so/' "$root/etc/pam.d/sshd" ||
      exit 1
    # Each box makes its own machine id at boot.
    : > "$root/etc/machine-id" || exit 1
    rm -f "$root/var/lib/dbus/machine-id" "$root/etc/resolv.conf"
    umount "$root/proc" || exit 1
    tar -C "$root" --exclude='./usr/share/doc/*' --exclude='./usr/share/man/*' --exclude='./usr/share/info/*' \
      --exclude='./usr/share/locale/*' -cf "$work/root.tar" . || exit 1
    mv "$work/root.tar" "$out"
  ) || return 1
  echo "box: box root built in $(box__since "$t0") s: $out"
}
