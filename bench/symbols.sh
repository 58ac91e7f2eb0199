#!/bin/sh
# Times the dynamic symbol listing of a large shared object: the example
# lister kel-nm (-D) and the dumper kel-dump (-T) against llvm-nm -D and
# llvm-objdump -T, with elapsed seconds and peak resident memory from
# /usr/bin/time.
#
#   bench/symbols.sh [FILE]
#
# FILE defaults to libLLVM-14.so.1 of the installed LLVM.  KEL_NM and
# KEL_DUMP name the programs to time; without them they come from the
# optimised build without sanitizers, ${KEL_BUILD:-build/release} (made with
# "cmake --preset release" when it is not there, and brought up to date
# with at most ${JOBS:-4} jobs).  RUNS (default 5) runs of each tool are made; the
# best time and the largest peak are shown.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
file=${1:-$(llvm-config --libdir)/libLLVM-14.so.1}
runs=${RUNS:-5}
build=${KEL_BUILD:-$here/build/release}

if [ -z "${KEL_NM:-}" ] || [ -z "${KEL_DUMP:-}" ]; then
  KEL_NM=$build/examples/kel-nm/kel-nm
  KEL_DUMP=$build/examples/kel-dump/kel-dump
  if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" = "$here/build/release" ]; then
      (cd "$here" && cmake --preset release >/dev/null)
    else
      cmake -S "$here" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/clang-lld.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF -DKEL_FUZZ=OFF >/dev/null
    fi
  fi
  # Brings the two programs up to date (nothing to do when they are).
  cmake --build "$build" -j "${JOBS:-4}" --target kel-nm kel-dump >/dev/null
fi

[ -r "$file" ] || { echo "symbols.sh: cannot read $file" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# measure NAME COMMAND...: best elapsed time and largest peak of RUNS runs.
measure() {
  name=$1
  shift
  best=""
  peak=0
  i=0
  while [ "$i" -lt "$runs" ]; do
    /usr/bin/time -f '%e %M' -o "$tmp/time" "$@" >"$tmp/out" 2>/dev/null
    read -r secs kb <"$tmp/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($secs < $best)}"; then best=$secs; fi
    [ "$kb" -gt "$peak" ] && peak=$kb
    i=$((i + 1))
  done
  lines=$(wc -l <"$tmp/out")
  printf '%-22s %8s s %10s KB %8s lines\n' "$name" "$best" "$peak" "$lines"
  echo "$best $peak" >"$tmp/$name.result"
}

echo "file: $file"
measure kel-nm "$KEL_NM" -D "$file"
measure kel-dump-T "$KEL_DUMP" -T "$file"
measure llvm-nm llvm-nm -D "$file"
measure llvm-objdump-T llvm-objdump -T "$file"

# The listings of kel-nm and llvm-nm are the same text.
"$KEL_NM" -D "$file" >"$tmp/kel.txt" 2>/dev/null
llvm-nm -D "$file" >"$tmp/llvm.txt" 2>/dev/null
if cmp -s "$tmp/kel.txt" "$tmp/llvm.txt"; then
  echo "listings: identical"
else
  echo "listings: differ ($(diff "$tmp/kel.txt" "$tmp/llvm.txt" | grep -c '^[<>]') lines)"
fi

read -r kt km <"$tmp/kel-nm.result"
read -r dt dm <"$tmp/kel-dump-T.result"
read -r lt lm <"$tmp/llvm-nm.result"
read -r ot om <"$tmp/llvm-objdump-T.result"
awk -v kt="$kt" -v lt="$lt" -v km="$km" -v lm="$lm" -v dt="$dt" -v dm="$dm" \
    -v ot="$ot" -v om="$om" 'BEGIN {
  printf "kel-nm / llvm-nm: time %.2fx, peak memory %.2fx\n",
         (lt > 0 ? kt / lt : 0), (lm > 0 ? km / lm : 0)
  printf "kel-dump -T / llvm-nm -D: time %.2fx, peak memory %.2fx\n",
         (lt > 0 ? dt / lt : 0), (lm > 0 ? dm / lm : 0)
  printf "kel-dump -T / llvm-objdump -T: time %.2fx, peak memory %.2fx\n",
         (ot > 0 ? dt / ot : 0), (om > 0 ? dm / om : 0) }'
