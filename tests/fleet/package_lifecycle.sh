# shellcheck shell=bash
# Sourced by tests/fleet/run.sh once its own checks have run: the package's
# maintainer scripts on w1. Uses the fleet's variables and helpers.
#
# w1 is configured, stopped with `fennrow_cli stop` and rebooted when this
# starts. It is provisioned again; then a higher version is installed with
# apt (its unit file differs, so systemd must reload), the original again
# (a downgrade), the box reboots, the package is removed (with a second
# enabled worker whose directory is gone), the box reboots, and the package
# is purged. Each install must leave the new unit text loaded, the
# containers untouched and the manager back after a restart of its
# supervision; remove stops and disables every worker without failing; purge
# puts daemon.json back byte for byte and removes the package's records.
package_checks() {
  say "package lifecycle on w1: upgrade, downgrade, remove, purge"
  # The box's daemon.json before the first configure (tests/hosts/box.sh,
  # as run.sh read it at boot); configure kept the same bytes in its record.
  local box_daemon_json=$w1_daemon_json
  check "package: configure kept the box's original daemon.json in its record" eq \
    "$(in_box w1 cat /var/lib/fennrow_cli/daemon.json.before | od -c)" \
    "$( (echo 'fennrow_cli daemon.json before: existed'; printf '%s' "$box_daemon_json") | od -c)"

  # --- a higher version whose unit file differs (Description shows in the
  # loaded unit, so the loaded text can be told from the file's) ----------
  local version up_version up_deb=$root/fennrow-cli-up.deb up=$root/package-up
  version=$(dpkg-deb -f "$deb" Version)
  up_version=$version+fleet1
  local old_description="Fennrow worker in $work" new_description="Fennrow worker (upgraded) in $work"
  dpkg-deb -R "$deb" "$up"
  sed -i "s/^Version: .*/Version: $up_version/" "$up/DEBIAN/control"
  sed -i 's/^Description=Fennrow worker in %f$/# Upgraded for the fleet test.\nDescription=Fennrow worker (upgraded) in %f/' \
    "$up/lib/systemd/system/fennrow-worker@.service"
  (cd "$up" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$up/DEBIAN/md5sums"
  dpkg-deb -b --root-owner-group "$up" "$up_deb" >/dev/null
  # Not in /tmp: systemd-tmpfiles empties it at every boot.
  box_copy_in fleet-w1 "$up_deb" /root/fennrow-cli-up.deb
  box_copy_in fleet-w1 "$deb" /root/fennrow-cli.deb

  # --- provision again ---------------------------------------------------
  local env=(env SSL_CERT_FILE=/opt/fennrow-test/ca/ca.pem CURL_CA_BUNDLE=/opt/fennrow-test/ca/ca.pem
    FENNROW_IP_ECHO_URL="$vendor_url" FENNROW_BACKEND_URL="$vendor_url" FENNROW_CONTENT_URL="$vendor_url"
    FENNROW_DOCKER_REPO_URL="$vendor_url" FENNROW_NTP_SERVER=127.0.0.1
    PIP_NO_INDEX=1 PIP_FIND_LINKS=/opt/fennrow-test/wheels PIP_DISABLE_PIP_VERSION_CHECK=1)
  local t=$EPOCHREALTIME
  in_box w1 "${env[@]}" sh -c "cd $work && exec /opt/fennrow-fleet/fennrow_cli provision" \
    </dev/null >"$root/package-provision.out" 2>&1
  check "package: provision of w1 again: status 0" eq "$?" 0
  check "package: w1's worker back after provision" wait_until 120 worker_back
  times+=("package: provision of w1 again -> running worker: $(since "$t") s")
  check "package: the boot unit is enabled" eq "$(in_box w1 systemctl is-enabled "$unit" 2>&1)" enabled
  check "package: the manager runs under the boot unit (active)" eq "$(in_box w1 systemctl is-active "$unit" 2>&1)" active

  # One install of a package file in w1, and the checks every install
  # must pass. The manager is sampled inside the box every 0.2 s from before
  # apt starts until a new manager runs.
  container_ids() { in_box w1 docker inspect -f '{{.Id}}' fennrow_worker info_worker 2>&1; }
  install_checks() {  # NAME PACKAGE-FILE-IN-BOX VERSION DESCRIPTION [apt-get args]
    local name=$1 file=$2 want_version=$3 want_description=$4
    shift 4
    local ids_before old_manager invocation_before out rc t
    ids_before=$(container_ids)
    old_manager=$(manager_pid)
    invocation_before=$(in_box w1 systemctl show -p InvocationID --value "$unit")
    # Ends by itself (a stop file, or 3 minutes): ending `docker exec` on the
    # machine would not end it in the box.
    in_box w1 rm -f /tmp/fennrow-sampler.stop
    in_box w1 sh -c 'end=$(($(date +%s) + 180))
      while [ ! -e /tmp/fennrow-sampler.stop ] && [ "$(date +%s)" -lt "$end" ]; do
        echo "$(date +%s.%N) $(pgrep -f -x -- "$1" | head -n 1)"; sleep 0.2
      done' sampler "$work/.venv/bin/python k3s_manager.py" >"$root/package-$name.samples" 2>/dev/null &
    local sampler=$!
    sleep 0.5
    t=$EPOCHREALTIME
    # apt runs dpkg on a pseudo-terminal: the scripts' lines end in CR LF.
    out=$(in_box w1 env DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" "$file" 2>&1)
    rc=$?
    out=${out//$'\r'/}
    times+=("package: apt-get install ($name): $(since "$t") s")
    printf '%s\n' "$out" >"$root/package-$name.apt.out"
    new_manager_runs() { local p; p=$(manager_pid); [ -n "$p" ] && [ "$p" != "$old_manager" ]; }
    check "$name: apt-get install: status 0" eq "$rc" 0
    [ "$rc" = 0 ] || tail -n 5 <<<"$out" | sed "s/^/      | /"
    check "$name: fennrow-cli $want_version installed" eq \
      "$(in_box w1 dpkg-query -W -f '${Version}' fennrow-cli)" "$want_version"
    check "$name: postinst printed one line for the worker restarted" eq \
      "$(grep '^fennrow-cli: worker' <<<"$out")" "fennrow-cli: worker $work restarted ($unit)"
    check "$name: the unit's supervision was restarted (new invocation)" \
      test "$(in_box w1 systemctl show -p InvocationID --value "$unit")" != "$invocation_before"
    check "$name: systemd needs no reload for the unit" eq \
      "$(in_box w1 systemctl show -p NeedDaemonReload --value "$unit")" no
    check "$name: the loaded unit is the installed file's text" eq \
      "$(in_box w1 systemctl show -p Description --value "$unit")" "$want_description"
    if ! wait_until 30 new_manager_runs; then
      check "$name: a new manager runs" false
      echo "      old manager $old_manager; the processes and the unit's journal:"
      in_box w1 ps -eo pid,ppid,user,lstart,args | grep -E 'fennrow|k3s|tmux|PID' | grep -v grep | sed 's/^/      | /'
      in_box w1 journalctl -u "$unit" -n 40 --no-pager -o short-monotonic | sed 's/^/      | /'
    else
      check "$name: a new manager runs" true
    fi
    sleep 0.3
    in_box w1 touch /tmp/fennrow-sampler.stop
    wait "$sampler" 2>/dev/null
    check "$name: the containers are the same (IDs unchanged)" eq "$(container_ids)" "$ids_before"
    check "$name: the unit is active" eq "$(in_box w1 systemctl is-active "$unit" 2>&1)" active
    # From the last sample of the old manager to the first of a new one.
    local gap
    gap=$(awk -v old="$old_manager" '$2 == old {last = $1} $2 != "" && $2 != old && !first {first = $1}
      END {if (last && first) printf "%.1f", first - last; else print "?"}' "$root/package-$name.samples")
    times+=("package: $name: manager gap ${gap} s (samples every 0.2 s)")
    echo "      $name: manager gap $gap s"
  }

  install_checks upgrade /root/fennrow-cli-up.deb "$up_version" "$new_description"
  install_checks downgrade /root/fennrow-cli.deb "$version" "$old_description" --allow-downgrades

  # --- a reboot: the worker comes back under the downgraded package --------
  t=$EPOCHREALTIME
  if box_reboot fleet-w1; then
    check "package: after the downgrade and a reboot, w1's worker is back" wait_until 180 worker_back
    times+=("package: reboot after the downgrade -> running worker: $(since "$t") s")
  else
    check "package: w1 rebooted after the downgrade" false
  fi

  # --- remove: every worker stopped and disabled, also one that cannot be --
  local gone=/srv/fennrow-gone gone_unit
  gone_unit=$(in_box w1 systemd-escape --path --template=fennrow-worker@.service "$gone")
  in_box w1 systemctl enable "$gone_unit" >/dev/null 2>&1
  check "remove: a second worker, its directory gone, is enabled" eq \
    "$(in_box w1 systemctl is-enabled "$gone_unit" 2>&1)" enabled
  t=$EPOCHREALTIME
  local out rc
  out=$(in_box w1 env DEBIAN_FRONTEND=noninteractive apt-get remove -y fennrow-cli 2>&1)
  rc=$?
  out=${out//$'\r'/}
  times+=("package: apt-get remove: $(since "$t") s")
  printf '%s\n' "$out" >"$root/package-remove.apt.out"
  check "remove: apt-get remove: status 0" eq "$rc" 0
  [ "$rc" = 0 ] || tail -n 5 <<<"$out" | sed "s/^/      | /"
  check "remove: the package is gone" eq "$(in_box w1 dpkg-query -W -f '${db:Status-Status}' fennrow-cli 2>&1)" \
    config-files
  check "remove: one line per worker, saying why one was not stopped" eq \
    "$(grep '^fennrow-cli: worker' <<<"$out" | sort)" \
    "$(printf '%s\n' "fennrow-cli: worker $gone not stopped: its directory $gone is gone; boot unit disabled" \
      "fennrow-cli: worker $work stopped: containers down, boot unit disabled" | sort)"
  check "remove: no container and no manager in w1" worker_down
  check "remove: the worker directory is marked stopped" in_box w1 test -e "$work/.fennrow_stopped"
  check "remove: no worker unit enabled" eq \
    "$(in_box w1 sh -c 'ls /etc/systemd/system/*.wants/ | grep "^fennrow-worker@"')" ""
  check "remove: the worker directory and the records kept" \
    in_box w1 test -f "$work/.env" -a -f /var/lib/fennrow_cli/daemon.json.before
  t=$EPOCHREALTIME
  if box_reboot fleet-w1; then
    times+=("package: reboot after remove: $(since "$t") s")
    sleep 5
    check "remove and a reboot: no failed unit" eq "$(in_box w1 systemctl --failed --plain --no-legend)" ""
    check "remove and a reboot: no container and no manager in w1" worker_down
    check "remove and a reboot: no worker unit loaded" eq \
      "$(in_box w1 systemctl list-units --all --plain --no-legend 'fennrow-worker@*')" ""
  else
    check "remove: w1 rebooted" false
  fi

  # --- purge: daemon.json as before the first configure, records gone ------
  t=$EPOCHREALTIME
  out=$(in_box w1 env DEBIAN_FRONTEND=noninteractive apt-get purge -y fennrow-cli 2>&1)
  rc=$?
  out=${out//$'\r'/}
  times+=("package: apt-get purge: $(since "$t") s")
  printf '%s\n' "$out" >"$root/package-purge.apt.out"
  grep '^fennrow-cli:' <<<"$out" | sed 's/^/      /'
  check "purge: apt-get purge: status 0" eq "$rc" 0
  check "purge: the package is not known to dpkg any more" eq \
    "$(in_box w1 dpkg-query -W -f '${db:Status-Status}' fennrow-cli 2>/dev/null)" ""
  check "purge: /etc/docker/daemon.json byte for byte as before the first configure" eq \
    "$(in_box w1 od -c /etc/docker/daemon.json)" "$(printf '%s' "$box_daemon_json" | od -c)"
  check "purge: /var/lib/fennrow_cli gone" in_box w1 test ! -e /var/lib/fennrow_cli
  check "purge: no operator drop-in left" eq \
    "$(in_box w1 sh -c 'ls -d /etc/systemd/system/fennrow-worker@*.service.d 2>/dev/null')" ""
  check "purge: Docker answers after its restart" in_box w1 timeout 60 sh -c 'until docker info >/dev/null 2>&1; do sleep 0.5; done'
  check "purge: no failed unit" eq "$(in_box w1 systemctl --failed --plain --no-legend)" ""
}
