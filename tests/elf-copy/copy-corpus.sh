#!/usr/bin/env bash
# Builds a corpus of ELF files (compiler and assembler objects of several
# machines, linker outputs, an object with 70000 COMDAT groups, unique
# symbols) and adds installed programs and libraries, then copies every
# file with kel-copy and compares each copy with its input (copy-one.sh).
# The copied programs must run as their inputs do: the built executables
# exit with their status, the copied dynamic loader, C library and "ls"
# list a folder as the originals do, and copied libz and libm answer
# through dlopen.
#   copy-corpus.sh KEL_COPY WORK_DIR [MAX_SYSTEM_FILES]
set -euo pipefail
copy=$1 work=$2 max_system=${3:-300}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
jobs=4

rm -rf "$work" && mkdir -p "$work/files" "$work/out" && cd "$work/files"

cat > c.c <<'SRC'
int counter = 3;
static int hidden;
__thread int tls_var;
const char text[] = "a string";
int f(int x) { return x + counter + hidden + tls_var; }
int main(void) { return f(1) + 38; }
SRC
cat > t.cc <<'SRC'
template <class T> struct box { T v; T get() const { return v; } };
template <class T> T twice(T x) { return x + x; }
int use() { box<int> b{2}; box<long> c{3}; return twice(b.get()) + (int)twice(c.get()) + (int)twice(1.5); }
inline int unique_counter() { static int n; return ++n; }
int bump() { return unique_counter(); }
SRC
for flags in "" "-m32" "-mx32"; do
  tag=${flags:-m64}; tag=${tag#-}
  clang $flags -c -O1 c.c -o "c-$tag.o"
  clang $flags -c -O1 -g c.c -o "cg-$tag.o"
  clang $flags -c -O1 -ffunction-sections -fdata-sections c.c -o "cfs-$tag.o"
  clang++ $flags -c -O1 t.cc -o "t-$tag.o"
done
clang -c -g -gz=zlib c.c -o c-gz.o
clang -fuse-ld=lld -O1 c.c -o c-pie.elf
clang -fuse-ld=lld -O1 -no-pie c.c -o c-nopie.elf
clang -fuse-ld=lld -O1 -static c.c -o c-static.elf
clang -fuse-ld=lld -O1 -g c.c -o cg-pie.elf
clang -m32 -fuse-ld=lld -O1 c.c -o c-m32.elf 2>/dev/null || true

cat > gen.s <<'SRC'
  .text
  .globl f
f:
  .word 0, 0
  .data
v:
  .word 1
  .long f
  .section .rodata.str,"aMS",%progbits,1
  .asciz "hello"
  .bss
  .zero 16
SRC
for triple in powerpc64le-linux-gnu mips-linux-gnu armv7-linux-gnueabihf \
              aarch64-linux-gnu aarch64_be-linux-gnu; do
  llvm-mc -triple="$triple" -filetype=obj gen.s -o "gen-$triple.o" 2>/dev/null || true
done
cat > unique.s <<'SRC'
  .section .data.u,"awG",@progbits,u,comdat
  .type u, @gnu_unique_object
u:
  .long 1
SRC
llvm-mc -triple=x86_64-linux-gnu -filetype=obj unique.s -o unique.o
awk 'BEGIN { for (i = 0; i < 70000; i++)
  printf "  .section .text.f%d,\"axG\",@progbits,f%d,comdat\n  .globl f%d\nf%d:\n  ret\n", i, i, i, i }' \
  > groups.s
llvm-mc -triple=x86_64-linux-gnu -filetype=obj groups.s -o groups.o

cat > start.c <<'SRC'
int data_word = 5;
int bss_word;
void _start(void) {
  bss_word += data_word;
  __asm__ volatile("mov $60, %%eax; mov %0, %%edi; syscall" :: "r"(bss_word + 37) : "rax", "rdi");
}
SRC
clang -c -O1 -fno-pic start.c -o start-nopic.o
clang -c -O1 -fpic start.c -o start-pic.o
ld.lld -static start-nopic.o -o static.elf
ld.lld -pie start-pic.o -o pie.elf
ld.lld -shared start-pic.o -o shared.so
ld.lld -r cfs-m64.o t-m64.o -o relocatable.o

# ---- Installed programs and libraries ----
for f in /bin/ls /usr/lib/x86_64-linux-gnu/libc.so.6 /lib64/ld-linux-x86-64.so.2 \
         /usr/lib/x86_64-linux-gnu/libz.so.1 /usr/lib/x86_64-linux-gnu/libm.so.6; do
  readlink -f "$f"
done > system.list
find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size -4M 2>/dev/null |
  sort | awk -v n="$max_system" 'NR % 7 == 0 && c < n { print; c++ }' >> system.list

{ ls "$PWD"/*.o "$PWD"/*.elf "$PWD"/*.so 2>/dev/null; cat system.list; } > all.list

status=0
tr '\n' '\0' < all.list |
  xargs -0 -n 4 -P "$jobs" sh -c \
    'one=$0 c=$1 w=$2; shift 2; for f; do "$one" "$c" "$w" "$f" || echo "FAILED $f"; done' \
    "$here/copy-one.sh" "$copy" "$work/out" > report.txt 2>&1 || true
if [ -s report.txt ]; then
  head -200 report.txt
  status=1
fi

# ---- The copies run ----
out=$work/out
name() { echo "$1" | tr '/' '_'; }
for exe in c-pie.elf:42 c-nopie.elf:42 c-static.elf:42 cg-pie.elf:42 static.elf:42 pie.elf:42; do
  f=${exe%%:*} want=${exe##*:}
  c=$out/$(name "$PWD/$f").copy
  set +e; "$c"; got=$?; set -e
  if [ "$got" != "$want" ]; then echo "copied $f exited with $got, not $want"; status=1; fi
done
mkdir -p "$work/lib"
cp "$out/$(name "$(readlink -f /usr/lib/x86_64-linux-gnu/libc.so.6)").copy" "$work/lib/libc.so.6"
want=$(ls -l /usr/include | md5sum)
got=$("$out/$(name "$(readlink -f /lib64/ld-linux-x86-64.so.2)").copy" --library-path "$work/lib" \
      "$out/$(name "$(readlink -f /bin/ls)").copy" -l /usr/include | md5sum)
if [ "$want" != "$got" ]; then echo "the copied loader, C library and ls list differently"; status=1; fi
cat > dl.c <<'SRC'
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
  void *z = dlopen(argv[1], RTLD_NOW), *m = dlopen(argv[2], RTLD_NOW);
  if (!z || !m) { puts(dlerror()); return 1; }
  const char *(*zv)(void) = (const char *(*)(void))dlsym(z, "zlibVersion");
  double (*cosine)(double) = (double (*)(double))dlsym(m, "cos");
  printf("%s %.6f\n", zv(), cosine(0.5));
  return 0;
}
SRC
clang -fuse-ld=lld dl.c -o dl -ldl
want=$(./dl "$(readlink -f /usr/lib/x86_64-linux-gnu/libz.so.1)" "$(readlink -f /usr/lib/x86_64-linux-gnu/libm.so.6)")
got=$(./dl "$out/$(name "$(readlink -f /usr/lib/x86_64-linux-gnu/libz.so.1)").copy" \
           "$out/$(name "$(readlink -f /usr/lib/x86_64-linux-gnu/libm.so.6)").copy")
if [ "$want" != "$got" ]; then echo "dlopen of the copies: '$got', not '$want'"; status=1; fi
echo "copied $(wc -l < all.list) files ($(wc -l < system.list) installed)"
exit $status
