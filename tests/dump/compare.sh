#!/usr/bin/env bash
# Builds small fixtures (x86-64, i386 and x32 objects, shared objects linked
# from them, GNU, BSD and thin archives) and compares kel-dump's listings
# with the llvm tools':
#   symbols   -t            against llvm-objdump -t (objects, shared objects,
#                           archives)
#   dynamic   -T            against llvm-objdump -T
#   relocs    -r and -R     against llvm-objdump -r and -R
#   demangle  -C -t/-T/-r   against llvm-objdump -C
#   private   -p            against llvm-objdump -p (shared objects: program
#                           headers, dynamic section, version tables)
#   armap     --armap       against the "Archive map" of llvm-nm --print-armap
# Both sides go through normalise.pl, which states where the layouts differ.
#   compare.sh KEL_DUMP WORK_DIR MODE
set -euo pipefail
dump=$1 work=$2 mode=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in clang clang++ ld.lld llvm-ar llvm-objdump llvm-nm; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool not found" >&2; exit 1; }
done

rm -rf "$work" && mkdir -p "$work" && cd "$work"

# ---- Fixtures ----
cat > cxx.cc <<'SRC'
namespace ns {
struct S { int f(int, long); static int g; ~S(); };
int S::f(int x, long y) { return x + (int)y + g; }
S::~S() {}
int S::g = 3;
template <class T> T twice(T x) { return x + x; }
}
extern int ext_var;
extern "C" int c_func(void);
static int local_fn(int a) { return a * 2; }
__attribute__((weak)) int weak_fn(void) { return 1; }
__attribute__((visibility("hidden"))) int hidden_var = 4;
__attribute__((visibility("protected"))) int protected_var = 5;
__thread int tls_var;
int use() {
  ns::S s;
  return s.f(ext_var, 2) + c_func() + local_fn(3) + weak_fn() + hidden_var +
         tls_var + ns::twice(2) + (int)ns::twice(1.5);
}
SRC
cat > c.c <<'SRC'
int common_var;
extern int undef_weak __attribute__((weak));
const char message[] = "text";
int versioned_old(void) { return 1; }
int versioned_new(void) { return 2; }
__asm__(".symver versioned_old,versioned@VER_1");
__asm__(".symver versioned_new,versioned@@VER_2");
int c_func(void) { return common_var + message[0] + (&undef_weak != 0); }
SRC
cat > ver.map <<'SRC'
VER_1 { global: versioned; c_func; common_var; message; local: *; };
VER_2 { global: versioned; } VER_1;
SRC

objects=() shared=() archives=()
for m in m64 m32 mx32; do
  case $m in
    m64) emu=elf_x86_64 ;;
    m32) emu=elf_i386 ;;
    mx32) emu=elf32_x86_64 ;;
  esac
  clang++ -"$m" -c -O1 -fPIC -fno-exceptions cxx.cc -o "cxx-$m.o"
  clang -"$m" -c -O1 -fPIC -fcommon c.c -o "c-$m.o"
  ld.lld -m "$emu" -shared --version-script ver.map "c-$m.o" -o "libc-$m.so"
  ld.lld -m "$emu" -shared "cxx-$m.o" "libc-$m.so" -o "libcxx-$m.so"
  objects+=("cxx-$m.o" "c-$m.o")
  shared+=("libc-$m.so" "libcxx-$m.so")
done
llvm-ar rc gnu.a cxx-m64.o c-m64.o
llvm-ar rc --format=bsd bsd.a cxx-m64.o c-m64.o
llvm-ar rc --thin thin.a cxx-m32.o c-m32.o
archives=(gnu.a bsd.a thin.a)

failed=0
# check TITLE FILE KEL_OPTIONS -- REFERENCE_COMMAND...
check() {
  local title=$1 file=$2 kel_opts=() ref
  shift 2
  while [[ $1 != -- ]]; do kel_opts+=("$1"); shift; done
  shift
  if ! "$dump" "${kel_opts[@]}" "$file" >kel.raw 2>kel.err; then
    echo "FAIL $title $file: kel-dump failed: $(tail -1 kel.err)"
    failed=1
    return
  fi
  "$@" "$file" 2>/dev/null | ref_fixup >ref.raw || { echo "SKIP $title $file: reference failed"; return; }
  perl "$here/normalise.pl" <kel.raw >kel.txt
  perl "$here/normalise.pl" <ref.raw >ref.txt
  if ! diff -u ref.txt kel.txt >diff.txt; then
    echo "FAIL $title $file:"
    head -40 diff.txt
    failed=1
  fi
}

# The library prints the alignment of a segment whose p_align is 0 as
# 2**0; the reference prints the logarithm of 0 as 64.
ref_fixup() { sed 's/ align 2\*\*64$/ align 2**0/'; }

# The "Archive map" block of a listing (through the first blank line).
armap_block() { sed -n '/^Archive map$/,/^$/p'; }

case $mode in
  symbols)
    for f in "${objects[@]}" "${shared[@]}" "${archives[@]}"; do
      check "-t" "$f" -t -- llvm-objdump -t
    done ;;
  dynamic)
    for f in "${shared[@]}"; do check "-T" "$f" -T -- llvm-objdump -T; done ;;
  relocs)
    for f in "${objects[@]}" gnu.a; do check "-r" "$f" -r -- llvm-objdump -r; done
    for f in "${shared[@]}"; do check "-R" "$f" -R -- llvm-objdump -R; done ;;
  demangle)
    for f in cxx-m64.o cxx-m32.o cxx-mx32.o; do
      check "-t -C" "$f" -t -C -- llvm-objdump -t -C
      check "-r -C" "$f" -r -C -- llvm-objdump -r -C
    done
    check "-T -C" libcxx-m64.so -T -C -- llvm-objdump -T -C
    # The demangled listing really differs from the plain one.
    "$dump" -t -C cxx-m64.o | grep -q 'ns::S::f(int, long)' ||
      { echo "FAIL -t -C: no demangled name"; failed=1; } ;;
  private)
    for f in "${shared[@]}"; do check "-p" "$f" -p -- llvm-objdump -p; done ;;
  armap)
    for f in "${archives[@]}"; do
      "$dump" --armap "$f" | armap_block >kel.txt
      llvm-nm --print-armap "$f" | armap_block >ref.txt
      [[ -s ref.txt ]] || { echo "FAIL --armap $f: no reference map"; failed=1; continue; }
      if ! diff -u ref.txt kel.txt >diff.txt; then
        echo "FAIL --armap $f:"; head -40 diff.txt; failed=1
      fi
    done ;;
  *) echo "compare.sh: unknown mode $mode" >&2; exit 2 ;;
esac

[[ $failed == 0 ]] && echo "dump $mode: all listings match"
exit $failed
