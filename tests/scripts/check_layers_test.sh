#!/usr/bin/env bash
# scripts/check-layers over small trees: which includes each layer may name, the exact report of a violation,
# and the repository's own tree (clean as it is, caught once an upward include is planted in a copy).
# Usage: check_layers_test.sh CHECK_LAYERS SOURCE_ROOT
set -uo pipefail

check=$1
real_src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-check-layers-test-XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A tree with one file per layer, each naming only what it may.
small_tree() {
  local t=$1
  rm -rf -- "$t"
  mkdir -p "$t"/{util,engine,api,runtime,adapters/language/cpp,surfaces/cli}
  printf '#include <string>\n#include "util/text.hpp"\n' >"$t/util/text.cpp"
  printf '#include "engine/records.hpp"\n#include "util/text.hpp"\n' >"$t/engine/gate.cpp"
  printf '#include "runtime/sandbox.hpp"\n#include "engine/ports.hpp"\n' >"$t/runtime/sandbox.cpp"
  printf '#include "adapters/language/cpp/parser.hpp"\n#include "runtime/sandbox.hpp"\n#include <clang-c/Index.h>\n' \
    >"$t/adapters/language/cpp/parser.cpp"
  printf '#include "%s"\n' api/registry.hpp adapters/language/cpp/parser.hpp engine/orchestrator.hpp \
    >"$t/api/registry.cpp"
  printf '#include "%s"\n' surfaces/cli/table.hpp api/engine.hpp runtime/client.hpp fakes.hpp \
    >"$t/surfaces/cli/table.cpp"
  printf 'add_library(x)\n#include "surfaces/not_a_source.hpp"\n' >"$t/CMakeLists.txt"
}

# Runs the check on `root`; sets out and rc.
run_check() {
  out=$("$check" "$1" 2>&1)
  rc=$?
}

tree="$work/src"
small_tree "$tree"
run_check "$tree"
[[ $rc -eq 0 && -z $out ]] || fail "clean small tree: rc=$rc output: $out"

# file under the root | line planted at its end | expected: ok, or the include echoed in the report
cases=(
  'engine/gate.cpp|#include "adapters/language/cpp/parser.hpp"|bad'
  'engine/gate.cpp|#include "runtime/sandbox.hpp"|bad'
  'engine/gate.cpp|#include "api/registry.hpp"|bad'
  'engine/gate.cpp|#include <adapters/x.hpp>|bad'
  'engine/gate.cpp|  #  include "surfaces/cli/table.hpp"|bad'
  'engine/gate.cpp|// #include "adapters/x.hpp"|ok'
  'engine/gate.cpp|#include "engine/ports.hpp"|ok'
  'util/text.cpp|#include "engine/records.hpp"|bad'
  'util/text.cpp|#include "quorvane/anything.hpp"|ok'
  'runtime/sandbox.cpp|#include "adapters/x.hpp"|bad'
  'runtime/sandbox.cpp|#include "util/proc.hpp"|ok'
  'adapters/language/cpp/parser.cpp|#include "api/registry.hpp"|bad'
  'adapters/language/cpp/parser.cpp|#include "engine/ports.hpp"|ok'
  'api/registry.cpp|#include "surfaces/cli/table.hpp"|bad'
  'api/registry.cpp|#include "adapters/domain/performance/compare.hpp"|ok'
  'surfaces/cli/table.cpp|#include "adapters/language/cpp/parser.hpp"|bad'
  'surfaces/cli/table.cpp|#include "util/text.hpp"|ok'
  'engine/new_module.hpp|#include "runtime/client.hpp"|bad'
)
for c in "${cases[@]}"; do
  IFS='|' read -r file planted expect <<<"$c"
  small_tree "$tree"
  printf '%s\n' "$planted" >>"$tree/$file"
  line=$(wc -l <"$tree/$file")
  run_check "$tree"
  if [[ $expect == ok ]]; then
    [[ $rc -eq 0 && -z $out ]] || fail "$file + '$planted': expected clean, rc=$rc output: $out"
  else
    trimmed=${planted#"${planted%%[![:space:]]*}"}
    want="$tree/$file:$line: $trimmed"
    [[ $rc -eq 1 && $out == "$want" ]] || fail "$file + '$planted': rc=$rc output: '$out', expected '$want'"
  fi
done

# Every violation is reported, ordered by file and line.
small_tree "$tree"
printf '#include "runtime/a.hpp"\n#include "util/b.hpp"\n#include "adapters/c.hpp"\n' >"$tree/engine/gate.cpp"
printf '#include "engine/d.hpp"\n' >>"$tree/util/text.cpp"
run_check "$tree"
want="$tree/engine/gate.cpp:1: #include \"runtime/a.hpp\"
$tree/engine/gate.cpp:3: #include \"adapters/c.hpp\"
$tree/util/text.cpp:3: #include \"engine/d.hpp\""
[[ $rc -eq 1 && $out == "$want" ]] || fail "several violations: rc=$rc output: $out"

# A missing root is an error of its own, not a clean tree.
run_check "$work/missing"
[[ $rc -eq 2 ]] || fail "missing root: rc=$rc output: $out"

# The repository's tree passes, with and without the root named; a copy with an upward include planted in the
# engine core does not.
run_check "$real_src"
[[ $rc -eq 0 && -z $out ]] || fail "repository tree: rc=$rc output: $out"
out=$("$check" 2>&1)
rc=$?
[[ $rc -eq 0 && -z $out ]] || fail "default root: rc=$rc output: $out"
copy="$work/copy"
cp -R -- "$real_src" "$copy"
printf '#include "adapters/language/cpp/parser.hpp"\n' >>"$copy/engine/gate.cpp"
line=$(wc -l <"$copy/engine/gate.cpp")
run_check "$copy"
want="$copy/engine/gate.cpp:$line: #include \"adapters/language/cpp/parser.hpp\""
[[ $rc -eq 1 && $out == "$want" ]] || fail "planted copy: rc=$rc output: $out"

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "check-layers: all cases passed"
