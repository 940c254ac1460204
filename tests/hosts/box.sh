# shellcheck shell=bash
# Whole hosts for tests: containers that boot systemd as PID 1 and run their
# own Docker engine and sshd ("boxes"), on a dockerd of our own.
#
#   . tests/hosts/box.sh
#   box_dockerd_start                    # or SKIPPED + exit 0 where it cannot run
#   box_image trixie                     # fennrow-box:trixie (root built once, cached)
#   box_boot host-a 2201                 # Debian 12; systemd running, inner Docker has python:3.11-slim
#   box_boot host-b 2202 trixie          # Debian 13
#   box_boot_all host-a:2201 host-b:2202:trixie   # the same, booted side by side
#   box_exec host-a systemctl is-active docker
#   ssh -p 2201 -i "$(box_ssh_key)" ...  # or: box_ssh host-a CMD...
#   box_describe host-b                  # its release, docker version, docker compose version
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
# - Inside a box, either release: systemd, its own dockerd (no iptables, no
#   default bridge: `docker run` works, but a RUN step of a BuildKit build
#   finds no network; /etc/docker/daemon.json names the storage driver:
#   overlay2 on a volume where this machine mounts overlays, else vfs),
#   python:3.11-slim (a plain Debian 12 root
#   made by tests/docker/base_image.sh), openssh-server, sudo, tmux,
#   python3-venv, ntpdate, apt's package lists (`apt install ./pkg.deb`
#   resolves offline against what is installed).
#   - bookworm (Debian 12, the default): docker.io 20.10, and `docker
#     compose` is Debian's docker-compose 1.29 behind the CLI-plugin shim.
#   - trixie (Debian 13): docker.io 26.1 and docker-cli, the Go Compose v2
#     plugin (docker-compose 2.26) and docker-buildx (`up --build` goes
#     through BuildKit), no shim; ntpsec's ntpdate; systemd 257 mounts a
#     tmpfs on /tmp at boot (box_copy_in sees it). Also what the real-Docker
#     suite needs to run in a box (box_start_plain): redis-server,
#     docker-registry, apache2-utils, openssl, python3-jsonschema, their
#     services masked.
#   A check for either release goes where the others are (the suites name
#   each host's release in every check); a package a check needs goes in
#   BOX_PACKAGES (both releases, when the name is the same in both) or in
#   the release's own list; the recipe hash then builds a new root once.

BOX_RELEASES=(bookworm trixie)  # Debian 12, Debian 13; the first is the default
BOX_IMAGE=fennrow-box:bookworm    # the default release's image (box_image_name RELEASE)
BOX_LOCK=${BOX_LOCK:-/tmp/fennrow-box.lock}  # box runs take turns on it (see above)
BOX_BOOT_TIMEOUT=${BOX_BOOT_TIMEOUT:-180}  # seconds for a boot or reboot
BOX_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BOX_CACHE=${FENNROW_TEST_CACHE:-/var/cache/fennrow-test}

# Installed into the box's root with --no-install-recommends, both releases
# (BOX_PACKAGES) and each its own. The libraries, dmidecode and the Python
# packages are what the project's .deb depends on and recommends
# (packaging/package.cmake), so that installing it inside needs no download.
BOX_PACKAGES=(
  systemd systemd-sysv dbus docker.io docker-compose openssh-server sudo tmux python3 python3-venv
  ca-certificates iproute2 procps libisal2 libpcre2-8-0 dmidecode
  python3-psutil python3-docker python3-uvicorn python3-fastapi
)
BOX_PACKAGES_BOOKWORM=(ntpdate libcurl4 libarchive13)
# Debian 13 names its libraries for 64-bit time and has the Docker client
# and BuildKit's builder in packages of their own. The last line serves the
# real-Docker suite run in a plain box (tests/docker/in_box.sh).
BOX_PACKAGES_TRIXIE=(
  docker-cli docker-buildx ntpsec-ntpdate libcurl4t64 libarchive13t64
  redis-server docker-registry apache2-utils openssl python3-jsonschema
)
# Services those bring that would take the machine's ports (boxes share its
# network): masked in the root.
BOX_MASKED_SERVICES=(redis-server.service docker-registry.service)
# What a dockerd in a box needs in its environment (see box__build_root).
BOX_DOCKERD_ENV=DOCKER_ALLOW_IPV6_ON_IPV4_INTERFACE=1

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
BOX__DRIVER=vfs      # this library's dockerd's storage driver, and the boxes' inner one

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
  BOX__DRIVER=$driver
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

# box_image_name [RELEASE]
#   Prints the image name of RELEASE's boxes (fennrow-box:RELEASE).
box_image_name() {
  local release=${1:-${BOX_RELEASES[0]}}
  box__known_release "$release" && echo "fennrow-box:$release"
}

