#!/bin/sh
# Times the generic linker: kel-link --oformat binary against ld.lld
# --threads=1 -O0 --oformat=binary with the equivalent script, on a
# generated non-PIC C program of UNITS units (default 400), half of them
# in an archive reached only through chains of references.  The two
# images must be equal; then each linker is run once, with elapsed seconds
# and peak resident memory from /usr/bin/time, and the ratios printed.
#
#   bench/link.sh [UNITS]
#
# KEL_LINK names the program to time; without it an optimised build
# without sanitizers is made in ${KEL_BENCH_BUILD:-/tmp/kel-bench-build}.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
units=${1:-400}
half=$((units / 2))

if [ -z "${KEL_LINK:-}" ]; then
  build=${KEL_BENCH_BUILD:-/tmp/kel-bench-build}
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/clang-lld.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF -DKEL_TESTS=OFF >/dev/null
  ninja -C "$build" -j "${JOBS:-6}" kel-link >/dev/null
  KEL_LINK=$build/examples/kel-link/kel-link
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# Units u0..u(half-1) are objects; each calls the head of a chain of
# archive members a0..a(half-1): a(i) calls a(i+1).  Every unit carries
# code, read-only strings, data with pointers and zero-initialised data.
i=0
while [ "$i" -lt "$units" ]; do
  if [ "$i" -lt "$half" ]; then
    name=u$i
    call="a$((i % 8))"
  else
    j=$((i - half))
    name=a$j
    if [ $((j + 8)) -lt "$half" ]; then call="a$((j + 8))"; else call=""; fi
  fi
  {
    echo "static const char msg_$name[] = \"unit $name\";"
    echo "int data_$name[16] = {$i, 1, 2, 3};"
    echo "int *ptr_$name = &data_$name[2];"
    echo "static int zero_$name[32];"
    [ -n "$call" ] && echo "int $call(int);"
    echo "int $name(int x) {"
    echo "  int s = x + msg_$name[x & 7] + *ptr_$name + zero_$name[x & 31];"
    k=0
    while [ "$k" -lt 24 ]; do
      echo "  s = s * $((k + 3)) + data_$name[$((k % 16))];"
      k=$((k + 1))
    done
    [ -n "$call" ] && echo "  s += $call(s);"
    echo "  return s; }"
  } >"$name.c"
  i=$((i + 1))
done
{
  i=0
  while [ "$i" -lt "$half" ]; do echo "int u$i(int);"; i=$((i + 1)); done
  echo "int main(void) { int s = 0;"
  i=0
  while [ "$i" -lt "$half" ]; do echo "  s += u$i(s);"; i=$((i + 1)); done
  echo "  return s; }"
} >main.c

ls *.c | xargs -P "${JOBS:-6}" -I{} sh -c \
  'clang -O2 -fno-pic -fno-asynchronous-unwind-tables -c "$1" -o "${1%.c}.o"' _ {}
objects="main.o $(i=0; while [ "$i" -lt "$half" ]; do printf 'u%d.o ' "$i"; i=$((i + 1)); done)"
members=$(i=0; while [ "$i" -lt "$half" ]; do printf 'a%d.o ' "$i"; i=$((i + 1)); done)
# shellcheck disable=SC2086
llvm-ar rcs lib.a $members
cat >script.ld <<'SCRIPT'
SECTIONS { . = 0x100000; .text : { *(.text*) } .rodata : { *(.rodata*) }
  .data : { *(.data*) } .bss : { *(.bss*) *(COMMON) } }
SCRIPT

# shellcheck disable=SC2086
"$KEL_LINK" --oformat binary -Ttext=0x100000 -e main $objects lib.a -o kel.bin
# shellcheck disable=SC2086
ld.lld --threads=1 -O0 -T script.ld --oformat=binary -e main $objects lib.a -o lld.bin
if cmp -s kel.bin lld.bin; then
  echo "images: identical ($(wc -c <kel.bin) bytes, $units units)"
else
  echo "images: differ" >&2
  exit 1
fi

# shellcheck disable=SC2086
/usr/bin/time -f '%e %M' -o kel.time \
  "$KEL_LINK" --oformat binary -Ttext=0x100000 -e main $objects lib.a -o kel.bin
# shellcheck disable=SC2086
/usr/bin/time -f '%e %M' -o lld.time \
  ld.lld --threads=1 -O0 -T script.ld --oformat=binary -e main $objects lib.a -o lld.bin
read -r kt km <kel.time
read -r lt lm <lld.time
printf '%-10s %8s s %10s KB\n' kel-link "$kt" "$km" ld.lld "$lt" "$lm"
awk -v kt="$kt" -v lt="$lt" -v km="$km" -v lm="$lm" 'BEGIN {
  printf "kel-link / ld.lld: time %.2fx, peak memory %.2fx\n",
         (lt > 0 ? kt / lt : 0), (lm > 0 ? km / lm : 0) }'
