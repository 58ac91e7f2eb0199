#!/usr/bin/env bash
# Copies one ELF file with kel-copy and compares the copy with its input
# under llvm-readelf (see normalise.py); then copies the copy and checks
# that the second copy is byte-identical to the first.  Files that are not
# ELF are skipped; archives must be refused.  Prints what differs and exits
# non-zero on any difference.
#   copy-one.sh KEL_COPY WORK_DIR FILE
set -u
copy=$1 work=$2 file=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
magic=$(head -c 4 "$file" 2>/dev/null | od -An -c | tr -d ' \n')
[[ $magic == '177ELF' ]] || exit 0

base=$work/$(echo "$file" | tr '/' '_')
out=$base.copy
if ! "$copy" "$file" "$out" 2> "$base.err"; then
  # Foreign relocatable objects are refused: their relocation types are
  # not known to the generic targets.
  if grep -q "Bad value" "$base.err" &&
     llvm-readelf -h "$file" 2>/dev/null | grep -q "REL (Relocatable" &&
     ! llvm-readelf -h "$file" | grep -qE "X86-64|Intel 80386"; then
    [[ ! -e $out ]] || { echo "$file: failed copy left $out"; exit 1; }
    exit 0
  fi
  echo "$file: kel-copy failed: $(tail -1 "$base.err")"
  exit 1
fi
# Sections whose links the copier reported it could not find.
unlinked=$(sed -n 's/.*Failed to find link section for section \([0-9]*\).*/\1/p' "$base.err" |
  while read -r n; do
    llvm-readelf -SW "$out" | sed -n "s/^ *\[ *$n\] \([^ ]*\) .*/\1/p"
  done)
# shellcheck disable=SC2086
if ! diff <(python3 "$here/normalise.py" llvm-readelf "$file" $unlinked) \
          <(python3 "$here/normalise.py" llvm-readelf "$out" $unlinked) > "$base.diff"; then
  echo "$file: the copy differs:"
  head -20 "$base.diff"
  exit 1
fi
if ! "$copy" "$out" "$out.2" 2>/dev/null || ! cmp -s "$out" "$out.2"; then
  echo "$file: copying the copy does not give the same bytes"
  exit 1
fi
rm -f "$out.2" "$base.diff" "$base.err"