# box_image [RELEASE]
#   Makes RELEASE's image (default bookworm) known to this library's
#   dockerd: builds the root tarball on first use (box_image_tarball) and
#   imports it once per dockerd. Needs box_dockerd_start first.
box_image() {
  local release=${1:-${BOX_RELEASES[0]}} tarball hash have image
  image=$(box_image_name "$release") || return 1
  tarball=$(box_image_tarball "$release") || return 1
  hash=$(box__recipe_hash "$release")
  have=$(box__docker image inspect -f '{{index .Config.Labels "fennrow.box.recipe"}}' "$image" 2>/dev/null)
  [ "$have" = "$hash" ] && return 0
  box__docker import --change 'CMD ["/lib/systemd/systemd"]' \
    --change 'ENV container=docker' --change "LABEL fennrow.box.recipe=$hash" \
    --change "LABEL fennrow.box.release=$release" \
    "$tarball" "$image" >/dev/null || { box__err "docker import of $tarball failed"; return 1; }
}

# box_image_tarball [RELEASE]
#   Prints the path of RELEASE's root file system tarball, building it when
#   the cache (FENNROW_TEST_CACHE, default /var/cache/fennrow-test) has none
#   for the current recipe: the file name carries the release and a hash of
#   the recipe (box__build_root, the package lists, the compose shim,
#   base_image.sh), so clones of one commit share it and a changed recipe
#   builds anew. The file appears whole (a rename) or not at all: runs one
#   after the other, or side by side, never see half of one. Building takes
#   a few minutes and needs Debian's mirror; no dockerd. Roots of other
#   recipes unused for 14 days are removed then.
box_image_tarball() {
  local release=${1:-${BOX_RELEASES[0]}} out fd rc=0
  box__known_release "$release" || return 1
  out=$BOX_CACHE/fennrow-box-$release-$(box__recipe_hash "$release").tar
  if [ ! -s "$out" ]; then
    # One builder at a time (another run, or CI's early build of the roots):
    # the next one finds the root built.
    mkdir -p "$BOX_CACHE" && exec {fd}>>"$BOX_CACHE/.fennrow-box-$release.lock" || return 1
    flock "$fd"
    if [ ! -s "$out" ]; then
      box__build_root "$out" "$release" >&2 || { box__err "building the $release box root failed"; rc=1; }
      find "$BOX_CACHE" -maxdepth 1 -name 'fennrow-box-*.tar' -mtime +14 ! -path "$out" -delete 2>/dev/null
    fi
    exec {fd}>&-
    [ "$rc" = 0 ] || return 1
  fi
  touch -c "$out"  # in use: kept from the clean-up above
  echo "$out"
}

# box_boot NAME [SSH_PORT [RELEASE]]
#   Creates and boots box NAME (hostname NAME) of RELEASE (bookworm, the
#   default, or trixie; give "" as SSH_PORT for none) and waits, up to
#   BOX_BOOT_TIMEOUT seconds, until `systemctl is-system-running` says
#   running and the inner Docker has python:3.11-slim. A degraded boot
#   prints the failed units and fails. With SSH_PORT, sshd listens on
#   127.0.0.1:SSH_PORT only, keys only, and root logs in with box_ssh_key.
#   Without it, sshd does not run.
box_boot() {
  local name=${1:?box_boot NAME [SSH_PORT [RELEASE]]}
  box__create "$name" "${2:-}" "${3:-${BOX_RELEASES[0]}}" || return 1
  box__docker start "$name" >/dev/null || { box__err "box_boot: docker start $name failed"; return 1; }
  box__wait_up "$name"
}

# box_boot_all NAME[:SSH_PORT[:RELEASE]]...
#   Boots every box named as box_boot does, side by side: all are created,
#   then started, then waited for. Fails when one did not come up.
box_boot_all() {
  local spec name port release names=() rc=0
  for spec in "$@"; do
    IFS=: read -r name port release <<<"$spec"
    box__create "$name" "$port" "${release:-${BOX_RELEASES[0]}}" || return 1
    names+=("$name")
  done
  for name in "${names[@]}"; do
    box__docker start "$name" >/dev/null || { box__err "box_boot_all: docker start $name failed"; return 1; }
  done
  for name in "${names[@]}"; do box__wait_up "$name" || rc=1; done
  return "$rc"
}

