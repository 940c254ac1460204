#!/bin/bash
# Prompt library benchmark: builds JSON-lines libraries of 50, 200 and 500 MB,
# serves each as a gzip-compressed tar archive over local HTTPS, and prints
# for each the tool's download-and-extract wall time and peak resident memory
# next to `curl -o` followed by `tar -xzf` on the same archive.
# Goals: at most 1.1 times curl+tar's time, under 16 MiB peak memory.
#
#   bench/prompt_library_bench.sh [BUILD_DIR] [SIZES_MB...]
#
# BUILD_DIR defaults to build-bench (configured here with the benchmarks on).
# Needs python3, openssl, curl, tar and gzip; uses about 3 GB in $TMPDIR.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(50 200 500)

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFENNROW_BUILD_BENCH=ON \
  -DFENNROW_BUILD_TESTS=OFF >/dev/null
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

echo '{}' > "$work/routes.json"
python3 "$repo/tests/support/https_server.py" --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
  --routes "$work/routes.json" --log "$work/requests.jsonl" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/PORT/ {print $2}' "$work/port")
url="https://127.0.0.1:$port"

now() { date +%s.%N; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

printf '%-8s %-10s %-12s %-12s %-8s %-14s\n' "library" "archive" "tool (s)" "curl+tar (s)" "ratio" "tool peak RSS"
for mb in "${sizes[@]}"; do
  rm -rf "$work/src" "$work/lib.tar.gz"
  mkdir -p "$work/src/data"
  make_library "$mb" "$work/src/data/prompts-v3.jsonl"
  tar -czf "$work/lib.tar.gz" -C "$work/src" data
  rm -rf "$work/src"
  archive_mb=$(python3 -c "import os; print(f'{os.path.getsize(\"$work/lib.tar.gz\") / 1048576:.1f} MB')")
  printf '{"/fennrow%%20cli/prompt-library.tar.gz": {"body_file": "%s"}}' "$work/lib.tar.gz" > "$work/routes.tmp"
  mv "$work/routes.tmp" "$work/routes.json"

  # Warm the page cache and the server once, then time each side.
  curl -s --cacert "$work/ca/ca.pem" -o /dev/null "$url/fennrow%20cli/prompt-library.tar.gz"

  rm -rf "$work/base" && mkdir -p "$work/base"
  sync
  t0=$(now)
  curl -s --fail --cacert "$work/ca/ca.pem" -o "$work/base/lib.tar.gz" "$url/fennrow%20cli/prompt-library.tar.gz"
  tar -xzf "$work/base/lib.tar.gz" -C "$work/base"
  t1=$(now)
  base=$(python3 -c "print(f'{$t1 - $t0:.2f}')")
  rm -rf "$work/base"

  rm -rf "$work/tool" && mkdir -p "$work/tool/prompts"
  sync
  out=$(FENNROW_CONTENT_URL="$url" SSL_CERT_FILE="$work/ca/ca.pem" CURL_CA_BUNDLE="$work/ca/ca.pem" \
    "$bench" "$work/tool/prompts") || true
  figures=$(printf '%s\n' "$out" | tail -1)
  tool=$(printf '%s' "$figures" | sed -n 's/.*wall_seconds=\([0-9.]*\).*/\1/p')
  rss=$(printf '%s' "$figures" | sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p')
  if ! printf '%s\n' "$out" | grep -q "extracted successfully"; then
    printf '%s\n' "$out" >&2
    echo "the tool did not unpack the library" >&2
    exit 1
  fi
  cmp -s <(tar -xzOf "$work/lib.tar.gz") "$work/tool/prompts/prompt-library.jsonl" || {
    echo "the unpacked library differs from the archive's" >&2
    exit 1
  }
  rm -rf "$work/tool"
  printf '%-8s %-10s %-12s %-12s %-8s %-14s\n' "$mb MB" "$archive_mb" "$tool" "$base" "$(ratio "$tool" "$base")" \
    "$((rss / 1024)).$(((rss % 1024) * 10 / 1024)) MiB"
done
