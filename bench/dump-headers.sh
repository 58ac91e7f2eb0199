#!/usr/bin/env bash
# Times the section and private-header listing of many small objects in one
# call:
#   kel-dump -h -p OBJECTS...   against   llvm-objdump -h -p OBJECTS...
# with elapsed seconds, peak resident memory and the ratios kel / llvm, one
# run of each.  The per-file system calls of both are counted with strace
# when it is installed.
#
#   bench/dump-headers.sh
#
# COUNT (default 2000) small objects are compiled by clang from generated C
# units into ${KEL_BENCH_OBJECTS:-/tmp/kel-bench-dump-headers} (kept for the
# next run).  kel-dump comes from the optimised build without sanitizers,
# ${KEL_BUILD:-build/release} (made with "cmake --preset release" and built
# when kel-dump is missing).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
count=${COUNT:-2000}
objects=${KEL_BENCH_OBJECTS:-/tmp/kel-bench-dump-headers}
build=${KEL_BUILD:-$here/build/release}

# shellcheck source=common.sh
source "$here/bench/common.sh"
build_clients kel-dump
dump=$build/examples/kel-dump/kel-dump

# The objects: a few functions, data, read-only data and a string each, so
# that every object has the usual sections of a small compiled unit.
mkdir -p "$objects"
if [[ ! -f $objects/o$((count - 1)).o ]]; then
  for ((i = 0; i < count; i++)); do
    [[ -f $objects/o$i.o ]] && continue
    cat >"$objects/o$i.c" <<EOF
static const char text$i[] = "unit $i";
const int table$i[4] = {$i, $((i + 1)), $((i + 2)), $((i + 3))};
int counter$i;
const char *name$i(void) { return text$i; }
int step$i(int x) { counter$i += x; return table$i[x & 3] * $((i % 7 + 2)); }
EOF
    echo "$objects/o$i.c"
  done | xargs -r -P 4 -n 50 sh -c 'for f; do clang -c -O1 "$f" -o "${f%.c}.o"; done' sh
fi
files=()
for ((i = 0; i < count; i++)); do files+=("$objects/o$i.o"); done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# measure NAME COMMAND...: elapsed seconds (the clock around the run, finer
# than /usr/bin/time's hundredths) and peak resident KB of one run.
measure() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$tmp/time" "$@" >"$tmp/$name.out" 2>/dev/null || true
  t1=$(date +%s%N)
  local secs kb
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')
  read -r kb <"$tmp/time"
  printf '%-24s %8s s %10s KB %8s lines\n' "$name" "$secs" "$kb" "$(wc -l <"$tmp/$name.out")"
  echo "$secs $kb" >"$tmp/$name.result"
}

echo "objects: $count in $objects"
measure kel-dump-h-p "$dump" -h -p "${files[@]}"
measure llvm-objdump-h-p llvm-objdump -h -p "${files[@]}"

# System calls per file: the difference between a run over ten files and a
# run over one, divided by nine.
if command -v strace >/dev/null; then
  calls() {
    strace -f -o "$tmp/strace" "$@" >/dev/null 2>&1 || true
    grep -oE '^[0-9]+ +[a-z0-9_]+\(' "$tmp/strace" | awk '{print $2}' | sort | uniq -c |
      awk '{sub(/\(/, "", $2); print $2, $1}'
  }
  per_file() {
    local tool=$1
    shift
    calls "$@" "${files[0]}" >"$tmp/one"
    calls "$@" "${files[@]:0:10}" >"$tmp/ten"
    echo -n "$tool per file:"
    join -a 2 -e 0 -o 0,1.2,2.2 <(sort "$tmp/one") <(sort "$tmp/ten") |
      awk '{d = ($3 - $2) / 9; if (d > 0) printf " %s %.0f", $1, d} END {print ""}'
  }
  per_file kel-dump "$dump" -h -p
  per_file llvm-objdump llvm-objdump -h -p
fi

read -r kt km <"$tmp/kel-dump-h-p.result"
read -r lt lm <"$tmp/llvm-objdump-h-p.result"
awk -v kt="$kt" -v lt="$lt" -v km="$km" -v lm="$lm" 'BEGIN {
  printf "kel-dump -h -p / llvm-objdump -h -p: time %.2fx, peak memory %.2fx\n",
         (lt > 0 ? kt / lt : 0), (lm > 0 ? km / lm : 0) }'