# box_start_plain NAME [RELEASE]
#   Starts box NAME of RELEASE with no init: PID 1 only waits, so no
#   service runs, Docker's included, and /run/systemd/system does not exist
#   -- a host of that release as this machine is one, for a suite that
#   starts its own daemons. Its /tmp is a volume on the machine's file
#   system (not the image's overlay), so a dockerd started inside with its
#   data under /tmp can use overlay2. box_exec and box_copy_in work as for
#   any box; box_reboot does not apply.
box_start_plain() {
  local name=${1:?box_start_plain NAME [RELEASE]} release=${2:-${BOX_RELEASES[0]}} image
  box__need_dockerd || return 1
  image=$(box_image_name "$release") || return 1
  box__docker image inspect "$image" >/dev/null 2>&1 || box_image "$release" || return 1
  box__docker run -d --name "$name" --hostname "$name" --cap-add SYS_ADMIN --cap-add NET_ADMIN \
    --security-opt seccomp=unconfined --network host -v /sys/fs/cgroup:/sys/fs/cgroup:rw \
    --tmpfs /run --tmpfs /run/lock -v /tmp --stop-signal SIGKILL --init "$image" sleep infinity >/dev/null ||
    { box__err "box_start_plain: docker run $name failed"; return 1; }
  BOX__NAMES+=("$name")
}

# box_release NAME
#   Prints box NAME's release (bookworm or trixie).
box_release() {
  box__docker inspect -f '{{index .Config.Labels "fennrow.box.release"}}' "${1:?box_release NAME}"
}

# box_describe NAME
#   Prints what a suite shows where its checks on box NAME begin: the
#   release (/etc/os-release), `docker version` and `docker compose
#   version` of the box's Docker (in a plain box, of the Docker at
#   DOCKER_HOST given as the second argument, when one runs).
box_describe() {
  local name=${1:?box_describe NAME [DOCKER_HOST]} env=()
  [ -n "${2:-}" ] && env=(env "DOCKER_HOST=$2")
  echo "$name: $(box_exec "$name" sh -c '. /etc/os-release && echo "$PRETTY_NAME"')"
  box_exec "$name" "${env[@]}" docker version 2>&1 | sed "s/^/$name: | /"
  box_exec "$name" "${env[@]}" docker compose version 2>&1 | sed "s/^/$name: | /"
}

# box__create NAME SSH_PORT RELEASE: the container of box NAME, not started.
box__create() {
  local name=$1 port=$2 release=$3 image
  box__need_dockerd || return 1
  image=$(box_image_name "$release") || return 1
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
  box__docker image inspect "$image" >/dev/null 2>&1 || box_image "$release" || return 1
  # The inner Docker's data is a volume on the machine's file system, not the
  # box's overlay: it can then use overlay2 too, where vfs copied every
  # image and container whole (seconds a container, and a box's removal
  # deleting gigabytes).
  box__docker create --name "$name" --hostname "$name" --cap-add SYS_ADMIN --cap-add NET_ADMIN \
    --security-opt seccomp=unconfined --network host -v /sys/fs/cgroup:/sys/fs/cgroup:rw -v /var/lib/docker \
    --tmpfs /run --tmpfs /run/lock --stop-signal SIGRTMIN+3 --stop-timeout 60 "$image" /lib/systemd/systemd >/dev/null ||
    { box__err "box_boot: docker create $name failed"; return 1; }
  BOX__NAMES+=("$name")
  if [ -n "$port" ]; then
    BOX__PORTS[$name]=$port
    box__ssh_files "$name" "$port" || return 1
  fi
  box__first_files "$name" || { box__err "box_boot: $name's first files could not be put in"; return 1; }
}

box__known_release() {
  local r
  for r in "${BOX_RELEASES[@]}"; do [ "$r" = "$1" ] && return 0; done
  box__err "unknown release '$1' (one of: ${BOX_RELEASES[*]})"
  return 1
}

