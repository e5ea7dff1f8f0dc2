#!/usr/bin/env bash
# scripts/check-flag-reference against a copy of the committed reference: clean as committed, failing once the
# copy drifts from the option table (as after a changed help text), clean again after --fix.
# Usage: check_flag_reference_test.sh CHECK GENERATOR REFERENCE
set -uo pipefail

check=$1
generator=$2
reference=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-flag-reference-test-XXXXXX") || exit 1
trap 'rm -rf -- "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

copy="$work/QUORVANE_Flags.md"
cp -- "$reference" "$copy"
out=$("$check" "$generator" "$copy" 2>&1)
[[ $? -eq 0 && -z $out ]] || fail "committed reference: $out"

sed -i 's/show this help message and exit/show this help and exit/' "$copy"
out=$("$check" "$generator" "$copy" 2>&1)
rc=$?
[[ $rc -eq 1 ]] || fail "drifted copy: rc=$rc"
[[ $out == *"-| \`-h, --help\` |  |  | show this help and exit |"* ]] || fail "drifted copy: no diff line in: $out"
[[ $out == *"run scripts/check-flag-reference --fix"* ]] || fail "drifted copy: no hint in: $out"

"$check" --fix "$generator" "$copy" || fail "--fix failed"
out=$("$check" "$generator" "$copy" 2>&1)
[[ $? -eq 0 && -z $out ]] || fail "after --fix: $out"
cmp -s -- "$copy" "$reference" || fail "--fix did not restore the committed text"

if [[ $failures -gt 0 ]]; then
  echo "check-flag-reference: $failures case(s) failed" >&2
  exit 1
fi
echo "check-flag-reference: all cases passed"
