#!/bin/bash
# Smoke test of the boxes (tests/hosts/box.sh): boots two of them side by
# side, box-a of Debian 12 and box-b of Debian 13, each with its own SSH
# port, and checks in each what the project's host tests rely on: systemd running with no failed unit and no distribution
# timer due (apt's daily update), the inner Docker
# running containers, `docker compose`, SSH logins with the throw-away key
# only, user-defined networks of two inner dockerds side by side, a
# Restart=always unit surviving kill -9, and a reboot bringing back enabled
# units and restart-policy containers. Prints timings and the image size.
#
#   tests/hosts/smoke.sh
#
# Prints PASS/FAIL lines and "N passed, N failed"; exits 1 when a check
# fails, 0 with "SKIPPED: ..." where dockerd cannot run.
set -uo pipefail

main() {
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/hosts/box.sh
. "$here/box.sh"

passed=0
failed=0
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then
    echo "PASS  $name"
    passed=$((passed + 1))
  else
    echo "FAIL  $name"
    failed=$((failed + 1))
  fi
}
eq() { [ "$1" = "$2" ] || { echo "      expected '$2', got '$1'"; return 1; }; }
has() { grep -qE -- "$2" <<< "$1" || { echo "      no /$2/ in:"; sed 's/^/      | /' <<< "$1" | head -n 20; return 1; }; }
quiet() { "$@" >/dev/null; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.1f", b - a}'; }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
figures=()

box_dockerd_start

names=(box-a box-b)
declare -A rel=([box-a]=bookworm [box-b]=trixie)
for r in bookworm trixie; do
  t0=$EPOCHREALTIME
  cached=built
  [ -s "$BOX_CACHE/fennrow-box-$r-$(box__recipe_hash "$r").tar" ] && cached=cached
  tarball=$(box_image_tarball "$r") || { echo "FAIL  $r box root tarball"; echo "0 passed, 1 failed"; exit 1; }
  figures+=("$r box root tarball ($cached): $(since "$t0") s, $(du -m "$tarball" | cut -f1) MB")
  t0=$EPOCHREALTIME
  box_image "$r" || { echo "FAIL  $r box image import"; echo "0 passed, 1 failed"; exit 1; }
  figures+=("$r image import: $(since "$t0") s, size $(($(/usr/bin/docker image inspect -f '{{.Size}}' "$(box_image_name "$r")") / 1000000)) MB")
done
ports=()
for n in "${names[@]}"; do
  p=$(free_port)
  while [ ${#ports[@]} -gt 0 ] && [ "$p" = "${ports[0]}" ]; do p=$(free_port); done
  ports+=("$p")
done

t0=$EPOCHREALTIME
box_boot_all "box-a:${ports[0]}:bookworm" "box-b:${ports[1]}:trixie"
check "box-a and box-b boot side by side (systemd running, inner python:3.11-slim)" eq "$?" 0
figures+=("boot of box-a and box-b side by side: $(since "$t0") s")
for n in "${names[@]}"; do
  check "$n: box_release says ${rel[$n]}" eq "$(box_release "$n")" "${rel[$n]}"
  box_describe "$n"
done

keeper_unit='[Unit]
Description=smoke test keeper
[Service]
ExecStart=/bin/sleep infinity
Restart=always
RestartSec=1
[Install]
WantedBy=multi-user.target'

for i in 0 1; do
  n=${names[i]} port=${ports[i]}
  check "$n: systemctl is-system-running says running" eq "$(box_exec "$n" systemctl is-system-running 2>&1)" running
  check "$n: no failed unit" eq "$(box_exec "$n" systemctl --failed --no-legend --plain 2>&1)" ""
  check "$n: hostname is the box's name" eq "$(box_exec "$n" hostname 2>&1)" "$n"
  check "$n: no distribution timer (apt's daily update) will run" eq \
    "$(box_exec "$n" systemctl list-timers --no-legend --plain 2>&1 | grep -cE 'apt-daily|dpkg-db-backup|e2scrub|fstrim')" 0
  check "$n: inner docker runs python:3.11-slim" box_exec "$n" docker run --rm python:3.11-slim true
  if [ "${rel[$n]}" = bookworm ]; then
    check "$n: Debian 12" has "$(box_exec "$n" cat /etc/os-release)" 'VERSION_ID="12"'
    check "$n: docker compose is 1.29 behind the shim" has "$(box_exec "$n" docker compose version 2>&1)" '1\.29\.[0-9]+'
  else
    check "$n: Debian 13" has "$(box_exec "$n" cat /etc/os-release)" 'VERSION_ID="13"'
    check "$n: Docker 26" has "$(box_exec "$n" docker version -f '{{.Server.Version}}' 2>&1)" '^26\.'
    check "$n: docker compose is the Compose v2 plugin" has "$(box_exec "$n" docker compose version 2>&1)" \
      '^Docker Compose version v?2\.'
    check "$n: buildx is there (BuildKit builds)" has "$(box_exec "$n" docker buildx version 2>&1)" '0\.1[0-9]'
    check "$n: /tmp is a tmpfs" eq "$(box_exec "$n" findmnt -n -o FSTYPE /tmp 2>&1)" tmpfs
    echo probe >"$BOX_ROOT/in-tmp"
    box_copy_in "$n" "$BOX_ROOT/in-tmp" /tmp/in-tmp
    check "$n: box_copy_in lands on the tmpfs /tmp" eq "$(box_exec "$n" cat /tmp/in-tmp 2>&1)" probe
    # (COPY only: the box's dockerd has no default bridge, which a RUN step
    # of BuildKit's needs; the worker's test image has none either.)
    box_exec "$n" sh -c 'mkdir -p /root/ctx && echo x >/root/ctx/x && printf "FROM python:3.11-slim\nCOPY x /x\n" >/root/ctx/Dockerfile'
    check "$n: an image builds through BuildKit" has "$(box_exec "$n" docker build -t smoke /root/ctx 2>&1)" \
      'naming to docker.io/library/smoke'
  fi
  check "$n: inner dockerd uses $BOX__DRIVER, as this library's does" eq "$(box_exec "$n" docker info -f '{{.Driver}}' 2>&1)" "$BOX__DRIVER"
  # Over real SSH; the hostname proves which box answered on the shared loopback.
  check "$n: ssh as root with the box key reaches this box" eq "$(box_ssh "$n" hostname </dev/null 2>&1)" "$n"
  listen=$(box_exec "$n" ss -Hltn "sport = :$port" 2>&1)
  check "$n: sshd listens on 127.0.0.1:$port" has "$listen" "127\.0\.0\.1:$port"
  check "$n: sshd listens on loopback only" eq "$(grep -c . <<< "$listen")" 1
  check "$n: sshd not on port 22" eq "$(box_exec "$n" ss -Hltnp 'sport = :22' 2>&1 | grep -c sshd)" 0
  nokey=$(ssh -p "$port" -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o IdentitiesOnly=yes -o IdentityFile=/dev/null -o PreferredAuthentications=password,keyboard-interactive \
    root@127.0.0.1 true 2>&1)
  check "$n: ssh without the key is refused" has "$nokey" 'Permission denied \(publickey\)'

  # A Restart=always unit comes back after kill -9.
  printf '%s\n' "$keeper_unit" > "$BOX_ROOT/keeper.service"
  box_copy_in "$n" "$BOX_ROOT/keeper.service" /etc/systemd/system/keeper.service
  box_exec "$n" systemctl daemon-reload
  box_exec "$n" systemctl enable --now keeper.service >/dev/null 2>&1
  pid1=$(box_exec "$n" systemctl show -P MainPID keeper.service)
  check "$n: keeper unit runs" test "${pid1:-0}" -gt 0
  box_exec "$n" kill -9 "$pid1"
  pid2=0
  for _ in $(seq 50); do
    pid2=$(box_exec "$n" systemctl show -P MainPID keeper.service)
    [ "${pid2:-0}" -gt 0 ] && [ "$pid2" != "$pid1" ] && break
    sleep 0.2
  done
  check "$n: Restart=always unit is back after kill -9 (new PID)" test "${pid2:-0}" -gt 0 -a "$pid2" != "$pid1"
done

# A package that depends on what the project's .deb depends on and
# recommends installs inside without downloading anything.
probe=$BOX_ROOT/probe
mkdir -p "$probe/DEBIAN"
recommends=$(sed -n '/CPACK_DEBIAN_PACKAGE_RECOMMENDS/{n;s/.*"\(.*\)".*/\1/p}' "$here/../../packaging/package.cmake")
cat > "$probe/DEBIAN/control" <<EOF
Package: fennrow-box-probe
Version: 1.0
Architecture: all
Maintainer: fennrow tests <tests@localhost>
Depends: libc6, libstdc++6, libgcc-s1, libcurl4, libarchive13, libisal2, libpcre2-8-0, zlib1g
Recommends: $recommends
Description: probe of the box's installed packages
EOF
dpkg-deb -Zgzip --build "$probe" "$BOX_ROOT/fennrow-box-probe_1.0_all.deb" >/dev/null
check "the project's Recommends were read" has "$recommends" 'tmux'
sed 's/^Depends: .*/Depends: jq/; s/^Package: .*/Package: fennrow-box-probe-jq/' "$probe/DEBIAN/control" >"$BOX_ROOT/jq.control"
mkdir -p "$BOX_ROOT/probe-jq/DEBIAN" && cp "$BOX_ROOT/jq.control" "$BOX_ROOT/probe-jq/DEBIAN/control"
dpkg-deb -Zgzip --build "$BOX_ROOT/probe-jq" "$BOX_ROOT/fennrow-box-probe-jq_1.0_all.deb" >/dev/null
for n in "${names[@]}"; do
  box_copy_in "$n" "$BOX_ROOT/fennrow-box-probe_1.0_all.deb" /root/
  box_copy_in "$n" "$BOX_ROOT/fennrow-box-probe-jq_1.0_all.deb" /root/
  # (A proxy on a closed loopback port: any download would fail, and none
  # may leave the machine.)
  apt_out=$(box_exec "$n" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
    -o Acquire::http::Proxy=http://127.0.0.1:9 -o Acquire::https::Proxy=http://127.0.0.1:9 \
    /root/fennrow-box-probe_1.0_all.deb 2>&1)
  apt_status=$?
  check "$n: apt installs a .deb with the project's dependencies offline" eq "$apt_status" 0
  check "$n: ... and installs nothing else" has "$apt_out" '^0 upgraded, 1 newly installed|Upgrading: 0, Installing: 1, Removing: 0'
  check "$n: the probe package is installed" \
    eq "$(box_exec "$n" dpkg-query -W -f '${Status}' fennrow-box-probe 2>&1)" "install ok installed"
  # ... while one that needs a package the box lacks fails (the proxy works).
  box_exec "$n" env DEBIAN_FRONTEND=noninteractive apt-get install -y \
    -o Acquire::http::Proxy=http://127.0.0.1:9 -o Acquire::https::Proxy=http://127.0.0.1:9 \
    /root/fennrow-box-probe-jq_1.0_all.deb >/dev/null 2>&1
  check "$n: a .deb needing a package the box lacks is not installed offline" test $? -ne 0
done

# Both inner dockerds create their bridges in the machine's namespace.
for n in "${names[@]}"; do
  check "$n: docker network create x" quiet box_exec "$n" docker network create x
  subnet=$(box_exec "$n" docker network inspect -f '{{range .IPAM.Config}}{{.Subnet}}{{end}}' x 2>&1)
  figures+=("$n: network x has subnet $subnet, bridge br-$(box_exec "$n" docker network inspect -f '{{.Id}}' x | cut -c1-12)")
  check "$n: a container on network x runs" box_exec "$n" docker run --rm --network x python:3.11-slim true
done
subnet_a=$(box_exec box-a docker network inspect -f '{{range .IPAM.Config}}{{.Subnet}}{{end}}' x 2>&1)
subnet_b=$(box_exec box-b docker network inspect -f '{{range .IPAM.Config}}{{.Subnet}}{{end}}' x 2>&1)
check "the two boxes' networks got different subnets" test "$subnet_a" != "$subnet_b"

# A reboot: a fresh /run, enabled units and restart-policy containers back.
for n in "${names[@]}"; do
  # (It ends on SIGTERM at once, so that the reboot times are the box's own.)
  box_exec "$n" docker run -d --restart always --name keeper python:3.11-slim \
    sh -c 'trap "exit 0" TERM; while :; do sleep 1; done' >/dev/null
  box_exec "$n" touch /run/before-reboot
  t0=$EPOCHREALTIME
  box_reboot "$n"
  check "$n: reboots (systemd running again)" eq "$?" 0
  figures+=("reboot $n: $(since "$t0") s")
  check "$n: /run is fresh after the reboot" eq "$(box_exec "$n" ls /run/before-reboot 2>&1 | grep -c 'No such')" 1
  check "$n: enabled unit active after the reboot" eq "$(box_exec "$n" systemctl is-active keeper.service 2>&1)" active
  check "$n: restart-always container runs after the reboot" \
    eq "$(box_exec "$n" docker inspect -f '{{.State.Running}}' keeper 2>&1)" true
  check "$n: ssh reaches the box after the reboot" eq "$(box_ssh "$n" hostname </dev/null 2>&1)" "$n"
done

# A boot with a failed unit is reported, naming the unit.
printf '[Service]\nType=oneshot\nExecStart=/bin/false\n[Install]\nWantedBy=multi-user.target\n' \
  > "$BOX_ROOT/doomed.service"
box_copy_in box-b "$BOX_ROOT/doomed.service" /etc/systemd/system/doomed.service
box_exec box-b systemctl enable doomed.service >/dev/null 2>&1
box_reboot box-b 2>"$BOX_ROOT/degraded.err"
check "box_reboot fails on a degraded boot" test $? -ne 0
check "box_reboot names the failed unit" has "$(cat "$BOX_ROOT/degraded.err")" 'doomed\.service'

echo
echo "Figures:"
printf '  %s\n' "${figures[@]}"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
}

main "$@"
