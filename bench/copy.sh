#!/bin/sh
# Times copying: kel-copy against llvm-objcopy on a large shared object
# (default: the installed libLLVM-14.so.1), on an object of 140005
# sections (70000 COMDAT groups made by llvm-mc) and on one of 30000
# unwind sections that link nowhere (whose header fields the copier looks
# for among the input's like headers), one run of each, with elapsed
# seconds and peak resident memory from /usr/bin/time, and the ratios.
# Then runs the corpus comparison of the copying tests with the same
# kel-copy.
#
#   bench/copy.sh [FILE]
#
# KEL_COPY names the program to time; without it an optimised build
# without sanitizers is made in ${KEL_BENCH_BUILD:-/tmp/kel-bench-build}.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
file=${1:-$(llvm-config --libdir)/libLLVM-14.so.1}

if [ -z "${KEL_COPY:-}" ]; then
  build=${KEL_BENCH_BUILD:-/tmp/kel-bench-build}
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/clang-lld.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF -DKEL_TESTS=OFF >/dev/null
  ninja -C "$build" kel-copy >/dev/null
  KEL_COPY=$build/examples/kel-copy/kel-copy
fi

[ -r "$file" ] || { echo "copy.sh: cannot read $file" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The object of 140005 sections.
awk 'BEGIN { for (i = 0; i < 70000; i++)
  printf "  .section .text.f%d,\"axG\",@progbits,f%d,comdat\n  .globl f%d\nf%d:\n  ret\n", i, i, i, i }' \
  > "$tmp/groups.s"
llvm-mc -triple=x86_64-linux-gnu -filetype=obj "$tmp/groups.s" -o "$tmp/groups.o"
# The object of 30000 unwind sections.
awk 'BEGIN { for (i = 0; i < 30000; i++)
  printf "  .section .unwind.u%d,\"a\",@unwind\n  .quad %d\n", i, i }' > "$tmp/unwind.s"
llvm-mc -triple=x86_64-linux-gnu -filetype=obj "$tmp/unwind.s" -o "$tmp/unwind.o"

# measure NAME COMMAND...: elapsed seconds and peak KB of one run.
measure() {
  name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$tmp/time" "$@" >/dev/null 2>&1 ||
    { echo "copy.sh: $name failed" >&2; exit 1; }
  read -r secs kb <"$tmp/time"
  printf '%-28s %8s s %10s KB\n' "$name" "$secs" "$kb"
  echo "$secs $kb" >"$tmp/$name.result"
}

ratio() {
  read -r ks kk <"$tmp/$1.result"
  read -r ls lk <"$tmp/$2.result"
  awk -v ks="$ks" -v ls="$ls" -v kk="$kk" -v lk="$lk" -v n="$3" \
    'BEGIN { printf "%-28s time %.2fx  peak %.2fx\n", n, (ls > 0 ? ks / ls : 0), kk / lk }'
}

for input in "$file" "$tmp/groups.o" "$tmp/unwind.o"; do
  tag=$(basename "$input")
  echo "file: $input ($(wc -c <"$input") bytes)"
  measure "kel-copy $tag" "$KEL_COPY" "$input" "$tmp/kel.out"
  measure "llvm-objcopy $tag" llvm-objcopy "$input" "$tmp/llvm.out"
  ratio "kel-copy $tag" "llvm-objcopy $tag" "ratio $tag"
done

echo "corpus comparison:"
bash "$here/tests/elf-copy/copy-corpus.sh" "$KEL_COPY" "$tmp/corpus" 300