# Files in the box's own layer before its first boot. The distribution's
# timers would run at times of their own during a test: apt's daily update
# takes the lists' lock and reaches for Debian's mirror (no test may look up
# a host outside the machine); masked, and reboots keep them masked. The
# inner dockerd's daemon.json names this library's storage driver (overlay2
# where the machine mounts overlays, else vfs).
box__first_files() {
  local dir t rc=0
  dir=$(mktemp -d) || return 1
  mkdir -p "$dir/etc/systemd/system" "$dir/etc/docker" || rc=1
  for t in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer; do
    ln -s /dev/null "$dir/etc/systemd/system/$t" || rc=1
  done
  printf '{"storage-driver":"%s","iptables":false,"bridge":"none"}\n' "$BOX__DRIVER" >"$dir/etc/docker/daemon.json" || rc=1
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
#   Copies file or directory SRC of the machine to DST in box NAME, as
#   `docker cp` names them (SRC/. copies a directory's content; a DST
#   ending in / is a directory); files arrive owned by root. It goes
#   through tar in the running box, so it lands on what the box has mounted
#   there (Debian 13's tmpfs /tmp), where docker cp would write beneath it.
box_copy_in() {
  local name=${1:?box_copy_in NAME SRC DST} src=${2:?box_copy_in NAME SRC DST} dst=${3:?box_copy_in NAME SRC DST}
  local dir base target
  if [ -d "$src" ]; then
    if [[ $src == */. ]]; then
      dir=${src%/.} base=. target=$dst
    else
      dir=$(dirname "$src") base=$(basename "$src") target=$dst
      box_exec "$name" test -d "$dst" || { target=$(dirname "$dst"); base=$(basename "$src"); }
    fi
    box_exec "$name" mkdir -p "$target" || return 1
    if [ "$base" != . ] && [ "$target" != "$dst" ]; then
      # A new directory named DST: the source's content goes there.
      box_exec "$name" mkdir -p "$dst" || return 1
      tar -C "$src" --owner=0 --group=0 -cf - . | box_exec_in "$name" tar -C "$dst" -xf - --no-same-owner
    else
      tar -C "$dir" --owner=0 --group=0 -cf - "$base" | box_exec_in "$name" tar -C "$target" -xf - --no-same-owner
    fi
    return
  fi
  [ -f "$src" ] || { box__err "box_copy_in: $src is not a file or directory"; return 1; }
  target=$dst
  if [[ $dst == */ ]] || box_exec "$name" test -d "$dst"; then target=${dst%/}/$(basename "$src"); fi
  box_exec_in "$name" sh -c 'cat > "$1" && chmod "$2" "$1"' sh "$target" "$(stat -c %a "$src")" <"$src"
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

# box__packages RELEASE: the packages of RELEASE's root, one a line.
box__packages() {
  printf '%s\n' "${BOX_PACKAGES[@]}"
  case $1 in
    bookworm) printf '%s\n' "${BOX_PACKAGES_BOOKWORM[@]}" ;;
    trixie) printf '%s\n' "${BOX_PACKAGES_TRIXIE[@]}" ;;
  esac
}

box__recipe_hash() {
  {
    echo "$1"
    declare -f box__build_root
    box__packages "$1"
    printf '%s\n' "${BOX_MASKED_SERVICES[@]}" "$BOX_DOCKERD_ENV"
    cat "$BOX_HERE/../docker/docker-compose-plugin" "$BOX_HERE/../docker/base_image.sh"
  } | sha256sum | cut -c1-16
}

# The recipe of a box's root file system (its text is part of the cache key):
# OUT RELEASE. The release's minimal root, its packages, and the Debian 12
# root that the box's Docker imports as python:3.11-slim.
box__build_root() {
  local out=$1 release=$2 base image_base work root t0=$EPOCHREALTIME
  base=$("$BOX_HERE/../docker/base_image.sh" "$BOX_CACHE" "$release") || return 1
  image_base=$("$BOX_HERE/../docker/base_image.sh" "$BOX_CACHE" bookworm) || return 1
  work=$(mktemp -d "$BOX_CACHE/box-root.XXXXXX") || return 1
  root=$work/root
  echo "box: building the $release box root in $work (a few minutes)"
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
    mapfile -t packages < <(box__packages "$release")
    chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      "${packages[@]}" >>"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; exit 1; }
    chroot "$root" apt-get clean || exit 1
    rm -f "$root/usr/sbin/policy-rc.d" || exit 1
    for unit in "${BOX_MASKED_SERVICES[@]}"; do
      [ -e "$root/lib/systemd/system/$unit" ] || [ -e "$root/usr/lib/systemd/system/$unit" ] || continue
      ln -sf /dev/null "$root/etc/systemd/system/$unit" || exit 1
    done

    mkdir -p "$root/etc/docker" "$root/usr/libexec/docker/cli-plugins" "$root/usr/share/fennrow-box" || exit 1
    printf '%s\n' '{"storage-driver":"vfs","iptables":false,"bridge":"none"}' > "$root/etc/docker/daemon.json" || exit 1
    # Debian 12 has Compose v1 only: the shim makes it `docker compose`.
    if [ "$release" = bookworm ]; then
      install -m 755 "$BOX_HERE/../docker/docker-compose-plugin" "$root/usr/libexec/docker/cli-plugins/docker-compose" ||
        exit 1
    fi
    cp "$image_base" "$root/usr/share/fennrow-box/base.tar" || exit 1
    # A box's /proc/sys is read-only (Docker confines the box so): Docker 26
    # then cannot turn IPv6 off on a container's interface and refuses to
    # start it unless told to go on. A real host has no such limit.
    mkdir -p "$root/etc/systemd/system/docker.service.d" || exit 1
    printf '[Service]\nEnvironment=%s\n' "$BOX_DOCKERD_ENV" \
      > "$root/etc/systemd/system/docker.service.d/fennrow-box.conf" || exit 1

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
