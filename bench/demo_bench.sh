#!/usr/bin/env bash
# The demo RUNS times in a row: every run must accept its sample. Prints each run's time, cold or warm, and the
# count. The first COLD runs each get a temporary directory and a ccache directory of their own, fresh, so
# that no build, probe answer or compile from another run or another user of the machine is found; the warm
# runs after them share the last cold run's directories.
# Usage: bench/demo_bench.sh [PROGRAM] [RUNS] [COLD]   (defaults: build/quorvane, 20, 5)
set -euo pipefail
program=$(realpath "${1:-build/quorvane}")
runs=${2:-20}
cold=${3:-5}
((cold <= runs)) || cold=$runs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
accepted=0
cold_times=() warm_times=()
for ((r = 1; r <= runs; ++r)); do
  if ((r <= cold)); then
    kind=cold
    rm -rf "$work/tmp"
    mkdir -p "$work/tmp/ccache"
  else
    kind=warm
  fi
  t0=$(date +%s.%N)
  status=0
  TMPDIR="$work/tmp" CCACHE_DIR="$work/tmp/ccache" "$program" demo >out.txt 2>&1 </dev/null || status=$?
  t1=$(date +%s.%N)
  took=$(awk -v a="$t1" -v b="$t0" 'BEGIN {printf "%.1f", a - b}')
  delta=$(grep -o '[0-9.]*% faster' out.txt | head -1 || true)
  printf 'run %2d (%s): exit %d, %5.1f s, %s\n' "$r" "$kind" "$status" "$took" "${delta:-no speed-up}"
  if [[ $kind == cold ]]; then cold_times+=("$took"); else warm_times+=("$took"); fi
  [[ $status -eq 0 ]] && accepted=$((accepted + 1))
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]; else print "-"}'; }
echo "cold runs: ${#cold_times[@]}, median $(median "${cold_times[@]}") s; warm runs: ${#warm_times[@]}, median $(median "${warm_times[@]}") s"
echo "accepted $accepted of $runs"
[[ $accepted -eq $runs ]]
