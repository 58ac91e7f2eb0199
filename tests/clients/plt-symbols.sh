#!/usr/bin/env bash
# kel-nm --plt-symbols against llvm-objdump -d: the "name@plt" symbols it
# lists, with their addresses, are the "<name@plt>" labels of the
# disassembly, for ld.lld outputs (shared objects lazy and bound now,
# position-dependent and position-independent executables) of each class.
#   plt-symbols.sh KEL-NM WORKDIR
set -uo pipefail
nm=$1
work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failed=0

cat >calls.c <<'C'
extern int f1(int), f2(int), f3(int);
int g(void) { return f1(1) + f2(2) + f3(3); }
C
cat >main.c <<'C'
int g(void);
int main(void) { return g(); }
C
cat >lib.c <<'C'
int f1(int a) { return a; }
int f2(int a) { return a; }
int f3(int a) { return a; }
C

# FLAGS of clang for one class, then its ld.lld emulation.
build() {
  local tag=$1 cflags=$2 emulation=$3
  clang $cflags -O1 -fPIC -c calls.c -o "$tag.o" &&
  clang $cflags -fPIC -shared -fuse-ld=lld lib.c -o "lib$tag.so" &&
  ld.lld -m "$emulation" -shared "$tag.o" -o "$tag-lazy.so" &&
  ld.lld -m "$emulation" -shared -z now "$tag.o" -o "$tag-now.so" &&
  clang $cflags -fuse-ld=lld -no-pie main.c "$tag.o" -L. -l"$tag" -o "$tag-pde" &&
  clang $cflags -fuse-ld=lld -pie main.c "$tag.o" -L. -l"$tag" -o "$tag-pie"
}

check() {
  local file=$1
  llvm-objdump -d "$file" |
    sed -n 's/^\([0-9a-f]*\) <\(.*@plt\)>:$/\1 \2/p' | sort >ref.out
  "$nm" --plt-symbols -n "$file" 2>nm.err | awk '{print $1, $3}' | sort >kel.out
  if [[ ! -s ref.out ]] || ! diff -u ref.out kel.out >diff.out; then
    echo "FAIL kel-nm --plt-symbols $file"; cat diff.out nm.err
    failed=1
  fi
}

build x86_64 "" elf_x86_64 || exit 1
for f in x86_64-lazy.so x86_64-now.so x86_64-pde x86_64-pie; do check "$f"; done
[[ $failed == 0 ]] && echo "plt-symbols: kel-nm lists llvm-objdump's <name@plt> labels"
exit $failed
