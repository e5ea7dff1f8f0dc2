#!/usr/bin/env bash
# A codebase run over a real project of this machine: the googletest sources under /usr/src/googletest, with
# a compilation database this script writes (no dialect named, as many projects leave it to the compiler).
# Prints, with fresh caches:
#   wall and CPU of `optimize -p DB --all --offline -j4` against `clang++ -fsyntax-only` over the same units
#   at -j4 (target <= 2.0x when nothing is accepted), the time to the first progress line, and the sizes of
#   the object and archive caches after the run; then once more with one unit that has a candidate, whose
#   archive of the other units is made (target: no larger than a few kilobytes beside its objects).
# The floor and the run take turns, the one going first alternating from round to round, so that drifting load
# falls on both alike; a line per round as it ends.
# Usage: bench/codebase_real.sh [PROGRAM] [ROUNDS]   (defaults: build/quorvane, 2)
set -euo pipefail
program=$(realpath "${1:-build/quorvane}")
rounds=${2:-2}
src=/usr/src/googletest
[ -d "$src" ] || { echo "no $src: install the googletest package" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$src" "$work/gt"
proj=$work/gt
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

# The units a build links: the "-all" amalgamations include every other unit and are left out.
mapfile -t units < <(ls "$proj"/googletest/src/*.cc "$proj"/googlemock/src/*.cc | grep -v -- '-all\.cc$')
incs=(-I"$proj/googletest/include" -I"$proj/googletest" -I"$proj/googlemock/include" -I"$proj/googlemock")
{
  echo "["
  sep=""
  for u in "${units[@]}"; do
    args="\"c++\""
    for i in "${incs[@]}"; do args+=", \"$i\""; done
    printf '%s  {"directory": "%s", "file": "%s", "arguments": [%s, "-O2", "-c", "%s"]}' \
      "$sep" "$proj" "$u" "$args" "$u"
    sep=$',\n'
  done
  echo
  echo "]"
} >"$proj/compile_commands.json"

. "$(dirname "$0")/cpu_time.sh"
cpu_of() { awk '{print $2}' "$1"; }
wall_of() { awk '{print $1}' "$1"; }

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# The floor: a syntax check of every unit, four at a time.
floor_once() {
  printf '%s\n' "${units[@]}" |
    cpu_timed "$work/floor.t" xargs -P4 -I{} clang++ -fsyntax-only "${incs[@]}" {}
}
# The run, with fresh caches: TMPDIR emptied first.
run_once() {
  rm -rf "$TMPDIR"
  mkdir -p "$TMPDIR"
  : >"$work/run.log"
  local start
  start=$(date +%s.%N)
  (cd "$proj" && cpu_timed "$work/run.t" "$program" optimize -p "$proj" --all --offline -j4 2>&1) | {
    first=""
    while IFS= read -r line; do
      if [ -z "$first" ] && [[ "$line" =~ ^\ *\[\ *[0-9]+/[0-9]+\] ]]; then first=$(date +%s.%N); fi
      echo "$line" >>"$work/run.log"
    done
    awk -v a="${first:-0}" -v b="$start" 'BEGIN {printf "%.2f\n", (a > 0 ? a - b : -1)}' >"$work/first.t"
  } || true  # the command's exit code says what it found, not whether it ran
}

echo "load before: $(cat /proc/loadavg)"
echo "units: ${#units[@]}; $rounds rounds of the floor and the run, the first of the two alternating"
fws=() fcs=() rws=() rcs=() firsts=()
for ((r = 1; r <= rounds; ++r)); do
  if ((r % 2)); then
    floor_once
    run_once
  else
    run_once
    floor_once
  fi
  fws+=("$(wall_of "$work/floor.t")") fcs+=("$(cpu_of "$work/floor.t")")
  rws+=("$(wall_of "$work/run.t")") rcs+=("$(cpu_of "$work/run.t")")
  firsts+=("$(cat "$work/first.t")")
  echo "round $r: floor wall ${fws[-1]} s, cpu ${fcs[-1]} s; run wall ${rws[-1]} s, cpu ${rcs[-1]} s;" \
    "first progress line after ${firsts[-1]} s; load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "load after:  $(cat /proc/loadavg)"
cd "$proj"

root=$TMPDIR/quorvane-$(id -u)
size_of() { if [ -d "$1" ]; then du -sb "$1" | awk '{print $1}'; else echo 0; fi; }
count_of() { if [ -d "$1" ]; then find "$1" -name "$2" | wc -l; else echo 0; fi; }
fw=$(median "${fws[@]}") fc=$(median "${fcs[@]}")
rw=$(median "${rws[@]}") rc=$(median "${rcs[@]}")
echo "medians over $rounds rounds:"
echo "clang++ -fsyntax-only -j4: wall ${fw} s, cpu ${fc} s"
echo "optimize --all -j4:        wall ${rw} s, cpu ${rc} s"
awk -v a="$rw" -v b="$fw" -v c="$rc" -v d="$fc" 'BEGIN {printf "ratio: wall %.2fx, cpu %.2fx (target <= 2.0x)\n", a / b, c / d}'
echo "first progress line after: $(median "${firsts[@]}") s"
echo "caches after the last run:"
echo "objects: $(count_of "$root/quorvane-obj" '*.o') files, $(size_of "$root/quorvane-obj") bytes"
echo "archives: $(count_of "$root/quorvane-archive" '*.a') files, $(size_of "$root/quorvane-archive") bytes"
echo "rows:"
grep -E '^ *\[ *[0-9]+/[0-9]+\]' "$work/run.log" || true

# Once more with a unit that has a candidate, so that one archive of the other units is made and linked:
# thin, it should take a few kilobytes beside the objects it names.
cat >"$proj/googletest/src/zz_grow.cc" <<'CPP'
#include <vector>
std::vector<int> grow(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i * 3);
  return v;
}
CPP
sed -i '$d' "$proj/compile_commands.json"
printf ',\n  {"directory": "%s", "file": "%s", "arguments": ["c++", "-O2", "-c", "%s"]}\n]\n' \
  "$proj" "$proj/googletest/src/zz_grow.cc" "$proj/googletest/src/zz_grow.cc" >>"$proj/compile_commands.json"
/usr/bin/time -f '%e %U %S' -o "$work/run2.t" "$program" optimize -p "$proj" --all --offline -j4 \
  >"$work/run2.log" 2>&1 || true
echo "with one candidate: wall $(wall_of "$work/run2.t") s, cpu $(cpu_of "$work/run2.t") s"
grep -E 'zz_grow|ACCEPT|REJECT' "$work/run2.log" | sed 's/^ */  /' | head -4 || true
echo "  objects: $(count_of "$root/quorvane-obj" '*.o') files, $(size_of "$root/quorvane-obj") bytes"
echo "  archives: $(count_of "$root/quorvane-archive" '*.a') files, $(size_of "$root/quorvane-archive") bytes"
echo "load at the end: $(cat /proc/loadavg)"
