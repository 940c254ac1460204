#!/bin/bash
# Sample setup script of a worker host. It changes nothing: it checks what the
# worker needs and says what is missing. Run it from the worker directory.
set -euo pipefail

missing=0
check() {
  if command -v "$1" >/dev/null 2>&1; then
    echo "ok       $1"
  else
    echo "missing  $1 ($2)"
    missing=1
  fi
}

echo "Fennrow worker host check"
check docker "Docker engine, installed by fennrow_cli configure"
check tmux "runs the K3s manager"
check python3 "host-side scripts"
if command -v nvidia-smi >/dev/null 2>&1; then echo "ok       nvidia-smi"; fi

for path in .env docker-compose.yaml fennrow_worker prompts; do
  if [ -e "$path" ]; then echo "ok       $path"; else echo "missing  $path (run fennrow_cli configure)"; missing=1; fi
done

exit "$missing"
