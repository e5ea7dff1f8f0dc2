#!/usr/bin/env bash
# Whole-command figures, medians of 10 alternating runs, a line per pair as it ends:
#   analyze of a 4,000-line file without sites (--offline --no-daemon) against clang++ -fsyntax-only (target <= 2.0)
#   the same command through a warm daemon against --no-daemon (target <= 0.3)
# Usage: bench/cli_bench.sh [PROGRAM]   (default: build/quorvane)
set -euo pipefail
program=$(realpath "${1:-build/quorvane}")
work=$(mktemp -d)
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR" "$work/src"
cleanup() {
  "$program" serve --stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

file=$work/src/plain.cpp
{
  echo '#include <cstdint>'
  echo '#include <string>'
  for ((i = 0; i < 1999; ++i)); do
    echo "std::int64_t step_$i(std::int64_t x) { return x * $((i % 97 + 3)) + $i; }"
    echo "int flag_$i(const std::string& s) { return s.size() > $((i % 50)) ? 1 : 0; }"
  done
} >"$file"
cd "$work/src"

now() { date +%s.%N; }
time_of() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1 || true
  t1=$(now)
  awk -v a="$t1" -v b="$t0" 'BEGIN {print a - b}'
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

q=() c=() d=()
for ((r = 0; r < 10; ++r)); do
  q+=("$(time_of "$program" analyze plain.cpp --offline --no-daemon)")
  c+=("$(time_of clang++ -std=c++20 -fsyntax-only plain.cpp)")
  printf '  pair %d: analyze --no-daemon %.3f s, clang++ -fsyntax-only %.3f s\n' "$((r + 1))" "${q[-1]}" "${c[-1]}"
done
mq=$(printf '%s\n' "${q[@]}" | median)
mc=$(printf '%s\n' "${c[@]}" | median)
printf 'analyze --no-daemon %.3f s, clang++ -fsyntax-only %.3f s, ratio %.2f (target <= 2.0)\n' \
  "$mq" "$mc" "$(awk -v a="$mq" -v b="$mc" 'BEGIN {print a / b}')"

"$program" serve >"$work/daemon.log" 2>&1 &
for ((i = 0; i < 600; ++i)); do
  grep -q ready "$work/daemon.log" 2>/dev/null && break
  sleep 0.1
done
"$program" analyze plain.cpp --offline >/dev/null 2>&1 || true  # the first request fills the parse caches
w=() n=()
for ((r = 0; r < 10; ++r)); do
  w+=("$(time_of "$program" analyze plain.cpp --offline)")
  n+=("$(time_of "$program" analyze plain.cpp --offline --no-daemon)")
  printf '  pair %d: warm daemon %.3f s, --no-daemon %.3f s\n' "$((r + 1))" "${w[-1]}" "${n[-1]}"
done
mw=$(printf '%s\n' "${w[@]}" | median)
mn=$(printf '%s\n' "${n[@]}" | median)
printf 'warm daemon %.3f s, --no-daemon %.3f s, ratio %.2f (target <= 0.3)\n' "$mw" "$mn" "$(awk -v a="$mw" -v b="$mn" 'BEGIN {print a / b}')"
