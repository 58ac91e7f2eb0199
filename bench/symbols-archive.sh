#!/usr/bin/env bash
# Times the symbol listing of every member of a large static archive and
# the member listing of the same archive:
#   kel-dump -t ARCHIVE   against llvm-nm ARCHIVE and llvm-objdump -t ARCHIVE
#   kel-ar t ARCHIVE      against llvm-ar t ARCHIVE
# with elapsed seconds, peak resident memory and the ratios kel / llvm.
#
#   bench/symbols-archive.sh [ARCHIVE]
#
# ARCHIVE defaults to libLLVMCodeGen.a of the installed LLVM.  The programs
# come from the optimised build without sanitizers, ${KEL_BUILD:-build/release}
# (made with "cmake --preset release" and built when kel-dump or kel-ar is
# missing).  RUNS (default 3) runs of each tool are made; the best time and
# the largest peak are shown.  The time is the clock around each run; the
# peak memory comes from /usr/bin/time when it is installed, else from the
# process's VmHWM in /proc, sampled while it runs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
archive=${1:-$(llvm-config --libdir)/libLLVMCodeGen.a}
runs=${RUNS:-3}
build=${KEL_BUILD:-$here/build/release}

# shellcheck source=common.sh
source "$here/bench/common.sh"
build_clients kel-dump kel-ar
dump=$build/examples/kel-dump/kel-dump
ar=$build/examples/kel-ar/kel-ar

[[ -r $archive ]] || { echo "symbols-archive.sh: cannot read $archive" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# run_once COMMAND...: one run; writes "SECONDS PEAK_KB" to $tmp/time and
# the output to $tmp/out.
# The time is the clock around the run in milliseconds' precision
# (/usr/bin/time's own figure is rounded to 10 ms, too coarse here).
now() { date +%s.%N; }
if [[ -x /usr/bin/time ]]; then
  run_once() {
    local start end kb rc=0
    start=$(now)
    /usr/bin/time -f '%M' -o "$tmp/peak" "$@" >"$tmp/out" 2>/dev/null || rc=$?
    end=$(now)
    kb=$(tail -1 "$tmp/peak")
    awk -v s="$start" -v e="$end" -v m="$kb" 'BEGIN { printf "%.3f %d\n", e - s, m }' >"$tmp/time"
    return $rc
  }
else
  # Without /usr/bin/time: the clock around the run, and the largest VmHWM
  # seen in /proc/PID/status while the process runs.
  run_once() {
    local start end pid hwm=0 kb
    start=$(now)
    "$@" >"$tmp/out" 2>/dev/null &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [[ -n $kb && $kb -gt $hwm ]] && hwm=$kb
      sleep 0.01
    done
    wait "$pid" || true
    end=$(now)
    awk -v s="$start" -v e="$end" -v m="$hwm" 'BEGIN { printf "%.3f %d\n", e - s, m }' >"$tmp/time"
  }
fi

# measure NAME COMMAND...: best time and largest peak of RUNS runs.
measure() {
  local name=$1 best="" peak=0 secs kb i
  shift
  for ((i = 0; i < runs; ++i)); do
    run_once "$@" || true
    read -r secs kb <"$tmp/time"
    if [[ -z $best ]] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs; fi
    ((kb > peak)) && peak=$kb
  done
  printf '%-16s %8s s %10s KB %9s lines\n' "$name" "$best" "$peak" "$(wc -l <"$tmp/out")"
  echo "$best $peak" >"$tmp/$name.result"
  cp "$tmp/out" "$tmp/$name.out"
}

ratio() { # NAME_A NAME_B
  local at am bt bm
  read -r at am <"$tmp/$1.result"
  read -r bt bm <"$tmp/$2.result"
  awk -v a="$1" -v b="$2" -v at="$at" -v bt="$bt" -v am="$am" -v bm="$bm" 'BEGIN {
    printf "%s / %s: time %.2fx, peak memory %.2fx\n", a, b,
           (bt > 0 ? at / bt : 0), (bm > 0 ? am / bm : 0) }'
}

echo "archive: $archive ($(llvm-ar t "$archive" | wc -l) members)"
cat "$archive" >/dev/null # warm the page cache
measure kel-dump-t "$dump" -t "$archive"
measure llvm-objdump-t llvm-objdump -t "$archive"
measure llvm-nm llvm-nm "$archive"
measure kel-ar-t "$ar" t "$archive"
measure llvm-ar-t llvm-ar t "$archive"

# The symbol listings of kel-dump and llvm-objdump agree once their layout
# differences are normalised (tests/dump/normalise.pl).
perl "$here/tests/dump/normalise.pl" <"$tmp/kel-dump-t.out" >"$tmp/k.txt"
perl "$here/tests/dump/normalise.pl" <"$tmp/llvm-objdump-t.out" >"$tmp/l.txt"
if cmp -s "$tmp/k.txt" "$tmp/l.txt"; then
  echo "symbol listings: identical after normalisation"
else
  echo "symbol listings: differ ($(diff "$tmp/k.txt" "$tmp/l.txt" | grep -c '^[<>]') lines)"
fi
if cmp -s "$tmp/kel-ar-t.out" "$tmp/llvm-ar-t.out"; then
  echo "member listings: identical"
else
  echo "member listings: differ"
fi

ratio kel-dump-t llvm-nm
ratio kel-dump-t llvm-objdump-t
ratio kel-ar-t llvm-ar-t
