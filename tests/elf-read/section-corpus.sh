#!/usr/bin/env bash
# Builds a corpus of ELF files (compiler and assembler objects of several
# machines and byte orders, linker outputs) and adds the ELF programs and
# shared libraries installed on the machine, then checks every file's
# sections as kel-dump reports them against llvm-readelf (see
# compare-sections.sh).  Files are checked in parallel.
#   section-corpus.sh KEL_DUMP WORK_DIR [MAX_SYSTEM_FILES]
# MAX_SYSTEM_FILES (default 20000) caps the number of installed ELF files,
# taken in sorted order, so that the run stays within a few minutes under the
# sanitizers.
set -euo pipefail
dump=$1 work=$2 max_system=${3:-20000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readelf=$(command -v llvm-readelf)
jobs=$(nproc 2>/dev/null || echo 4)

rm -rf "$work" && mkdir -p "$work" && cd "$work"

# ---- Objects made here ----
cat > c.c <<'SRC'
int counter = 3;
static int hidden;
__thread int tls_var;
const char text[] = "a string";
int f(int x) { return x + counter + hidden + tls_var; }
int main(void) { return f(1); }
SRC
cat > t.cc <<'SRC'
template <class T> struct box { T v; T get() const { return v; } };
template <class T> T twice(T x) { return x + x; }
int use() { box<int> b{2}; box<long> c{3}; return twice(b.get()) + (int)twice(c.get()) + (int)twice(1.5); }
SRC
for flags in "" "-m32" "-mx32"; do
  tag=${flags:-m64}; tag=${tag#-}
  clang $flags -c -O1 -g c.c -o "c-$tag.o"
  clang $flags -c -O1 -ffunction-sections -fdata-sections c.c -o "cfs-$tag.o"
  clang++ $flags -c -O1 t.cc -o "t-$tag.o"
done
clang -c -g -gz=zlib c.c -o c-gz.o 2>/dev/null || true

cat > gen.s <<'SRC'
  .text
  .globl f
f:
  .word 0, 0
  .data
v:
  .word 1
  .section .rodata.str,"aMS",%progbits,1
  .asciz "hello"
  .bss
  .zero 16
SRC
for triple in powerpc64-linux-gnu powerpc64le-linux-gnu sparcv9-linux-gnu \
              mips-linux-gnu mipsel-linux-gnu armv7-linux-gnueabihf \
              armebv7-linux-gnueabihf aarch64-linux-gnu aarch64_be-linux-gnu; do
  llvm-mc -triple="$triple" -filetype=obj gen.s -o "gen-$triple.o" 2>/dev/null || true
done

# Linker outputs: static, position-independent and shared.
cat > start.c <<'SRC'
int data_word = 5;
int bss_word;
void _start(void) { for (;;) { bss_word += data_word; } }
SRC
clang -c -O1 -fno-pic start.c -o start-nopic.o
clang -c -O1 -fpic start.c -o start-pic.o
ld.lld -static start-nopic.o -o static.elf
ld.lld -pie start-pic.o -o pie.elf
ld.lld -shared start-pic.o -o shared.so
ld.lld -r cfs-m64.o t-m64.o -o relocatable.o
clang -m32 -c -O1 -fno-pic start.c -o start32.o && ld.lld -m elf_i386 -static start32.o -o static32.elf

# ---- Installed programs and libraries ----
# Files that hold a line starting with the ELF magic (a quick filter: the
# comparison checks the magic itself).
find /usr/bin /usr/sbin /usr/lib /usr/lib64 /usr/libexec /lib /lib64 \
     -type f -size +0 -print0 2>/dev/null |
  xargs -0 -P "$jobs" env LC_ALL=C grep -lsaP '^\x7fELF' 2>/dev/null |
  sort -u | head -n "$max_system" > system.list || true
if [ ! -s system.list ]; then
  find /usr/bin /usr/sbin /usr/lib /usr/lib64 /usr/libexec /lib /lib64 \
       -type f -size +0 2>/dev/null | sort -u | head -n "$max_system" > system.list || true
fi

{ ls "$work"/*.o "$work"/*.elf "$work"/*.so 2>/dev/null; cat system.list; } > all.list
total=$(wc -l < all.list)

status=0
tr '\n' '\0' < all.list |
  xargs -0 -n 8 -P "$jobs" sh -c \
    'cmp=$0 d=$1 r=$2; shift 2; for f; do "$cmp" "$d" "$r" "$f" || echo "FAILED $f"; done' \
    "$here/compare-sections.sh" "$dump" "$readelf" > report.txt 2>&1 || true
if [ -s report.txt ]; then
  cat report.txt | head -200
  status=1
fi
echo "checked $total files ($(wc -l < system.list) installed)"
exit $status
