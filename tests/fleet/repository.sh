# shellcheck shell=bash
# Sourced by tests/fleet/run.sh after its plays of the package file: the
# signed apt repository and the rolling upgrade, on all three boxes. Uses
# the fleet's variables and helpers (play, recap, in_box, check, eq, ...).
#
# The repository is made by scripts/apt_repo.sh and served over HTTP from
# the machine's loopback. It holds v1 (the package under test) and the
# box's own tmux, repacked: w3 has no tmux until the role installs
# fennrow-cli from the repository, Recommends included, and w1's update of
# the source waits while another holds apt's lists' lock. Then: v2 published
# and rolled out (canary w1, then w2, then w3), containers kept and the
# manager's gap measured; a second rollout, in one batch, changes nothing; a v3 whose
# status --json fails its gate on the canary, which goes back to v2 while
# the others are never touched; a repository signed by a key the hosts do
# not trust, a keyring holding a key fennrow_apt_key_fingerprints does not
# pin, and a repository past its Valid-Until, each refused on w1 before
# anything changes.
repository_checks() {
  say "the apt repository and the rolling upgrade (w1, w2, w3)"
  local apt_web=$root/apt-web key_home=$root/apt-key other_home=$root/apt-key-other
  local version v2 v3 v4 t
  version=$(dpkg-deb -f "$deb" Version)
  v2=$version+fleet0.2 v3=$version+fleet0.3 v4=$version+fleet0.4
  mkdir -p "$apt_web"

  # --- v1 and the box's tmux, published -------------------------------------
  check "repository: v1 and tmux published, signed" \
    "$repo/scripts/apt_repo.sh" --repo "$apt_web/good" --gnupghome "$key_home" "$deb" "$root"/debs/tmux_*.deb
  python3 -m http.server --bind 127.0.0.1 --directory "$apt_web" "$apt_port" >"$root/apt-web.log" 2>&1 &
  pids+=($!)
  wait_until 20 eval "(exec 3<>/dev/tcp/127.0.0.1/$apt_port) 2>/dev/null"
  local keyring pinned
  keyring=$(cat "$apt_web/good/fennrow-archive-keyring.asc")
  pinned=$(cat "$apt_web/good/fennrow-archive-keyring.fingerprints")
  repo_inventory() {  # FILE URL [PINNED]: every box, each with the machine's Redis, installing from URL
    local inv_hosts="w1 w2 w3" inv_vars
    inv_vars="    fennrow_apt_repository: $2"$'\n'"    fennrow_apt_keyrings:"$'\n'"      - $(printf '%s' "$keyring" | yaml)"$'\n'
    inv_vars+="    fennrow_apt_key_fingerprints: [\"${3:-$pinned}\"]"$'\n'
    inventory "$1" "$token" w2 fennrow_control_plane "$cp_ip" w3 fennrow_control_plane "$cp_ip" \
      w1 fennrow_deb "''" w2 fennrow_deb "''" w3 fennrow_deb "''"
  }
  repo_inventory "$root/repo.yml" "http://127.0.0.1:$apt_port/good"
  # (Debian 13's dpkg still lists a removed package, as "not-installed".)
  check "repository: w3 has no tmux before the play" \
    eval '[ "$(in_box w3 dpkg-query -W -f "\${db:Status-Status}" tmux 2>/dev/null)" != installed ]'

  # apt's daily update takes the lists' lock now and then, and apt-get
  # update does not wait for it: w1's is held from before the play until
  # 8 s after the role wrote its source, so the role's update meets it.
  check "repository: w1 has no source of the role's yet" in_box w1 test ! -e /etc/apt/sources.list.d/fennrow.sources
  in_box w1 python3 -c '
import fcntl, os, time
lock = open("/var/lib/apt/lists/lock", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
open("/tmp/fennrow-lists-held", "w").close()
end = time.time() + 300
while time.time() < end and not os.path.exists("/etc/apt/sources.list.d/fennrow.sources"):
    time.sleep(0.2)
time.sleep(8)
open("/tmp/fennrow-lists-released", "w").close()' &
  pids+=($!)
  wait_until 20 in_box w1 test -e /tmp/fennrow-lists-held
  play repo-v1 "$root/repo.yml"
  check "repo-v1: w1's update met apt's lists' lock and tried again" \
    grep -qF 'FAILED - RETRYING: [w1]: Update this source only' "$root/play/repo-v1.out"
  check "repo-v1: and the lock was let go during the play" in_box w1 test -e /tmp/fennrow-lists-released
  for h in w1 w2 w3; do
    check "repo-v1: $h did not fail" eq "$(recap repo-v1 $h failed)" 0
    check "repo-v1: $h runs fennrow-cli $version" eq "$(in_box $h dpkg-query -W -f '${Version}' fennrow-cli)" "$version"
    check "repo-v1: $h's status --json exits 0" status_json_ok "$h"
  done
  got_both() { in_box w3 grep '^Install: ' /var/log/apt/history.log | grep -F "fennrow-cli:amd64 ($version)" | grep -qF 'tmux:amd64'; }
  check "repo-v1: w3 got fennrow-cli and tmux (a Recommends) in one install" got_both
  check "repo-v1: both came from the repository (the boxes have no other source)" \
    grep -qE "Get:[0-9]+ http://127.0.0.1:$apt_port/good stable/main amd64 tmux amd64" "$root/play/repo-v1.out"
  check "repo-v1: w3's source names the repository and its keyring" eq \
    "$(in_box w3 grep -E '^(URIs|Signed-By):' /etc/apt/sources.list.d/fennrow.sources)" \
    "$(printf 'URIs: http://127.0.0.1:%s/good\nSigned-By: /etc/apt/keyrings/fennrow-0.asc' "$apt_port")"

  # --- v2 published and rolled out ------------------------------------------
  repack() {  # FROM-DEB VERSION OUT-DEB [EDIT-COMMAND...]: the package again, another version
    local from=$1 v=$2 out=$3 dir
    shift 3
    dir=$(mktemp -d "$root/repack.XXXXXX")
    dpkg-deb -R "$from" "$dir/p"
    sed -i "s/^Version: .*/Version: $v/" "$dir/p/DEBIAN/control"
    [ $# -eq 0 ] || "$@" "$dir/p"
    (cd "$dir/p" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
      >"$dir/p/DEBIAN/md5sums"
    dpkg-deb -b -Zgzip -z1 --root-owner-group "$dir/p" "$out" >/dev/null
    rm -rf "$dir"
  }
  repack "$deb" "$v2" "$root/fennrow-cli-v2.deb"
  check "repository: v2 published" "$repo/scripts/apt_repo.sh" --repo "$apt_web/good" --gnupghome "$key_home" \
    "$root/fennrow-cli-v2.deb"
  declare -A ids
  all_ids() { in_box "$1" docker inspect -f '{{.Id}}' fennrow_worker info_worker 2>&1; }
  declare -A managers
  host_manager() { in_box "$1" pgrep -f -x -- "/srv/fennrow-worker/.venv/bin/python k3s_manager.py" | head -n 1; }
  for h in w1 w2 w3; do ids[$h]=$(all_ids $h) managers[$h]=$(host_manager $h); done
  PLAYBOOK=$repo/deploy/ansible/upgrade.yml play upgrade-v2 "$root/repo.yml"
  for h in w1 w2 w3; do
    check "upgrade-v2: $h did not fail" eq "$(recap upgrade-v2 $h failed)" 0
    check "upgrade-v2: $h runs fennrow-cli $v2" eq "$(in_box $h dpkg-query -W -f '${Version}' fennrow-cli)" "$v2"
    check "upgrade-v2: $h's containers are the same (IDs unchanged)" eq "$(all_ids $h)" "${ids[$h]}"
    # The package restarts the unit: the new binary's supervisor starts a new manager.
    check "upgrade-v2: $h runs a new manager" test -n "$(host_manager $h)" -a "$(host_manager $h)" != "${managers[$h]}"
    check "upgrade-v2: $h's status --json exits 0" status_json_ok "$h"
  done
  # One host a batch, the canary first: the install task's hosts in play order.
  check "upgrade-v2: canary w1 first, then w2, then w3, one batch each" eq \
    "$(awk '/^TASK \[fennrow_worker : Install the version wanted/ {t = 1; next}
            /^TASK / {t = 0} t && /^changed: \[/ {sub(/^changed: \[/, ""); sub(/\].*/, ""); printf "%s ", $0}' \
       "$root/play/upgrade-v2.out")/$(grep -c '^PLAY \[Rolling upgrade\]' "$root/play/upgrade-v2.out")" "w1 w2 w3 /3"
  local summary
  summary=$(grep -o '"msg": "w1: .*rollout took [0-9.]* s"' "$root/play/upgrade-v2.out" | tail -n 1)
  echo "      summary: ${summary:-none}"
  times+=("upgrade-v2 summary: ${summary#\"msg\": }")
  summary_says() {  # HOST: the summary's part for HOST: v1 -> v2, containers down 0 s and kept, gap <= 10 s
    python3 - "$1" "$version" "$v2" "$summary" <<'PY'
import re, sys
host, v1, v2, summary = sys.argv[1:]
m = re.search(re.escape(f"{host}: {v1} -> {v2} in ") + r"[0-9.]+ s; containers down ([0-9.]+) s \(kept\); "
              r"K3s manager gap ([0-9.]+) s(?: \||\")", summary)
sys.exit(0 if m and float(m.group(1)) == 0 and float(m.group(2)) <= 10 else 1)
PY
  }
  for h in w1 w2 w3; do
    check "upgrade-v2: $h's containers were down 0 s and kept, the manager's gap at most 10 s" summary_says "$h"
  done
  # How long the status gate waited for each host (a try every 2 s): what
  # fennrow_upgrade_gate_wait is set against.
  local tries
  for h in w1 w2 w3; do
    tries=$(grep -c "FAILED - RETRYING: \[$h\]: Gate: status --json" "$root/play/upgrade-v2.out")
    times+=("upgrade-v2: $h (${release_of[$h]})'s status gate passed at its try $((tries + 1))")
  done

  # --- a second rollout changes nothing ---------------------------------------
  # In one batch of all three, as an operator may set it: the hosts read the
  # repository side by side, which also shows fennrow_upgrade_serial taken.
  PLAYBOOK=$repo/deploy/ansible/upgrade.yml play upgrade-again "$root/repo.yml" \
    -e '{"fennrow_upgrade_serial": ["100%"]}'
  for h in w1 w2 w3; do
    check "upgrade-again: $h did not fail and changed nothing" eq \
      "$(recap upgrade-again $h failed)/$(recap upgrade-again $h changed)" 0/0
  done
  check "upgrade-again: one batch of all three (fennrow_upgrade_serial [\"100%\"])" eq \
    "$(grep -c '^PLAY \[Rolling upgrade\]' "$root/play/upgrade-again.out")" 1

  # --- v3 fails its gate on the canary: back to v2, the rest untouched --------
  break_status() {  # a build whose status --json fails
    rm "$1/usr/bin/fennrow_cli"
    printf '%s\n' '#!/bin/sh' '# Broken for the fleet test: status fails.' \
      'if [ "$1" = status ]; then echo "{\"up\": false}"; exit 1; fi' \
      'exec /usr/lib/fennrow_cli/fennrow_cli "$@"' >"$1/usr/bin/fennrow_cli"
    chmod 755 "$1/usr/bin/fennrow_cli"
  }
  repack "$deb" "$v3" "$root/fennrow-cli-v3.deb" break_status
  "$repo/scripts/apt_repo.sh" --repo "$apt_web/good" --gnupghome "$key_home" "$root/fennrow-cli-v3.deb" >/dev/null
  local w2_log_before w3_log_before
  w2_log_before=$(in_box w2 md5sum /var/log/dpkg.log)
  w3_log_before=$(in_box w3 md5sum /var/log/dpkg.log)
  PLAYBOOK=$repo/deploy/ansible/upgrade.yml play upgrade-v3 "$root/repo.yml"
  check "upgrade-v3: the play failed" test "$(recap upgrade-v3 w1 failed)" = 1
  check "upgrade-v3: one message names the host, the gate and every host's version" task_failed_with upgrade-v3 w1 \
    "Rollout stopped: w1 failed its status gate after the upgrade to fennrow-cli $v3 (status --json ended with 1); it went back to $v2. Versions now: w1 $v2, w2 $v2, w3 $v2"
  check "upgrade-v3: w1 is back on v2" eq "$(in_box w1 dpkg-query -W -f '${Version}' fennrow-cli)" "$v2"
  check "upgrade-v3: w1's worker runs (status --json exits 0)" wait_until 30 status_json_ok w1
  check "upgrade-v3: w1's containers are the same" eq "$(all_ids w1)" "${ids[w1]}"
  check "upgrade-v3: w2 and w3 were never touched (dpkg's log unchanged)" eq \
    "$(in_box w2 md5sum /var/log/dpkg.log)/$(in_box w3 md5sum /var/log/dpkg.log)" "$w2_log_before/$w3_log_before"

  # --- a repository signed by a key the hosts do not trust ---------------------
  repack "$deb" "$v4" "$root/fennrow-cli-v4.deb"
  "$repo/scripts/apt_repo.sh" --repo "$apt_web/other" --gnupghome "$other_home" "$root/fennrow-cli-v4.deb" >/dev/null
  repo_inventory "$root/repo-other.yml" "http://127.0.0.1:$apt_port/other"
  local sources_before
  sources_before=$(in_box w1 sha256sum /etc/apt/sources.list.d/fennrow.sources /etc/apt/keyrings/fennrow-0.asc)
  PLAYBOOK=$repo/deploy/ansible/upgrade.yml play upgrade-untrusted "$root/repo-other.yml"
  check "untrusted: the canary failed" eq "$(recap upgrade-untrusted w1 failed)" 1
  check "untrusted: refused, saying nothing changed" task_failed_with upgrade-untrusted w1 \
    "was refused: it could not be read, it has expired (Valid-Until), or no key in fennrow_apt_keyrings verifies it; nothing on the host was changed"
  check "untrusted: w1 still runs v2" eq "$(in_box w1 dpkg-query -W -f '${Version}' fennrow-cli)" "$v2"
  check "untrusted: w1's apt source and keyring unchanged" eq \
    "$(in_box w1 sha256sum /etc/apt/sources.list.d/fennrow.sources /etc/apt/keyrings/fennrow-0.asc)" "$sources_before"
  check "untrusted: w1's worker runs" status_json_ok w1

  # --- a keyring with a key that is not pinned; a repository past its
  # Valid-Until (an old Release replayed): refused on w1, nothing changed --
  local other_fpr
  other_fpr=$(cat "$apt_web/other/fennrow-archive-keyring.fingerprints")
  repo_inventory "$root/repo-unpinned.yml" "http://127.0.0.1:$apt_port/good" "$other_fpr"
  play unpinned "$root/repo-unpinned.yml" --limit w1
  check "unpinned: w1 failed" eq "$(recap unpinned w1 failed)" 1
  check "unpinned: the keyring refused, naming the key that is not pinned" task_failed_with unpinned w1 \
    "The keyrings in fennrow_apt_keyrings were refused: they hold $pinned, which fennrow_apt_key_fingerprints ($other_fpr) does not pin; nothing on the host was changed."
  check "unpinned: w1's apt source and keyring unchanged" eq \
    "$(in_box w1 sha256sum /etc/apt/sources.list.d/fennrow.sources /etc/apt/keyrings/fennrow-0.asc)" "$sources_before"
  # The same packages, signed again valid for one second.
  cp -a "$apt_web/good" "$apt_web/expired"
  "$repo/scripts/apt_repo.sh" --repo "$apt_web/expired" --gnupghome "$key_home" --refresh --valid-for 1s >/dev/null
  sleep 2
  repo_inventory "$root/repo-expired.yml" "http://127.0.0.1:$apt_port/expired"
  play expired "$root/repo-expired.yml" --limit w1
  check "expired: w1 failed" eq "$(recap expired w1 failed)" 1
  check "expired: refused as expired, saying nothing changed" task_failed_with expired w1 "is expired"
  check "expired: w1's apt source and keyring unchanged" eq \
    "$(in_box w1 sha256sum /etc/apt/sources.list.d/fennrow.sources /etc/apt/keyrings/fennrow-0.asc)" "$sources_before"
  check "expired: w1 still runs v2" eq "$(in_box w1 dpkg-query -W -f '${Version}' fennrow-cli)" "$v2"
  check "expired: w1's worker runs" status_json_ok w1
}
