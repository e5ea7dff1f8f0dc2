#!/usr/bin/env bash
# Cold `optimize` of the demo sample against its compile floor: the four builds a decision cannot do without
# (the harness pair at -O2 and the two sanitizer builds), each compiled and linked, all four at once. The
# builds' commands and sources are first captured from one run through a logging clang++ placed first on the
# PATH; the timed runs do not use it. Each round has a fresh TMPDIR and ccache off: its first process finds
# nothing kept; its second finds only the probe answers the first kept, every build cache emptied. Prints
# wall and CPU seconds (of every process started, the sandboxed runs included: see cpu_time.sh) and the
# ratios to the floor, each round and their medians.
# Usage: bench/cold_optimize.sh [PROGRAM] [ROUNDS]   (defaults: build/quorvane, 3)
set -euo pipefail
program=$(realpath "${1:-build/quorvane}")
rounds=${2:-3}
sample=$(realpath "$(dirname "$0")/../examples/packet_stats.cpp")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
uid=$(id -u)
export CCACHE_DISABLE=1

# The capture: every clang++ command logged, every source it compiles copied.
mkdir -p "$work/shim" "$work/src" "$work/cap" "$work/floor"
real_cxx=$(command -v clang++)
cat >"$work/shim/clang++" <<SHIM
#!/bin/sh
printf '%s\n' "\$*" >>"$work/log"
for a in "\$@"; do case "\$a" in *.cpp) [ -f "\$a" ] && cp "\$a" "$work/src/";; esac; done
exec "$real_cxx" "\$@"
SHIM
chmod +x "$work/shim/clang++"
mkdir -p "$work/run0"
cp "$sample" "$work/run0/"
(cd "$work/run0" && PATH="$work/shim:$PATH" TMPDIR="$work/cap" "$program" optimize packet_stats.cpp --offline \
  --no-daemon >/dev/null 2>&1)
# The harness builds: compile and link lines naming orig, var, var_san or var_tsan, moved to the floor's
# own directory.
: >"$work/floor.sh"
for unit in orig var var_san var_tsan; do
  compile=$(grep -E -- "-c .* -o [^ ]*/quorvane-verify-[^/ ]*/$unit\.o$" "$work/log" | head -1)
  link=$(grep -E -- " [^ ]*/quorvane-verify-[^/ ]*/$unit\.o -o [^ ]*/$unit$" "$work/log" | head -1)
  [[ -n $compile && -n $link ]] || { echo "no $unit build captured" >&2; exit 1; }
  move() { sed -E "s#$work/cap/quorvane-verify-[^/ ]*/#$work/floor/#g; s#$work/cap/quorvane-$uid/quorvane-ccsrc/#$work/src/#g"; }
  printf '(clang++ %s && clang++ %s) &\n' "$(move <<<"$compile")" "$(move <<<"$link")" >>"$work/floor.sh"
done
echo wait >>"$work/floor.sh"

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

declare -a fw fc w1 c1 w2 c2
for ((r = 1; r <= rounds; ++r)); do
  rm -rf "$work/floor"/*
  read -r a b < <(timed sh "$work/floor.sh")
  fw+=("$a") fc+=("$b")
  tmp="$work/t$r"
  mkdir -p "$tmp"
  read -r a b < <(optimize_in "$tmp")
  w1+=("$(ratio "$a" "${fw[-1]}")") c1+=("$(ratio "$b" "${fc[-1]}")")
  first="$a s wall, $b s CPU"
  find "$tmp/quorvane-$uid" -mindepth 1 -maxdepth 1 ! -name quorvane-probe -exec rm -rf {} +
  read -r a b < <(optimize_in "$tmp")
  w2+=("$(ratio "$a" "${fw[-1]}")") c2+=("$(ratio "$b" "${fc[-1]}")")
  printf 'round %d: floor %s s wall, %s s CPU; first process %s (%sx, %sx); second %s s wall, %s s CPU (%sx, %sx)\n' \
    "$r" "${fw[-1]}" "${fc[-1]}" "$first" "${w1[-1]}" "${c1[-1]}" "$a" "$b" "${w2[-1]}" "${c2[-1]}"
  rm -rf "$tmp"
done
echo "median over $rounds rounds: first process $(median "${w1[@]}")x wall, $(median "${c1[@]}")x CPU;" \
  "second process (probe answers kept) $(median "${w2[@]}")x wall, $(median "${c2[@]}")x CPU"
