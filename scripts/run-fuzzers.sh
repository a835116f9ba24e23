#!/usr/bin/env bash
# Runs every fuzz_* program of a fuzzing build for a bounded time each.
set -euo pipefail
dir=$1; secs=${2:-30}
shopt -s nullglob
ran=0
for f in "$dir"/bin/fuzz_*; do
  corpus="$dir/corpus/$(basename "$f")"
  mkdir -p "$corpus"
  echo "fuzzing $(basename "$f") for ${secs}s"
  "$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 5
  ran=$((ran+1))
done
echo "fuzzers run: $ran"
