#!/bin/bash
# Runs fennrow_cli's whole lifecycle -- configure, provision, status, stop --
# in a throw-away worker directory on THIS machine, as a sandbox. Real:
# the tool, a redis-server on a loopback address as the control plane, tmux
# (on a private socket), the distribution's python3 -m venv and its
# python3-psutil/-docker/-uvicorn/-fastapi (scripts/setup.sh installs them).
# STAND-INS (tests/standins/, each labelled) only for what cannot run here:
# the Docker engine, sudo/apt/systemctl (paths under /etc mapped into the
# sandbox), dmidecode, and the vendor's services, served over local HTTPS
# with a throw-away CA. Everything is removed at the end (except
# /tmp/unified_model_cache, which the tool itself creates).
#
#   scripts/sandbox.sh [path/to/fennrow_cli]
#
# With SANDBOX_REPORT=PATH the support bundle that `report` writes is kept
# there (a path that does not exist yet).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib/vendor_services.sh"
tool=${1:-$repo/build/bundle/fennrow_cli}
[ -x "$tool" ] || { echo "sandbox: build the tool first ($tool not found)" >&2; exit 1; }

root=$(mktemp -d "${TMPDIR:-/tmp}/fennrow-sandbox.XXXXXX")
pids=()
cleanup() {
  TMUX_TMPDIR="$root/tmux" tmux kill-server 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
say() { printf '\n\033[1m--- sandbox: %s\033[0m\n' "$*"; }

mkdir -p "$root"/{work,home,bin,hostroot/etc,hostroot/usr/share/keyrings,tmux}
chmod 700 "$root/tmux"

# Stand-in programs first on PATH; everything else is the host's own.
cp "$repo"/tests/standins/* "$root/bin/"
# The distribution's Python, whose packages .venv sees, whatever other
# python3 comes first on PATH.
ln -s /usr/bin/python3 "$root/bin/python3"

# Control plane: a real Redis on a free loopback address, port 6379.
cp_ip=
for n in $(seq 2 250); do
  if ! (exec 3<>"/dev/tcp/127.0.0.$n/6379") 2>/dev/null; then cp_ip=127.0.0.$n; break; fi
done
[ -n "$cp_ip" ] || { echo "sandbox: no free loopback address for Redis" >&2; exit 1; }
redis-server --bind "$cp_ip" --port 6379 --save '' --appendonly no --dir "$root" >"$root/redis.log" 2>&1 &
pids+=($!)

# Vendor services over HTTPS with a throw-away CA.
start_vendor_services "$root" 127.0.0.1 sandbox-registry-password https://registry.sandbox.test \
  library/sandbox-prompts.jsonl Sandbox 1000 || { echo "sandbox: HTTPS server did not start" >&2; exit 1; }
for _ in $(seq 50); do (exec 3<>"/dev/tcp/$cp_ip/6379") 2>/dev/null && break; sleep 0.1; done

export PATH="$root/bin:$PATH" HOME="$root/home" TMUX_TMPDIR="$root/tmux"
export FENNROW_SANDBOX_ROOT="$root/hostroot"
export_vendor_services "$root"
unset SSL_CERT_DIR
export STANDIN_LOG="$root/calls.log" FENNROW_NTP_SERVER=127.0.0.1
unset TMUX
cd "$root/work"

say "worker directory $root/work, control plane (real Redis) $cp_ip:6379, vendor services (local HTTPS) 127.0.0.1:$vendor_port"
say "fennrow_cli configure (the open-files question answered with Enter)"
echo "" | "$tool" configure --control_plane "$cp_ip" --hw_token sandbox-hw-token-0042 --accelerator_type cpu
say "fennrow_cli provision"
"$tool" provision
say "tmux session started by provision (real tmux):"
tmux list-sessions
say "fennrow_cli status"
"$tool" status
say "fennrow_cli report (a support bundle; SANDBOX_REPORT names where, else the sandbox root)"
"$tool" report --output "${SANDBOX_REPORT:-$root/support-bundle.tar.gz}"
say "fennrow_cli stop"
"$tool" stop
say "after stop the K3s manager session still runs:"
tmux list-sessions
say "what the stand-ins were asked to do:"
cat "$STANDIN_LOG"
say "done; cleaning up $root"
