#!/usr/bin/env bash
# cmake --install into a temporary prefix puts both programs, the flag reference and the notice in place, and the
# installed program runs.
# Usage: install_test.sh CMAKE BUILD_DIR
set -uo pipefail

cmake=$1
build=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-install-test-XXXXXX") || exit 1
trap 'rm -rf -- "$prefix"' EXIT

if ! "$cmake" --install "$build" --prefix "$prefix" >/dev/null; then
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi
status=0
for f in bin/quorvane bin/quorvane-uninstall; do
  [[ -x $prefix/$f ]] || { echo "FAIL: $f not installed as an executable" >&2; status=1; }
done
for f in share/doc/quorvane/QUORVANE_Flags.md share/doc/quorvane/NOTICE; do
  [[ -f $prefix/$f ]] || { echo "FAIL: $f not installed" >&2; status=1; }
done
version=$("$prefix/bin/quorvane" --version 2>&1) || { echo "FAIL: installed quorvane --version: $version" >&2; status=1; }
[[ $status -eq 0 ]] && echo "install: both programs installed under the prefix"
exit $status
