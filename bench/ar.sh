#!/usr/bin/env bash
# Times archive creation and listing with many small members:
#   kel-ar rc, kel-ar rcs, kel-ar t   against the same llvm-ar commands
# on archives of 2,000 and 3,248 small objects (one function and one
# variable each), with elapsed seconds, peak resident memory and the
# ratios kel / llvm, one run of each pair.
#
#   bench/ar.sh [COUNT...]
#
# COUNT defaults to "2000 3248".  kel-ar comes from the optimised build
# without sanitizers, ${KEL_BUILD:-build/release} (made with
# "cmake --preset release" and built when kel-ar is missing).  The time is
# the clock around each run; the peak memory comes from /usr/bin/time.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KEL_BUILD:-$here/build/release}
counts=("$@")
((${#counts[@]} > 0)) || counts=(2000 3248)

# shellcheck source=common.sh
source "$here/bench/common.sh"
build_clients kel-ar
kelar=$build/examples/kel-ar/kel-ar
[[ -x /usr/bin/time ]] || { echo "ar.sh: /usr/bin/time is needed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The members: COUNT objects m0001.o ... assembled by llvm-mc.
make_members() { # DIR COUNT
  local dir=$1 n=$2
  mkdir -p "$dir"
  seq -f '%04g' 1 "$n" | xargs -P 6 -I{} sh -c '
    printf "\t.text\n\t.globl f{}\nf{}:\n\tret\n\t.data\n\t.globl v{}\nv{}:\n\t.long 1{}\n" |
      llvm-mc -filetype=obj -triple=x86_64-linux-gnu -o "$0/m{}.o"' "$dir"
}

# run_once NAME DIR COMMAND...: one run in DIR; "SECONDS PEAK_KB" to
# $tmp/NAME.result, the output to $tmp/NAME.out.
now() { date +%s.%N; }
run_once() {
  local name=$1 dir=$2 start end kb
  shift 2
  start=$(now)
  (cd "$dir" && /usr/bin/time -f '%M' -o "$tmp/peak" "$@" >"$tmp/$name.out" 2>/dev/null) ||
    echo "$name: exit status $?" >&2
  end=$(now)
  kb=$(tail -1 "$tmp/peak")
  awk -v s="$start" -v e="$end" -v m="$kb" 'BEGIN { printf "%.3f %d\n", e - s, m }' >"$tmp/$name.result"
  local secs peak
  read -r secs peak <"$tmp/$name.result"
  printf '  %-14s %8s s %10s KB\n' "$name" "$secs" "$peak"
}

ratio() { # NAME_A NAME_B
  local at am bt bm
  read -r at am <"$tmp/$1.result"
  read -r bt bm <"$tmp/$2.result"
  awk -v a="$1" -v b="$2" -v at="$at" -v bt="$bt" -v am="$am" -v bm="$bm" 'BEGIN {
    printf "  %s / %s: time %.2fx, peak memory %.2fx\n", a, b,
           (bt > 0 ? at / bt : 0), (bm > 0 ? am / bm : 0) }'
}

for n in "${counts[@]}"; do
  dir=$tmp/m$n
  make_members "$dir" "$n"
  files=$(cd "$dir" && ls m*.o | tr '\n' ' ')
  cat "$dir"/m*.o >/dev/null # warm the page cache
  # and the programs' own pages, so that the first timed run is not the
  # only one that loads them
  "$kelar" --help >/dev/null
  llvm-ar --version >/dev/null
  echo "$n members:"
  # shellcheck disable=SC2086
  {
    rm -f "$dir"/k.a "$dir"/l.a
    run_once kel-ar-rc "$dir" "$kelar" rc k.a $files
    run_once llvm-ar-rc "$dir" llvm-ar rc l.a $files
    rm -f "$dir"/k.a "$dir"/l.a
    run_once kel-ar-rcs "$dir" "$kelar" rcs k.a $files
    run_once llvm-ar-rcs "$dir" llvm-ar rcs l.a $files
    run_once kel-ar-t "$dir" "$kelar" t l.a
    run_once llvm-ar-t "$dir" llvm-ar t l.a
  }
  if cmp -s "$tmp/kel-ar-t.out" "$tmp/llvm-ar-t.out" &&
     [[ $(llvm-ar t "$dir/k.a") == $(llvm-ar t "$dir/l.a") ]] &&
     [[ $(llvm-nm --print-armap "$dir/k.a" | sed -n '/^Archive map/,/^$/p') == \
        $(llvm-nm --print-armap "$dir/l.a" | sed -n '/^Archive map/,/^$/p') ]]; then
    echo "  listings and symbol maps: identical"
  else
    echo "  listings or symbol maps: differ"
  fi
  ratio kel-ar-rc llvm-ar-rc
  ratio kel-ar-rcs llvm-ar-rcs
  ratio kel-ar-t llvm-ar-t
done
