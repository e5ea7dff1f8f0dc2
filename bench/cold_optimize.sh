#!/usr/bin/env bash
# Cold `optimize` of the demo sample against its compile floor: every compile and link its decisions ran,
# of every compiler (the harness pairs of each compiler and dialect, the symbol-check objects, the sanitizer,
# race and coverage builds, and the precompiled headers they use, built cold). The commands are first
# captured from one run through a logging shim of each compiler placed first on the PATH, with the sources
# they read; the floor replays them all in the captured order, in the captured directories restored fresh,
# and the timed runs do not use the shims. Probes (preprocessing, version and flag checks writing no file)
# are not builds and stay out. Each round has a fresh TMPDIR and ccache off: its first process finds
# nothing kept; its second finds only the probe answers the first kept, every build cache emptied. Prints
# wall and CPU seconds (of every process started, the sandboxed runs included: see cpu_time.sh) and the
# ratios to the floor, each round and their medians. The floor's commands run one after another, so its wall
# time is its CPU time; compare the CPU figures.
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

# The capture: a shim for every compiler name on the PATH logs its directory and arguments, one command a
# line, and keeps a copy of the sources in the run's TMPDIR that it reads (each named source's folder), so
# that the floor can restore them after the run removed its folders.
mkdir -p "$work/shim" "$work/cap" "$work/keep" "$work/floor"
compilers=()
IFS=: read -ra path_dirs <<<"$PATH"
for d in "${path_dirs[@]}"; do
  for exe in "$d"/clang++ "$d"/clang++-[0-9]* "$d"/g++ "$d"/g++-[0-9]* "$d"/c++ "$d"/clang "$d"/clang-[0-9]* "$d"/gcc "$d"/gcc-[0-9]* "$d"/cc; do
    [[ -x $exe && ! -d $exe ]] || continue
    name=$(basename "$exe")
    [[ -e $work/shim/$name ]] && continue
    compilers+=("$name")
    cat >"$work/shim/$name" <<SHIM
#!/usr/bin/env bash
{ printf '%q %q' "\$PWD" "$name"; printf ' %q' "\$@"; printf '\n'; } >>"$work/log"
for a in "\$@"; do
  case "\$a" in
    "$work/cap/"*) [[ -f \$a ]] || continue
      dir=\$(dirname "\$a"); mkdir -p "$work/keep\$dir"
      find "\$dir" -maxdepth 1 -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.c' -o -name '*.h' -o -name '*.hpp' \
        -o -name '*.hh' -o -name '*.inc' -o -name '*.txt' \) -exec cp -n {} "$work/keep\$dir/" \; ;;
  esac
done
exec "$exe" "\$@"
SHIM
    chmod +x "$work/shim/$name"
  done
done
mkdir -p "$work/run0"
cp "$sample" "$work/run0/"
status=0
(cd "$work/run0" && PATH="$work/shim:$PATH" TMPDIR="$work/cap" "$program" optimize packet_stats.cpp --offline \
  --no-daemon >"$work/capture.log" 2>&1) || status=$?
echo "capture run: exit $status, $([ -f "$work/log" ] && wc -l <"$work/log" || echo 0) compiler commands logged" \
  "(shims: ${compilers[*]})"

# The floor: every logged command that writes a file (-o other than /dev/null) and does not only
# preprocess, in the captured order and directory, by the real compiler.
: >"$work/floor.sh"
declare -A per_compiler=()
builds=0 pchs=0
while IFS= read -r line; do
  eval "cmd=($line)"
  dir=${cmd[0]} name=${cmd[1]}
  args=("${cmd[@]:2}")
  out=""
  pch=0
  for ((k = 0; k < ${#args[@]}; ++k)); do
    a=${args[k]}
    case "$a" in
      -o) out=${args[k + 1]:-} ;;
      -E | -M | -MM | --version | -dumpversion | -dumpmachine | -print-*) out="" && break ;;
      c++-header | *.pch | *.gch) pch=1 ;;
    esac
  done
  [[ -n $out && $out != /dev/null ]] || continue
  ((++builds))
  ((pchs += pch)) || true
  per_compiler[$name]=$((${per_compiler[$name]:-0} + 1))
  [[ $out == /* ]] || out="$dir/$out"
  printf '(mkdir -p %q %q && cd %q && %q' "$dir" "$(dirname "$out")" "$dir" "$(command -v "$name")" >>"$work/floor.sh"
  printf ' %q' "${args[@]}" >>"$work/floor.sh"
  printf ') || exit 1\n' >>"$work/floor.sh"
done <"$work/log"
if ((builds == 0)); then
  echo "stopped: no build captured; the capture run's last lines:" >&2
  tail -5 "$work/capture.log" >&2 || true
  exit 1
fi
counts=""
for name in "${!per_compiler[@]}"; do counts+="$name ${per_compiler[$name]}, "; done
echo "floor: $builds compile and link commands the decision ran (${counts%, }), PCHs included: $pchs commands"
floor_step() {
  rm -rf "$work/cap"
  mkdir -p "$work/cap"
  [[ -d $work/keep$work/cap ]] && cp -a "$work/keep$work/cap/." "$work/cap/"
  step fa fb timed bash "$work/floor.sh"
}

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
