#!/bin/bash
# Fails when a source file includes a header of a folder its own folder may
# not use. The folders are layers; the table below is the rule, read out here
# (a folder may always include its own headers):
#   platform                              nothing else
#   survey, docker, tools, prompt_library platform
#   worker                                platform, survey, tools
#   configure                             platform, survey, docker, tools, prompt_library, worker
#   operate                               platform, survey, docker, tools, worker
#   check                                 platform, survey, docker, tools, worker, operate
#   cli                                   all of the above
# A test program is of the layer its folder names (tests/unit/<layer>/,
# tests/e2e/<layer>/) and is held to the same rule, so that it needs to link
# only its own layer and those below; besides, it may include the shared
# test support (tests/support/, itself of layer platform) and its own
# folder's fixtures. CMake checks what the libraries and test programs link
# against this table (cmake/layers.cmake). Benchmarks may include anything.
# `scripts/check_layers.sh --list` prints the table.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [platform]="platform"
  [survey]="platform survey"
  [docker]="platform docker"
  [tools]="platform tools"
  [prompt_library]="platform prompt_library"
  [worker]="platform survey tools worker"
  [configure]="platform survey docker tools prompt_library worker configure"
  [operate]="platform survey docker tools worker operate"
  [check]="platform survey docker tools worker operate check"
  [cli]="platform survey docker tools prompt_library worker configure operate check cli"
)

if [ "${1:-}" = "--list" ]; then
  for dir in platform survey docker tools prompt_library worker configure operate check cli; do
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

# Test sources: `folder` is held to the row of `layer`; headers of tests/
# are allowed from tests/support/ and from the folder itself.
check_tests() {
  local folder=$1 layer=$2 hit file header
  while IFS= read -r hit; do
    file=${hit%%:*}
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$hit")
    case $header in
      tests/support/* | "$folder"/*) continue ;;
      */*) ;;
      *) continue ;;  # a header beside the file
    esac
    if [[ $header == tests/* || " ${allowed[$layer]} " != *" ${header%%/*} "* ]]; then
      echo "layer check: $file includes $header (tests of $layer may include: ${allowed[$layer]}," \
        "tests/support and $folder)" >&2
      status=1
    fi
  done < <(grep -HE '^#include "' "$folder"/*.cpp "$folder"/*.h 2>/dev/null || true)
}
check_tests tests/support platform
for folder in tests/unit/* tests/e2e/*; do
  [ -d "$folder" ] || continue
  layer=${folder##*/}
  if [ -z "${allowed[$layer]+set}" ]; then
    echo "layer check: $folder is named after no layer" >&2
    status=1
    continue
  fi
  check_tests "$folder" "$layer"
done
exit $status
