#!/usr/bin/env bash
# Every test of the build tree has a stable, readable name: no name carries
# a printed parameter ("# GetParam() = ..." with its bytes, pointers
# included, which change from build to build), and every parameterised
# test is named by its generator rather than by its index ("/3").
#
#   check-test-names.sh CTEST BUILD_DIR
set -euo pipefail
ctest=$1 build=$2
names=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(grep -c . <<<"$names")
[[ $count -gt 100 ]] || { echo "FAIL: only $count tests listed" >&2; exit 1; }
bad=$(grep -E 'GetParam|TypeParam|^[A-Za-z0-9_]+/[A-Za-z0-9_]+\.[A-Za-z0-9_]+/[0-9]+$' <<<"$names" || true)
if [[ -n $bad ]]; then
  echo "FAIL: $(grep -c . <<<"$bad") test names print their parameter or only its index:" >&2
  head -20 <<<"$bad" >&2
  exit 1
fi
echo "test names: all $count stable"
