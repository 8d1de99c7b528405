#!/usr/bin/env bash
# The package digest against `openssl dgst -sha256` on the same 256 MiB file, in one run.
#   bash bench/sha256_vs_openssl.sh [BUILD_DIR]      (default: build)
# Rounds alternate between the two with the file in the page cache; the best time of each
# counts. The ratio is our throughput over openssl's (the target is at least 0.95).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
ninja -C "$build" sha256_file_run >/dev/null
ours="$build/bench/sha256_file_run"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/package.bin"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null

now() { echo "$EPOCHREALTIME"; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
best_openssl=999 best_ours=999
for round in 1 2 3 4 5; do
  start=$(now)
  theirs_digest=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  t=$(calc "$(now) - $start")
  best_openssl=$(calc "$t < $best_openssl ? $t : $best_openssl")

  start=$(now)
  read -r our_digest _ < <("$ours" "$file")
  t=$(calc "$(now) - $start")
  best_ours=$(calc "$t < $best_ours ? $t : $best_ours")

  if [ "$our_digest" != "$theirs_digest" ]; then
    echo "digests differ: $our_digest vs $theirs_digest" >&2
    exit 1
  fi
done

echo "openssl dgst -sha256:  $best_openssl s  $(calc "256 / $best_openssl") MiB/s"
echo "manifest::sha256_file: $best_ours s  $(calc "256 / $best_ours") MiB/s"
echo "ratio (ours / openssl throughput): $(calc "$best_openssl / $best_ours")"
