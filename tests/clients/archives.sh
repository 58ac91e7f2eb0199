#!/usr/bin/env bash
# The clients on archives beyond the listings nm-compare.sh checks:
# - kel-dump's plain mode (no display option) prints each member's size,
#   id, target and format under "ARCHIVE(MEMBER)", in archive order, with
#   the sizes llvm-ar gives, for a GNU, a BSD and a thin archive;
# - an archive cut short inside a member, or whose member header is cut,
#   is reported by kel-nm and kel-dump (plain and -t) with the archive's
#   name, and they exit 1.
#   archives.sh KEL_NM KEL_DUMP WORK_DIR
set -euo pipefail
nm=$1 dump=$2 work=$3
for tool in clang llvm-ar; do
  command -v "$tool" >/dev/null || { echo "archives.sh: $tool not found" >&2; exit 1; }
done
rm -rf "$work" && mkdir -p "$work" && cd "$work"
failed=0

echo 'int one = 1; int f(void) { return one; }' >one.c
echo 'extern int one; int g(void) { return one + 1; }' >two.c
clang -c -O1 one.c -o one.o
clang -c -O1 two.c -o two.o
mkdir -p sub && cp two.o sub/three.o
llvm-ar rc gnu.a one.o two.o sub/three.o
llvm-ar rc --format=bsd bsd.a one.o two.o
llvm-ar rcT thin.a one.o sub/three.o

# ---- Plain mode ----
for a in gnu.a bsd.a thin.a; do
  if ! "$dump" "$a" >out.txt 2>err.txt; then
    echo "FAIL kel-dump $a: exit status $?: $(head -3 err.txt)"; failed=1; continue
  fi
  # The archive's own two lines, then two per member.
  {
    echo "$a: size $(stat -c %s "$a"),"
    echo "$a: archive, file format elf64-x86-64"
    llvm-ar tv "$a" | awk '{ print $3, $NF }' | while read -r size member; do
      echo "$a($member): size $size,"
      echo "$a($member): object, file format elf64-x86-64"
    done
  } >want.txt
  sed -E 's/^(.*: size [0-9]+,).*/\1/' out.txt >got.txt
  if ! diff -u want.txt got.txt; then echo "FAIL kel-dump $a: plain listing"; failed=1; fi
done

# ---- Archives cut short ----
size=$(stat -c %s gnu.a)
first_member=$(grep -abo 'one.o/' gnu.a | head -1 | cut -d: -f1)
# Inside the first member's header (after the whole map), inside its data,
# inside the second member's header, and one byte short of the end.
for cut in $((first_member + 30)) $((first_member + 60 + 100)) \
           $((first_member + 60 + $(stat -c %s one.o) + 30)) $((size - 1)); do
  head -c "$cut" gnu.a >cut.a
  for run in "$nm cut.a" "$dump cut.a" "$dump -t cut.a"; do
    status=0
    $run >out.txt 2>err.txt || status=$?
    if [[ $status != 1 ]] || ! grep -q '^kel-[a-z]*: cut\.a' err.txt; then
      echo "FAIL $(basename "${run%% *}") ${run#* } cut at $cut of $size: status $status, errors:"
      cat err.txt; failed=1
    fi
  done
done

[[ $failed == 0 ]] && echo "archives: plain listings and cut archives as expected"
exit $failed
