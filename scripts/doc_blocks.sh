#!/usr/bin/env bash
# The documentation stage of scripts/test.sh, which runs it after pytest; runs alone too
# (BUILD_DIR=build by default), after scripts/setup.sh has made the venv.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source "$ROOT/scripts/setup.sh"
use_test_vulkan_driver
BUILD="${BUILD_DIR:-$ROOT/build}"
status=0
# Every fenced block after a line "<!-- ci: run -->" in README.md and docs/*.md, as written, so
# that the documented commands cannot drift: run from the root as a fresh shell would run them,
# the venv off PATH (a block must name its interpreter itself; a python block runs under the
# venv's) and this build's module standing in for the installed one. A marker may say what the
# block prints: "<!-- ci: run, last line: TEXT -->" (TEXT must be its last line of output), or
# "<!-- ci: run, output below -->" (the next fenced block of the page is the whole of what it
# prints to standard output, compared line by line).
BARE_PATH="$(printf '%s' "$PATH" | tr ':' '\n' | { grep -vxF "$VENV/bin" || true; } | paste -sd: -)"
blocks="$(mktemp -d)"
awk -v dir="$blocks" '
  FNR == 1 {pending = 0; output = 0}
  /^<!-- ci: run(, last line: .*|, output below)? -->$/ {
    pending = 1; expect = $0; shown = (expect ~ /, output below -->$/)
    if (shown) expect = ""
    sub(/^<!-- ci: run(, last line: )?/, "", expect); sub(/ ?-->$/, "", expect); next }
  pending && /^```/ {
    n++; lang = substr($0, 4); base = dir "/" sprintf("%03d", n)
    printf "%s\n", FILENAME > (base ".where"); printf "%s", expect > (base ".expect")
    printf "%s\n", (lang == "python" ? "python" : "bash") > (base ".lang")
    body = base ".block"; printf "" > body; pending = 0; inside = 1; next }
  inside && /^```/ {inside = 0; output = shown; shown = 0; next}
  inside {print > body}
  output && /^```/ {
    if (copying) {copying = 0; output = 0; next}
    copying = 1; printf "" > (base ".output"); next }
  copying {print > (base ".output"); next}
  pending && NF {pending = 0}' "$ROOT/README.md" "$ROOT"/docs/*.md
if ! compgen -G "$blocks/*.block" >/dev/null; then
  echo "documentation: no block marked to run (the CUDA stand-in recipe of docs/development.md is one)"
  status=1
fi
for body in "$blocks"/*.block; do
  [ -e "$body" ] || continue
  base="${body%.block}"
  if [ "$(cat "$base.lang")" = python ]; then
    run=("$VENV/bin/python" "$body")
  else
    run=(bash -euo pipefail "$body")
  fi
  expect="$(cat "$base.expect")"
  where="$(sed "s|^$ROOT/||" "$base.where")"
  if ! out="$(PATH="$BARE_PATH" PYTHONPATH="$BUILD/python" "${run[@]}")" ||
     { [ -n "$expect" ] && [ "$(printf '%s\n' "$out" | tail -n 1)" != "$expect" ]; }; then
    printf '%s\n' "$out"
    echo "documentation: a block of $where failed${expect:+ or did not end with $expect}"
    status=1
  elif [ -e "$base.output" ] && ! diff <(printf '%s\n' "$out") "$base.output"; then
    echo "documentation: a block of $where printed other than the output the page shows (diff above: <, printed; >, shown)"
    status=1
  fi
done
rm -rf "$blocks"
exit $status
