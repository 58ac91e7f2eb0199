#!/bin/sh
# Demangles every C++ name of the installed LLVM 14 shared library and of its
# static archives with kel-demangle and with llvm-cxxfilt, side by side, and
# prints each tool's time, the throughput ratio and the peak memory.
# Usage: bench/demangle/run.sh <path to kel-demangle> (build it optimized:
#   cmake -DCMAKE_BUILD_TYPE=Release ... && ninja kel-demangle)
set -eu
KEL=${1:?usage: $0 path/to/kel-demangle}
LIBDIR=$(llvm-config --libdir)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

llvm-nm -D --defined-only "$LIBDIR/libLLVM-14.so.1" | awk '{print $NF}' |
  sed 's/@.*//' | grep '^_Z' > "$WORK/so.txt"
for a in "$LIBDIR"/*.a; do
  llvm-nm --defined-only "$a" 2>/dev/null | awk 'NF >= 3 {print $NF}'
done | grep '^_Z' > "$WORK/ar.txt"

measure() { # label, input, command...
  label=$1; input=$2; shift 2
  /usr/bin/time -f "%e %M" -o "$WORK/t" "$@" < "$input" > "$WORK/out.$label"
  set -- $(cat "$WORK/t")
  echo "$label $1 $2"
}

for set in so ar; do
  n=$(wc -l < "$WORK/$set.txt")
  # Warm the page cache, then time each tool three times and keep the best.
  cat "$WORK/$set.txt" > /dev/null
  best_k=; best_l=; mem_k=; mem_l=
  for i in 1 2 3; do
    r=$(measure kel "$WORK/$set.txt" "$KEL" -i); t=$(echo "$r" | cut -d' ' -f2); m=$(echo "$r" | cut -d' ' -f3)
    if [ -z "$best_k" ] || awk "BEGIN{exit !($t < $best_k)}"; then best_k=$t; mem_k=$m; fi
    r=$(measure llvm "$WORK/$set.txt" llvm-cxxfilt); t=$(echo "$r" | cut -d' ' -f2); m=$(echo "$r" | cut -d' ' -f3)
    if [ -z "$best_l" ] || awk "BEGIN{exit !($t < $best_l)}"; then best_l=$t; mem_l=$m; fi
  done
  same=$(paste -d '\t' "$WORK/out.kel" "$WORK/out.llvm" | awk -F'\t' '$1 == $2' | wc -l)
  echo "== $set: $n names, identical text for $same"
  echo "  kel-demangle: ${best_k}s, peak ${mem_k} KiB"
  echo "  llvm-cxxfilt: ${best_l}s, peak ${mem_l} KiB"
  awk "BEGIN{ if ($best_k > 0) printf \"  throughput ratio kel/llvm: %.2fx\n\", $best_l / $best_k; else print \"  throughput ratio: kel time below timer resolution\" }"
done
