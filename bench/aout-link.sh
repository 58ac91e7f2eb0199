#!/bin/sh
# Times the a.out link: kel-link --oformat a.out-i386-linux of the a.out
# copies of a generated i386 program against ld.lld -m elf_i386
# --threads=1 -static of the ELF originals, and kel-nm of the a.out
# program against llvm-nm of lld's.  The program has UNITS C files
# (default 400) of 60 static functions each, reached through a table of
# pointers, each unit's global data in a data-only file of its own, and an
# entry that calls through every table and exits with a checksum.  Both
# programs must list the same globals and exit with the same status (the
# a.out one run by the tests' QMAGIC loader, lld's by the kernel); each
# tool is run once, with elapsed
# seconds and peak resident memory from /usr/bin/time, and the ratios
# printed.
#
#   bench/aout-link.sh [UNITS]
#
# KEL_TOOLS names the folder of kel-copy, kel-link and kel-nm; without it
# an optimised build without sanitizers is made in
# ${KEL_BENCH_BUILD:-/tmp/kel-bench-build}.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
units=${1:-400}

if [ -z "${KEL_TOOLS:-}" ]; then
  build=${KEL_BENCH_BUILD:-/tmp/kel-bench-build}
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/clang-lld.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF -DKEL_TESTS=OFF >/dev/null
  ninja -C "$build" -j "${JOBS:-6}" kel-link kel-copy kel-nm >/dev/null
  KEL_TOOLS=$build/examples
fi
copy=$KEL_TOOLS/kel-copy/kel-copy
link=$KEL_TOOLS/kel-link/kel-link
nm=$KEL_TOOLS/kel-nm/kel-nm

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

i=0
while [ "$i" -lt "$units" ]; do
  {
    echo "extern int d$i[4];"
    k=0
    while [ "$k" -lt 60 ]; do
      echo "static int f${i}_$k(int x) { return x * $((k + 3)) + d$i[$((k % 4))]; }"
      k=$((k + 1))
    done
    printf 'int (*t%d[60])(int) = {' "$i"
    k=0
    while [ "$k" -lt 60 ]; do printf 'f%d_%d,' "$i" "$k"; k=$((k + 1)); done
    echo '};'
  } >"u$i.c"
  echo "int d$i[4] = {$i, 1, 2, 3};" >"d$i.c"
  i=$((i + 1))
done
{
  i=0
  while [ "$i" -lt "$units" ]; do echo "extern int (*t$i[60])(int);"; i=$((i + 1)); done
  echo "void _start(void) { int s = 0;"
  i=0
  while [ "$i" -lt "$units" ]; do
    echo "  for (int k = 0; k < 60; ++k) s += t$i[k](s);"
    i=$((i + 1))
  done
  echo '  __asm__ volatile("int $0x80" :: "a"(1), "b"(s & 0xff));'
  echo "  for (;;) {} }"
} >main.c

ls *.c | xargs -P "${JOBS:-6}" -I{} sh -c \
  'clang -m32 -O1 -fno-pic -fno-asynchronous-unwind-tables -fno-addrsig -fno-ident -c "$1" -o "${1%.c}.o" &&
   "$2" -O a.out-i386-linux "${1%.c}.o" "${1%.c}.aout"' _ {} "$copy"
elf=$(ls *.o | sort)
aout=$(ls *.aout | sort)

# shellcheck disable=SC2086
"$link" --oformat a.out-i386-linux -e _start -o prog.aout $aout
# shellcheck disable=SC2086
ld.lld -m elf_i386 --threads=1 -static -e _start -o prog.elf $elf
"$nm" -g prog.aout | awk '{print $2, $3}' | sort >kel.globals
llvm-nm -g prog.elf | awk '{print $2, $3}' | sort >lld.globals
if cmp -s kel.globals lld.globals; then
  echo "globals: identical ($(wc -l <kel.globals) symbols, $units units)"
else
  echo "globals: differ" >&2
  exit 1
fi
clang -m32 -ffreestanding -nostdlib -static -fno-pic -O1 -fuse-ld=lld \
  "$here/tests/aout/loader/qmagic-loader.c" -o loader
set +e
./prog.elf
elf_status=$?
./loader prog.aout
aout_status=$?
set -e
if [ "$elf_status" -eq "$aout_status" ]; then
  echo "exit status: $aout_status for both"
else
  echo "exit status: $aout_status (a.out) against $elf_status (ELF)" >&2
  exit 1
fi

# shellcheck disable=SC2086
/usr/bin/time -f '%e %M' -o kel.time "$link" --oformat a.out-i386-linux -e _start -o prog.aout $aout
# shellcheck disable=SC2086
/usr/bin/time -f '%e %M' -o lld.time ld.lld -m elf_i386 --threads=1 -static -e _start -o prog.elf $elf
/usr/bin/time -f '%e %M' -o keln.time "$nm" prog.aout >/dev/null
/usr/bin/time -f '%e %M' -o llvmn.time llvm-nm prog.elf >/dev/null
for pair in "kel-link kel.time ld.lld lld.time" "kel-nm keln.time llvm-nm llvmn.time"; do
  # shellcheck disable=SC2086
  set -- $pair
  read -r kt km <"$2"
  read -r lt lm <"$4"
  printf '%-10s %8s s %10s KB\n%-10s %8s s %10s KB\n' "$1" "$kt" "$km" "$3" "$lt" "$lm"
  awk -v a="$1" -v b="$3" -v kt="$kt" -v lt="$lt" -v km="$km" -v lm="$lm" 'BEGIN {
    printf "%s / %s: time %.2fx, peak memory %.2fx\n", a, b,
           (lt > 0 ? kt / lt : 0), (lm > 0 ? km / lm : 0) }'
done
