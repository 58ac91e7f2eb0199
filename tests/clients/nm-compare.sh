#!/usr/bin/env bash
# Compares kel-nm's listings with llvm-nm's, standard output and standard
# error each, for every option the lister takes:
#   fixtures  objects (64- and 32-bit, one without symbols), a GNU, a BSD and
#             a thin archive, an archive holding a file that is no object,
#             several files at once
#   system    a system archive (libc.a, libLLVMCodeGen.a): exits 77 (skip)
#             when it is not installed
# llvm-nm spells the archive map option "--print-armap" only; kel-nm also
# takes "-s", checked against the same listing.
#   nm-compare.sh KEL_NM WORK_DIR fixtures
#   nm-compare.sh KEL_NM WORK_DIR system ARCHIVE
set -euo pipefail
nm=$1 work=$2 mode=$3
for tool in clang llvm-mc llvm-ar llvm-nm; do
  command -v "$tool" >/dev/null || { echo "nm-compare.sh: $tool not found" >&2; exit 1; }
done
rm -rf "$work" && mkdir -p "$work" && cd "$work"

option_sets=("" "-a" "-u" "--defined-only" "-g" "-n" "-p" "--print-armap"
             "-C" "-g -C" "-D" "-n -u")
failed=0
# compare OPTIONS FILE...: both listers, standard output and error apart.
compare() {
  local opts=$1
  shift
  local kel_status=0 ref_status=0
  # shellcheck disable=SC2086
  "$nm" $opts "$@" >kel.out 2>kel.err || kel_status=$?
  # shellcheck disable=SC2086
  llvm-nm $opts "$@" >ref.out 2>ref.err || ref_status=$?
  local what="kel-nm $opts $*"
  if [[ $kel_status != "$ref_status" ]]; then
    echo "FAIL $what: exit status $kel_status, llvm-nm $ref_status"; failed=1
  fi
  if ! diff -u ref.out kel.out >diff.txt; then
    echo "FAIL $what: standard output differs:"; head -30 diff.txt; failed=1
  fi
  if ! diff -u ref.err kel.err >diff.txt; then
    echo "FAIL $what: standard error differs:"; head -30 diff.txt; failed=1
  fi
}

case $mode in
  fixtures)
    cat > defs.c <<'SRC'
int data_var = 1;
int common_var;
static int local_var;
const char text[] = "text";
__attribute__((weak)) int weak_fn(void) { return local_var; }
extern int weak_ref __attribute__((weak));
extern int undefined_var;
int use(void) { return data_var + undefined_var + (&weak_ref != 0); }
SRC
    cat > cxx.cc <<'SRC'
namespace ns { struct S { int f(int, long); static int g; }; }
int ns::S::f(int x, long y) { return x + (int)y + g; }
int ns::S::g = 3;
extern int outside(double);
int call() { return outside(1.5); }
SRC
    clang -c -O1 -fcommon defs.c -o defs.o
    clang -m32 -c -O1 -fcommon defs.c -o defs32.o
    clang++ -c -O1 cxx.cc -o cxx.o
    llvm-mc -filetype=obj -triple=x86_64 /dev/null -o empty.o
    echo "not an object" > notes.txt
    mkdir -p sub && cp cxx.o sub/inner.o
    llvm-ar rc gnu.a defs.o cxx.o empty.o
    llvm-ar rc --format=bsd bsd.a defs.o cxx.o
    llvm-ar rcT thin.a defs.o sub/inner.o empty.o
    llvm-ar rc mixed.a defs.o notes.txt cxx.o
    llvm-ar rcS nomap.a defs.o
    for opts in "${option_sets[@]}"; do
      for f in defs.o defs32.o cxx.o empty.o gnu.a bsd.a thin.a mixed.a nomap.a; do
        compare "$opts" "$f"
      done
      compare "$opts" defs.o gnu.a empty.o
    done
    # -s is the archive map, and short options group.
    "$nm" -s gnu.a >kel.out && llvm-nm --print-armap gnu.a >ref.out &&
      diff -u ref.out kel.out >/dev/null || { echo "FAIL kel-nm -s gnu.a"; failed=1; }
    "$nm" -gCn gnu.a >kel.out && llvm-nm -g -C -n gnu.a >ref.out &&
      diff -u ref.out kel.out >/dev/null || { echo "FAIL kel-nm -gCn gnu.a"; failed=1; }
    ;;
  system)
    archive=$4
    [[ -f $archive ]] || { echo "nm-compare.sh: $archive is not installed"; exit 77; }
    for opts in "${option_sets[@]}"; do
      # The demanglers print some names differently (lambdas, for one), so
      # demangled listings are compared on the fixtures only.
      [[ $opts == *-C* ]] && continue
      compare "$opts" "$archive"
    done ;;
  *) echo "nm-compare.sh: unknown mode $mode" >&2; exit 2 ;;
esac

[[ $failed == 0 ]] && echo "nm $mode: every listing matches llvm-nm"
exit $failed
