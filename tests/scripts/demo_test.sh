#!/usr/bin/env bash
# The README's first command as a new user meets it: `quorvane demo` shows an accepted, verified speed-up and
# exits 0, records its decisions in the current directory and leaves no copy of the sample behind.
# Run in a git checkout that carries the repository's .gitignore, it leaves `git status` clean.
# Usage: demo_test.sh PROGRAM GITIGNORE
set -euo pipefail
program=$1
gitignore=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp" "$work/cwd"
cd "$work/cwd"
cp "$gitignore" .gitignore
git init -q . && git add .gitignore && git -c user.name=t -c user.email=t@t commit -qm init
status=0
TMPDIR="$work/tmp" "$program" demo >"$work/out" 2>"$work/err" </dev/null || status=$?
fail() {
  echo "demo_test: $1" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
}
[[ $status -eq 0 ]] || fail "exit status $status"
grep -q "ACCEPT" "$work/out" || fail "no ACCEPT line"
grep -q "less time" "$work/out" || fail "no speed-up shown"
if grep -q $'\x1b' "$work/out"; then fail "colour codes into a pipe"; fi
[[ -s ledger.jsonl ]] || fail "no ledger.jsonl in the current directory"
if compgen -G "$work/tmp/quorvane-demo-*" >/dev/null; then fail "the sample's copy was left behind"; fi
[[ -z $(git status --porcelain) ]] || fail "git status not clean: $(git status --porcelain)"
echo "demo_test: ok"
