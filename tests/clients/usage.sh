#!/usr/bin/env bash
# The command-line conventions every client follows: "--help" prints a
# usage text that starts "Usage: NAME" and lists the options, on the
# standard output, and exits 0; an unknown option exits 2 with the usage on
# the standard error and nothing on the standard output.
#   usage.sh PROGRAM...
set -uo pipefail
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in "$@"; do
  name=$(basename "$program")
  status=0
  "$program" --help >"$work/out" 2>"$work/err" </dev/null || status=$?
  if [[ $status != 0 ]] || ! head -1 "$work/out" | grep -q "^Usage: $name " ||
     [[ -s $work/err ]] || ! grep -q -- '--help' "$work/out"; then
    echo "FAIL $name --help: status $status, output:"; head -5 "$work/out" "$work/err"
    failed=1
  fi
  for bad in --no-such-option -Q; do
    status=0
    "$program" "$bad" >"$work/out" 2>"$work/err" </dev/null || status=$?
    if [[ $status != 2 ]] || [[ -s $work/out ]] ||
       ! grep -q "^Usage: $name " "$work/err" || ! grep -q -- "$bad" "$work/err"; then
      echo "FAIL $name $bad: status $status, output:"; head -5 "$work/out" "$work/err"
      failed=1
    fi
  done
done
[[ $failed == 0 ]] && echo "usage: every client follows the conventions"
exit $failed
