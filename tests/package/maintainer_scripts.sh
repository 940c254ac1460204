#!/bin/bash
# The package's maintainer scripts, run outside any host: DPKG_ROOT points
# them at a throw-away root, and stand-ins for systemctl, deb-systemd-invoke
# and the packaged fennrow_cli (first on PATH, or in the root) record what
# they were asked. What a whole host does with them is the fleet suite's
# test (tests/fleet/package_lifecycle.sh); this one is the scripts' choices,
# in a second.
#
#   tests/package/maintainer_scripts.sh DIR   (DIR holds postinst, prerm, postrm)
# Prints ok:/FAIL: lines; exit status 1 when a check failed.
set -uo pipefail

scripts=$(realpath -- "${1:?usage: $0 DIR-with-postinst-prerm-postrm}")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fennrow-maint.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# An operator's account runs the packaged binary's stand-in below.
chmod 755 "$tmp"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
expect() {  # NAME GOT WANT
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1"$'\n'"  want: ${3//$'\n'/$'\n'        }"$'\n'"  got:  ${2//$'\n'/$'\n'        }"; fi
}

bin=$tmp/bin
mkdir -p "$bin"
# systemctl: list-units answers from $STATE/units ("UNIT LOAD ACTIVE SUB
# DESCRIPTION" lines), is-active from the same; everything is logged.
cat >"$bin/systemctl" <<'EOF'
#!/bin/bash
echo "systemctl $*" >>"$STATE/log"
case $1 in
  list-units) cat "$STATE/units" ;;
  is-active) U=${!#} awk '$1 == ENVIRON["U"] && $3 == "active" {found = 1} END {exit !found}' "$STATE/units" ;;
esac
EOF
cat >"$bin/deb-systemd-invoke" <<'EOF'
#!/bin/bash
echo "deb-systemd-invoke $*" >>"$STATE/log"
EOF
chmod 755 "$bin"/*

unit_of() { systemd-escape --path --template=fennrow-worker@.service "$1"; }

# fresh: a new root with systemd "running", an empty log and no units.
fresh() {
  export STATE=$tmp/state DPKG_ROOT=$tmp/root
  rm -rf "$STATE" "$DPKG_ROOT"
  mkdir -p "$STATE" "$DPKG_ROOT"/{run/systemd/system,usr/bin,usr/sbin,etc/systemd/system/multi-user.target.wants,etc/docker,var/lib/fennrow_cli}
  : >"$STATE/log"
  : >"$STATE/units"
  chmod 666 "$STATE/log"
  # The packaged binary's stand-in: logs where and as whom it ran and what
  # its standard input was, marks the directory stopped as stop does, and
  # prints what the directory's .stop-says holds.
  cat >"$DPKG_ROOT/usr/bin/fennrow_cli" <<'EOF'
#!/bin/bash
echo "fennrow_cli $* in $PWD stdin=$(readlink /proc/self/fd/0) as $(id -un)" >>"$STATE/log"
touch .fennrow_stopped
if [ -f .stop-says ]; then cat .stop-says; else echo "✅ Worker stopped successfully"; fi
EOF
  chmod 755 "$DPKG_ROOT/usr/bin/fennrow_cli"
}
run() { PATH=$bin:$PATH "$scripts/$1" "${@:2}" 2>&1; }
enable() { ln -s /lib/systemd/system/fennrow-worker@.service "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/$1"; }
forbid() { printf '#!/bin/sh\nexit 101\n' >"$DPKG_ROOT/usr/sbin/policy-rc.d" && chmod 755 "$DPKG_ROOT/usr/sbin/policy-rc.d"; }

a=$(unit_of /srv/a) b=$(unit_of /srv/b-gone) c=$(unit_of /srv/c) d=$(unit_of /srv/d)

# --- postinst configure: reload first, then restart exactly the running
# instances (enabled or not), one line each.
fresh
printf '%s loaded active running x\n%s loaded inactive dead x\n%s loaded active running x\n' "$a" "$c" "$d" >"$STATE/units"
enable "$a"
enable "$c"
out=$(run postinst configure 1.0) && rc=0 || rc=$?
expect "postinst configure: status 0" "$rc" 0
expect "postinst configure: daemon-reload, then a restart of each running instance only" \
  "$(grep -v -e list-units -e is-active "$STATE/log")" \
  "systemctl daemon-reload
deb-systemd-invoke restart $a
deb-systemd-invoke restart $d"
expect "postinst configure: one line per worker restarted" "$out" \
  "fennrow-cli: worker /srv/a restarted ($a)
fennrow-cli: worker /srv/d restarted ($d)"

# policy-rc.d forbids: systemd still reloads, nothing restarts, and it says so.
fresh
printf '%s loaded active running x\n' "$a" >"$STATE/units"
forbid
out=$(run postinst configure 1.0) && rc=0 || rc=$?
expect "postinst under policy-rc.d 101: status 0, reload only" "$rc/$(grep -c -e restart -e reload "$STATE/log")" 0/1
expect "postinst under policy-rc.d 101: says why the worker was not restarted" "$out" \
  "fennrow-cli: worker /srv/a not restarted: policy-rc.d forbids it (it still runs the old binary)"

# No systemd running (a chroot, an image build): nothing reloads or restarts.
fresh
rmdir "$DPKG_ROOT/run/systemd/system"
printf '%s loaded active running x\n' "$a" >"$STATE/units"
out=$(run postinst configure 1.0) && rc=0 || rc=$?
expect "postinst without systemd: status 0, no systemctl call, no line" "$rc/$(cat "$STATE/log")/$out" "0//"

# --- prerm remove: every enabled or running instance stopped, a gone or
# failing worker said in one line, never a failed removal.
fresh
mkdir -p "$DPKG_ROOT/srv/a" "$DPKG_ROOT/srv/c" "$DPKG_ROOT/srv/d"
echo "❌ Error stopping worker: docker compose down exited with status 1" >"$DPKG_ROOT/srv/c/.stop-says"
enable "$a"
enable "$b"
# c: disabled by an earlier `fennrow_cli stop` but still running; d: loaded, inactive, disabled.
printf '%s loaded active running x\n%s loaded active running x\n%s loaded inactive dead x\n' "$a" "$c" "$d" >"$STATE/units"
out=$(run prerm remove) && rc=0 || rc=$?
expect "prerm remove: status 0 although two workers could not be stopped" "$rc" 0
expect "prerm remove: one line per worker, saying why where it was not stopped" "$(sort <<<"$out")" \
  "fennrow-cli: worker /srv/a stopped: containers down, boot unit disabled
fennrow-cli: worker /srv/b-gone not stopped: its directory /srv/b-gone is gone; boot unit disabled
fennrow-cli: worker /srv/c not stopped: Error stopping worker: docker compose down exited with status 1; boot unit disabled"
for u in "$a" "$b" "$c"; do
  dir=$(systemd-escape --unescape --path "$(sed 's/^fennrow-worker@//; s/\.service$//' <<<"$u")")
  want="deb-systemd-invoke stop $u"
  [ -d "$DPKG_ROOT$dir" ] && want+=$'\n'"fennrow_cli stop in $DPKG_ROOT$dir stdin=/dev/null as root"
  want+=$'\n'"systemctl --root=$DPKG_ROOT disable --quiet $u"
  expect "prerm remove: $dir: unit stopped, then fennrow_cli stop there (stdin /dev/null), then disabled" \
    "$(grep -F -e "$u" -e "in $DPKG_ROOT$dir " "$STATE/log")" "$want"
done
expect "prerm remove: the inactive, disabled instance is left alone" "$(grep -cF "$d" "$STATE/log")" 0

# A worker of an operator's account (its unit's drop-in says User=) is
# stopped as that account: nothing root-owned lands in its directory. One
# whose account is gone, or whose drop-in names no account, is not stopped
# as root instead.
fresh
e=$(unit_of /srv/e) f=$(unit_of /srv/f) g=$(unit_of /srv/g)
for u in "$e" "$f" "$g"; do
  enable "$u"
  mkdir -p "$DPKG_ROOT/etc/systemd/system/$u.d"
done
install -d -o nobody "$DPKG_ROOT/srv/e"
mkdir -p "$DPKG_ROOT/srv/f" "$DPKG_ROOT/srv/g"
printf '[Service]\nUser=nobody\n' >"$DPKG_ROOT/etc/systemd/system/$e.d/operator.conf"
printf '[Service]\nUser=fennrow-no-such-account\n' >"$DPKG_ROOT/etc/systemd/system/$f.d/operator.conf"
printf '[Service]\nUser=$(touch /tmp/x)\n' >"$DPKG_ROOT/etc/systemd/system/$g.d/operator.conf"
out=$(run prerm remove) && rc=0 || rc=$?
expect "prerm remove, operators' workers: one line each" "$rc/$(sort <<<"$out")" \
  "0/fennrow-cli: worker /srv/e stopped: containers down, boot unit disabled
fennrow-cli: worker /srv/f not stopped: its account fennrow-no-such-account does not exist; boot unit disabled
fennrow-cli: worker /srv/g not stopped: its unit's drop-in names no usable account (User=); boot unit disabled"
expect "prerm remove: the operator's worker stopped as its account, without a terminal" \
  "$(grep -F "in $DPKG_ROOT/srv/" "$STATE/log")" "fennrow_cli stop in $DPKG_ROOT/srv/e stdin=/dev/null as nobody"
expect "prerm remove: nothing in the operator's directory belongs to root" \
  "$(find "$DPKG_ROOT/srv/e" -mindepth 1 -user root)/$(stat -c %U "$DPKG_ROOT/srv/e/.fennrow_stopped")" "/nobody"

# policy-rc.d forbids stopping: containers stay, the unit is still disabled.
fresh
mkdir -p "$DPKG_ROOT/srv/a"
enable "$a"
forbid
out=$(run prerm remove) && rc=0 || rc=$?
expect "prerm remove under policy-rc.d 101: status 0, only disabled" "$rc/$(grep -v list-units "$STATE/log")" \
  "0/systemctl --root=$DPKG_ROOT disable --quiet $a"
expect "prerm remove under policy-rc.d 101: says so" "$out" \
  "fennrow-cli: worker /srv/a left running: policy-rc.d forbids stopping it; boot unit disabled"

for action in upgrade deconfigure failed-upgrade; do
  fresh
  mkdir -p "$DPKG_ROOT/srv/a"
  enable "$a"
  printf '%s loaded active running x\n' "$a" >"$STATE/units"
  out=$(run prerm "$action" 2.0) && rc=0 || rc=$?
  expect "prerm $action: status 0, nothing stopped, nothing said" "$rc/$(cat "$STATE/log")/$out" "0//"
done

# --- postrm purge: daemon.json back only where it holds what the tool
# wrote. Each case: the record of before, daemon.json now (the tool last
# wrote "wrote"), daemon.json wanted afterwards ("-": absent), and whether
# Docker restarts. Named texts, for the trailing newlines.
declare -A text=(
  [orig]='{"storage-driver":"vfs"}'$'\n'
  [wrote]='{"storage-driver":"vfs","default-ulimits":{"nofile":{"Name":"nofile","Hard":65536,"Soft":65536}}}'
  [edited]='{"operator":"edit"}'
)
text[existed]="fennrow_cli daemon.json before: existed"$'\n'"${text[orig]}"
text[absent]="fennrow_cli daemon.json before: absent"$'\n'
text[garbage]="not a record"$'\n'
purge_cases=(
  "written over a file|existed|wrote|orig|restart"
  "written where there was none|absent|wrote|-|restart"
  "edited by the operator since|existed|edited|edited|"
  "already as before|existed|orig|orig|"
  "the record unreadable|garbage|wrote|wrote|"
)
for case in "${purge_cases[@]}"; do
  IFS='|' read -r name record now want restart <<<"$case"
  fresh
  printf '%s' "${text[$record]}" >"$DPKG_ROOT/var/lib/fennrow_cli/daemon.json.before"
  printf '%s' "${text[wrote]}" >"$DPKG_ROOT/var/lib/fennrow_cli/daemon.json.written"
  printf '%s' "${text[$now]}" >"$DPKG_ROOT/etc/docker/daemon.json"
  chmod 640 "$DPKG_ROOT/etc/docker/daemon.json"
  out=$(run postrm purge) && rc=0 || rc=$?
  if [ "$want" = - ]; then
    got=$([ -e "$DPKG_ROOT/etc/docker/daemon.json" ] && echo present || echo -)
    want_got=-
  else
    got=$(od -c "$DPKG_ROOT/etc/docker/daemon.json"; stat -c %a "$DPKG_ROOT/etc/docker/daemon.json")
    want_got=$(printf '%s' "${text[$want]}" | od -c; echo 640)
  fi
  expect "postrm purge, $name: status 0, daemon.json's bytes and mode as wanted" "$rc/$got" "0/$want_got"
  expect "postrm purge, $name: Docker restarted only after a change" \
    "$(grep -c 'restart docker.service' "$STATE/log")" "$([ -n "$restart" ] && echo 1 || echo 0)"
  expect "postrm purge, $name: no temporary file left in /etc/docker, records gone" \
    "$(find "$DPKG_ROOT/etc/docker" -mindepth 1 ! -name daemon.json; [ -e "$DPKG_ROOT/var/lib/fennrow_cli" ] && echo records)" ""
  echo "   $name: $(head -n 1 <<<"$out")"
done

# Purge: the drop-ins go, and their directories when nothing else is there;
# systemd reloads afterwards.
fresh
rm -rf "$DPKG_ROOT/var/lib/fennrow_cli"
for u in "$a" "$c"; do
  mkdir -p "$DPKG_ROOT/etc/systemd/system/$u.d"
  printf '[Service]\nUser=op\nGroup=op\n' >"$DPKG_ROOT/etc/systemd/system/$u.d/operator.conf"
done
echo '[Service]' >"$DPKG_ROOT/etc/systemd/system/$c.d/site.conf"
echo '{}' >"$DPKG_ROOT/etc/docker/daemon.json"
out=$(run postrm purge) && rc=0 || rc=$?
expect "postrm purge: drop-ins gone, a directory with another file kept, daemon.json untouched" \
  "$rc/$(cd "$DPKG_ROOT/etc/systemd/system" && find . -path '*fennrow*' | sort)/$(cat "$DPKG_ROOT/etc/docker/daemon.json")" \
  "0/./$c.d
./$c.d/site.conf/{}"
expect "postrm purge: systemd reloads last" "$(tail -n 1 "$STATE/log")" "systemctl daemon-reload"

# remove keeps the records; only systemd reloads.
fresh
echo kept >"$DPKG_ROOT/var/lib/fennrow_cli/daemon.json.before"
out=$(run postrm remove) && rc=0 || rc=$?
expect "postrm remove: status 0, daemon-reload only, records kept" \
  "$rc/$(cat "$STATE/log")/$(cat "$DPKG_ROOT/var/lib/fennrow_cli/daemon.json.before")" "0/systemctl daemon-reload/kept"

for s in postinst prerm postrm; do
  out=$(run "$s" bogus-action) && rc=0 || rc=$?
  expect "$s refuses an unknown action" "$rc" 1
done

[ "$failures" = 0 ] || { echo "maintainer scripts: $failures check(s) failed" >&2; exit 1; }
echo "maintainer scripts: all passed"
