# Sourced by the shell benchmarks.
#
# cpu_timed OUT CMD [ARG ...]: runs CMD with the caller's standard streams and writes "WALL CPU" (seconds) to
# OUT; returns CMD's exit status. The CPU covers every process CMD starts. A sandboxed run's processes live
# in bubblewrap's PID namespace, and their time never reaches their parent's resource usage, so the user +
# system time that time(1) prints leaves out every run of a harness. A cgroup of CMD's own counts them: the
# cpuacct hierarchy where there is one, else a child of this process's cgroup in the unified hierarchy
# (there the runs of CMD find no delegated pids controller, and are bounded as on a machine without one).
# Where no cgroup can be made (not root, none mounted) it falls back to time(1)'s figure, and says so once.

cpu_cgroup_parent() {
  local v1 v2
  v1=$(awk -F: '$2 ~ /(^|,)cpuacct(,|$)/ {print $3; exit}' /proc/self/cgroup)
  if [[ -n $v1 && -f /sys/fs/cgroup/cpuacct${v1%/}/cpuacct.usage ]]; then
    echo "v1 /sys/fs/cgroup/cpuacct${v1%/}"
    return
  fi
  v2=$(awk -F: '$1 == "0" {print $3; exit}' /proc/self/cgroup)
  for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [[ -n $v2 && -f $root/cgroup.controllers && -f $root${v2%/}/cpu.stat ]]; then
      echo "v2 $root${v2%/}"
      return
    fi
  done
}

cpu_timed() {
  local out=$1 kind parent cg status=0 t0 t1 used
  shift
  read -r kind parent < <(cpu_cgroup_parent)
  cg=$parent/quorvane-bench-$$-$RANDOM
  if [[ -z $parent ]] || ! mkdir "$cg" 2>/dev/null; then
    if [[ -z ${CPU_TIMED_WARNED:-} ]]; then
      echo "note: no cgroup of its own: CPU figures leave out the sandboxed runs" >&2
      CPU_TIMED_WARNED=1
    fi
    /usr/bin/time -f '%e %U %S' -o "$out.t" "$@" || status=$?
    awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$out.t" >"$out"
    rm -f "$out.t"
    return $status
  fi
  t0=$(date +%s.%N)
  sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cg" "$@" || status=$?
  t1=$(date +%s.%N)
  if [[ $kind == v1 ]]; then
    used=$(awk '{print $1 / 1e9}' "$cg/cpuacct.usage")
  else
    used=$(awk '$1 == "usage_usec" {print $2 / 1e6}' "$cg/cpu.stat")
  fi
  # A process CMD left running keeps the cgroup; it is only a name, so it is left behind rather than killed.
  rmdir "$cg" 2>/dev/null || true
  awk -v a="$t0" -v b="$t1" -v u="$used" 'BEGIN {printf "%.2f %.2f\n", b - a, u}' >"$out"
  return $status
}
