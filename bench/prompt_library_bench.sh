#!/bin/bash
# Prompt library benchmark: builds JSON-lines libraries of the given sizes
# (default 200 and 500 MB), packs each with `tar -czf` as a vendor would,
# serves it with `openssl s_server -WWW` on loopback (a server that is not
# the bottleneck), and prints for each the wall time and peak resident
# memory of the tool's download and extraction beside four baselines:
#   curl -o + tar -xzf       curl | tar -xz
#   curl -o + tar -I igzip   curl -o alone
# Each is run RUNS times (default 3), interleaved; the medians are shown,
# with the highest peak RSS of the process as a whole (its libraries' exit
# handlers included) and, for the tool, as the step itself measures it when
# it ends. The load average before and after each size is printed too: on a
# shared machine it says how far to trust the figures.
# Goals: the tool at most 0.8 times `curl -o + tar -I igzip`, peak RSS under
# 16 MiB and flat across sizes.
#
#   bench/prompt_library_bench.sh [BUILD_DIR] [SIZES_MB...]
#
# BUILD_DIR defaults to build-bench (configured here as a Release build, as
# the package is, with the benchmarks on).
# Needs python3, openssl, curl, tar, gzip and igzip (Debian's isal); uses
# about 3 GB in $TMPDIR.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(200 500)
runs=${RUNS:-3}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFENNROW_BUILD_BENCH=ON \
  -DFENNROW_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target bench_prompt_library_bench >/dev/null
bench="$build/bench/bench_prompt_library_bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/fennrow-bench-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$repo/tests/support/make_test_ca.sh" "$work/ca" >/dev/null
ca="$work/ca/ca.pem"

# A library of prompts: JSON objects, one a line, with text drawn from a
# fixed vocabulary (compresses about as well as real prompt text).
make_library() {  # megabytes, file
  python3 - "$1" "$2" <<'PY'
import json, random, sys
target = int(sys.argv[1]) * 1024 * 1024
rng = random.Random(7)
vocab = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11))) for _ in range(5000)]
weights = [1.0 / (i + 1) for i in range(len(vocab))]
cats = ["reasoning", "code", "chat", "vision", "audio", "math"]
written = 0
with open(sys.argv[2], "w") as f:
    i = 0
    while written < target:
        words = rng.choices(vocab, weights, k=rng.randint(20, 300))
        line = json.dumps({"id": i, "category": rng.choice(cats), "prompt": " ".join(words),
                           "max_tokens": rng.choice([128, 256, 512, 1024])}) + "\n"
        f.write(line)
        written += len(line)
        i += 1
PY
}

# openssl s_server -WWW serves files below its working directory; the
# library's path holds a blank, sent as %20, so both spellings exist.
mkdir -p "$work/www/fennrow cli"
ln -s "fennrow cli" "$work/www/fennrow%20cli"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work/www" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$port" -cert "$work/ca/server.pem" \
  -key "$work/ca/server.key" >/dev/null 2>&1) &
server_pid=$!
url="https://127.0.0.1:$port"
path="/fennrow%20cli/prompt-library.tar.gz"
for _ in $(seq 100); do curl -s -o /dev/null --cacert "$ca" "$url/" && break; sleep 0.1; done

# One timed run of a command: prints "seconds peak_rss_kib"; its output
# goes to $work/out.txt.
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1 || {
    echo "failed: $*" >&2
    return 1
  }
  cat "$work/time.txt"
}

fetch() { curl -s --fail --cacert "$ca" "$@"; }
export -f fetch
export ca

declare -A cmds=(
  [tool]="FENNROW_CONTENT_URL=$url SSL_CERT_FILE=$ca CURL_CA_BUNDLE=$ca $bench \$dir/prompts"
  ["curl -o + tar -xzf"]="fetch -o \$dir/a.tgz $url$path && tar -xzf \$dir/a.tgz -C \$dir"
  ["curl | tar -xz"]="fetch $url$path | tar -xz -C \$dir"
  ["curl -o + tar -I igzip"]="fetch -o \$dir/a.tgz $url$path && tar -I igzip -xf \$dir/a.tgz -C \$dir"
  ["curl -o alone"]="fetch -o \$dir/a.tgz $url$path"
)
order=(tool "curl -o + tar -xzf" "curl | tar -xz" "curl -o + tar -I igzip" "curl -o alone")

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

mib() { python3 -c "print(f'{$1 / 1024:.1f}')"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

printf '%-8s %-10s %-24s %10s %14s %14s %8s\n' library archive way "median s" "peak RSS MiB" "in step MiB" \
  "vs igzip"
for mb in "${sizes[@]}"; do
  rm -rf "$work/src" "$work/www/fennrow cli/prompt-library.tar.gz"
  mkdir -p "$work/src/data"
  make_library "$mb" "$work/src/data/prompts-v3.jsonl"
  tar -czf "$work/www/fennrow cli/prompt-library.tar.gz" -C "$work/src" data
  rm -rf "$work/src"
  archive=$(python3 -c "import os; print(f'{os.path.getsize(\"$work/www/fennrow cli/prompt-library.tar.gz\") / 1048576:.1f} MB')")
  fetch -o /dev/null "$url$path"  # the page cache holds the archive from here on

  declare -A secs=() rss=()
  step_rss=
  load_before=$(load)
  for r in $(seq "$runs"); do
    for way in "${order[@]}"; do
      dir="$work/run" && rm -rf "$dir" && mkdir -p "$dir/prompts" && sync
      read -r s m < <(timed bash -c "dir=$dir; ${cmds[$way]}")
      secs[$way]+="$s "
      rss[$way]+="$m "
      if [ "$way" = tool ]; then
        step_rss+="$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$work/out.txt") "
      fi
      if [ "$way" = tool ] && ! cmp -s <(tar -xzOf "$work/www/fennrow cli/prompt-library.tar.gz") \
        "$dir/prompts/prompt-library.jsonl"; then
        echo "the tool's library differs from the archive's" >&2
        exit 1
      fi
    done
  done
  rm -rf "$work/run"
  best=$(printf '%s\n' ${secs["curl -o + tar -I igzip"]} | median)
  for way in "${order[@]}"; do
    s=$(printf '%s\n' ${secs[$way]} | median)
    m=$(printf '%s\n' ${rss[$way]} | sort -n | tail -1)
    in_step=-
    [ "$way" != tool ] || in_step=$(mib "$(printf '%s\n' $step_rss | sort -n | tail -1)")
    printf '%-8s %-10s %-24s %10s %14s %14s %8s\n' "$mb MB" "$archive" "$way" "$s" "$(mib "$m")" "$in_step" \
      "$(python3 -c "print(f'{$s / $best:.2f}')")"
  done
  echo "load average before: $load_before, after: $(load)"
done
