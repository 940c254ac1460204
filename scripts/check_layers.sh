#!/bin/bash
# Fails when a source file includes a header of a layer above its own. The
# layers, lowest first: platform; survey and docker; worker; configure and
# operate (side by side); check (status --json and the preflight); cli. Tests and benchmarks may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [platform]="platform"
  [survey]="platform survey"
  [docker]="platform docker"
  [worker]="platform survey worker"
  [configure]="platform survey docker worker configure"
  [operate]="platform docker worker operate"
  [check]="platform survey docker worker operate check"
  [cli]="platform survey docker worker configure operate check cli"
)

status=0
for dir in "${!allowed[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$hit")
    layer=${header%%/*}
    [ "$layer" = "$header" ] && continue  # a header beside the file
    if [[ " ${allowed[$dir]} " != *" $layer "* ]]; then
      echo "layer check: $file includes $header ($dir may include: ${allowed[$dir]})" >&2
      status=1
    fi
  done < <(grep -HE '^#include "' "$dir"/*.cpp "$dir"/*.h 2>/dev/null || true)
done
exit $status
