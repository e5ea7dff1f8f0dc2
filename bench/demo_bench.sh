#!/usr/bin/env bash
# The demo twenty times in a row: every run must accept its sample. Prints the count and each run's time.
# Usage: bench/demo_bench.sh [PROGRAM] [RUNS]   (defaults: build/quorvane, 20)
set -euo pipefail
program=$(realpath "${1:-build/quorvane}")
runs=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
accepted=0
for ((r = 1; r <= runs; ++r)); do
  t0=$(date +%s.%N)
  status=0
  "$program" demo >out.txt 2>&1 </dev/null || status=$?
  t1=$(date +%s.%N)
  delta=$(grep -o '[0-9.]*% faster' out.txt | head -1 || true)
  printf 'run %2d: exit %d, %5.1f s, %s\n' "$r" "$status" "$(awk -v a="$t1" -v b="$t0" 'BEGIN {print a - b}')" "${delta:-no speed-up}"
  [[ $status -eq 0 ]] && accepted=$((accepted + 1))
done
echo "accepted $accepted of $runs"
[[ $accepted -eq $runs ]]
