#!/usr/bin/env bash
# Cold `optimize` of the demo sample against its compile floor: the builds its decisions make (the harness
# pair at -O2, and those of the sanitizer builds, the race build and the coverage build that the capture run
# made, each compiled and linked, with every compiler and dialect a single file is checked in, and the IR
# compiles that read what a rewrite calls), all at once. The builds' commands and sources are first captured
# from one run through a logging clang++ and g++ placed first on the PATH; the timed runs do not use them.
# Each round has a fresh TMPDIR and ccache off: its first process finds
# nothing kept; its second finds only the probe answers the first kept, every build cache emptied. Prints
# wall and CPU seconds (of every process started, the sandboxed runs included: see cpu_time.sh) and the
# ratios to the floor, each round and their medians.
# The floor goes first in odd rounds and last in even ones, so that drifting load falls on both alike. Says
# why it stops, on any way out.
# Usage: bench/cold_optimize.sh [PROGRAM] [ROUNDS]   (defaults: build/quorvane, 3)
set -Eeuo pipefail
trap 'echo "stopped: line $LINENO failed (exit $?): $BASH_COMMAND" >&2' ERR
program=$(realpath "${1:-build/quorvane}")
rounds=${2:-3}
sample=$(realpath "$(dirname "$0")/../examples/packet_stats.cpp")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
uid=$(id -u)
export CCACHE_DISABLE=1

# The capture: every compiler command logged after the compiler's name, every source it compiles copied.
mkdir -p "$work/shim" "$work/src" "$work/cap" "$work/floor"
for cxx in clang++ g++; do
  real_cxx=$(command -v "$cxx") || continue
  cat >"$work/shim/$cxx" <<SHIM
#!/bin/sh
printf '%s %s\n' "$cxx" "\$*" >>"$work/log"
for a in "\$@"; do case "\$a" in *.cpp) [ -f "\$a" ] && cp "\$a" "$work/src/";; esac; done
exec "$real_cxx" "\$@"
SHIM
  chmod +x "$work/shim/$cxx"
done
mkdir -p "$work/run0"
cp "$sample" "$work/run0/"
status=0
(cd "$work/run0" && PATH="$work/shim:$PATH" TMPDIR="$work/cap" "$program" optimize packet_stats.cpp --offline \
  --no-daemon >"$work/capture.log" 2>&1) || status=$?
echo "capture run: exit $status, $([ -f "$work/log" ] && wc -l <"$work/log" || echo 0) compiler commands logged"
# The harness builds: compile and link lines naming orig, var, var_san, var_tsan or var_cov, and the other
# builds' orig and var in their check-N folders, moved to the floor's own directory. The pair is always
# built; the others only where the decision needs them (the race build for calls that may share memory, the
# coverage build for a rewrite that changes lines, the other builds where another compiler or dialect is).
echo "mkdir -p $work/floor/check-1 $work/floor/check-2 $work/floor/check-3" >"$work/floor.sh"
captured=()
for unit in orig var var_san var_tsan var_cov {check-1,check-2,check-3}/{orig,var}; do
  # grep -m1, not grep | head: under pipefail a grep that finds nothing, or is cut off by head, ends the script.
  compile=$(grep -m1 -E -- "-c .* -o [^ ]*/quorvane-verify-[^/ ]*/$unit\.o$" "$work/log" 2>/dev/null || true)
  link=$(grep -m1 -E -- " [^ ]*/quorvane-verify-[^/ ]*/$unit\.o -o [^ ]*/$unit$" "$work/log" 2>/dev/null || true)
  if [[ -z $compile && -z $link && $unit != orig && $unit != var ]]; then
    continue
  fi
  if [[ -z $compile || -z $link ]]; then
    echo "stopped: no $unit build captured (compile line $([[ -n $compile ]] && echo found || echo missing)," \
      "link line $([[ -n $link ]] && echo found || echo missing)); the capture run's last lines:" >&2
    tail -5 "$work/capture.log" >&2 || true
    exit 1
  fi
  move() { sed -E "s#$work/cap/quorvane-verify-[^/ ]*/#$work/floor/#g; s#$work/cap/quorvane-$uid/quorvane-ccsrc/#$work/src/#g"; }
  printf '(%s && %s) &\n' "$(move <<<"$compile")" "$(move <<<"$link")" >>"$work/floor.sh"
  captured+=("$unit")
done
# The reads of what the rewrite calls: each text compiled to IR (the original's once, kept for later replies).
while IFS= read -r line; do
  src=${line##* }
  cp "$work/src/$(basename "$src")" "$work/floor/"
  printf '(%s) &\n' "$(sed -E "s#[^ ]*/(quorvane-ir-[^/ ]*\.(cpp|ll))#$work/floor/\1#g" <<<"$line")" \
    >>"$work/floor.sh"
  captured+=("ir:$(basename "$src" .cpp)")
done < <(grep -E -- "-emit-llvm -o [^ ]*/quorvane-ir-[^/ ]*\.ll [^ ]*/quorvane-ir-[^/ ]*\.cpp$" "$work/log" || true)
echo wait >>"$work/floor.sh"
echo "floor: the builds the decision made: ${captured[*]}"

# Prints "WALL CPU" of one command, the CPU of every process it started.
. "$(dirname "$0")/cpu_time.sh"
timed() {
  cpu_timed "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat "$work/time"
}
optimize_in() {  # a fresh working directory, TMPDIR $1
  rm -rf "$work/run"
  mkdir -p "$work/run"
  cp "$sample" "$work/run/"
  (cd "$work/run" && TMPDIR="$1" timed "$program" optimize packet_stats.cpp --offline --no-daemon)
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# "WALL CPU" of one timed step into the named pair of variables; says which step failed otherwise.
step() {
  local -n wall=$1 cpu=$2
  shift 2
  local out
  out=$("$@") || { echo "stopped: round $r: $* failed" >&2; exit 1; }
  read -r wall cpu <<<"$out"
}
floor_step() {
  rm -rf "$work/floor"/*
  step fa fb timed sh "$work/floor.sh"
}

declare -a fw fc w1 c1 w2 c2
for ((r = 1; r <= rounds; ++r)); do
  ((r % 2 == 0)) || floor_step
  tmp="$work/t$r"
  mkdir -p "$tmp"
  step a1 b1 optimize_in "$tmp"
  if [[ -d $tmp/quorvane-$uid ]]; then
    find "$tmp/quorvane-$uid" -mindepth 1 -maxdepth 1 ! -name quorvane-probe -exec rm -rf {} +
  fi
  step a2 b2 optimize_in "$tmp"
  ((r % 2)) || floor_step
  fw+=("$fa") fc+=("$fb")
  w1+=("$(ratio "$a1" "$fa")") c1+=("$(ratio "$b1" "$fb")")
  w2+=("$(ratio "$a2" "$fa")") c2+=("$(ratio "$b2" "$fb")")
  printf 'round %d (floor %s): floor %s s wall, %s s CPU; first process %s s wall, %s s CPU (%sx, %sx); second %s s wall, %s s CPU (%sx, %sx)\n' \
    "$r" "$( ((r % 2)) && echo first || echo last)" "$fa" "$fb" "$a1" "$b1" "${w1[-1]}" "${c1[-1]}" "$a2" "$b2" \
    "${w2[-1]}" "${c2[-1]}"
  rm -rf "$tmp"
done
echo "stopped: all $rounds rounds done"
echo "median over $rounds rounds: first process $(median "${w1[@]}")x wall, $(median "${c1[@]}")x CPU;" \
  "second process (probe answers kept) $(median "${w2[@]}")x wall, $(median "${c2[@]}")x CPU"
