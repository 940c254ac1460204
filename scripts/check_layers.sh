#!/bin/bash
# Fails when a source file includes a header of a folder its own folder may
# not use. The folders are layers; the table below is the rule, read out here
# (a folder may always include its own headers):
#   platform                       nothing else
#   survey, docker, prompt_library platform
#   worker                         platform, survey
#   configure                      platform, survey, docker, prompt_library, worker
#   operate                        platform, docker, worker
#   check                          platform, survey, docker, worker, operate
#   cli                            all of the above
# Tests and benchmarks may include anything.
# `scripts/check_layers.sh --list` prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [platform]="platform"
  [survey]="platform survey"
  [docker]="platform docker"
  [prompt_library]="platform prompt_library"
  [worker]="platform survey worker"
  [configure]="platform survey docker prompt_library worker configure"
  [operate]="platform docker worker operate"
  [check]="platform survey docker worker operate check"
  [cli]="platform survey docker prompt_library worker configure operate check cli"
)

if [ "${1:-}" = "--list" ]; then
  for dir in platform survey docker prompt_library worker configure operate check cli; do
    printf '%-15s may include: %s\n' "$dir" "${allowed[$dir]}"
  done
  exit 0
fi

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
