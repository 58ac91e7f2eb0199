#!/bin/bash
# Times kel-link -m i386pep against lld-link /threads:1 /nodefaultlib on a
# generated freestanding Windows console program: UNITS units of 60
# functions (default 400; gen-pe-program.py: cross-unit calls, strings,
# tables of functions and data, a mainCRTStartup writing its checksum
# through kernel32), compiled once with clang --target=x86_64-pc-windows-msvc
# -O2 -c.  kel-link links the objects converted by tests/coff/obj2pei.py and
# the import library of llvm-dlltool made readable by tests/coff/lib2pei.py;
# lld-link links the originals.  The conversions run outside the timing.
# Before the figures, both images must import the same names from the
# same DLLs (llvm-readobj --coff-imports) and, where wine64 is installed,
# print the same checksum.  Each linker runs once; elapsed seconds and peak
# resident memory come from /usr/bin/time.
#
#   bench/pe-link.sh [UNITS]
#
# KEL_LINK names the program to time; without it the release build's
# kel-link is built.  JOBS bounds the parallel compiles (default 6);
# KEL_BENCH_PE=DIR keeps the inputs there (and reuses them).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build/release
units=${1:-400}
. "$here/bench/common.sh"

if [ -z "${KEL_LINK:-}" ]; then
  build_clients kel-link
  KEL_LINK=$build/examples/kel-link/kel-link
fi
KEL_LINK=$(realpath "$KEL_LINK")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
work=${KEL_BENCH_PE:-$tmp/inputs}
mkdir -p "$work"
work=$(realpath "$work")

if [ ! -f "$work/done-$units" ]; then
  echo "generating and compiling $units units for x86-64 Windows..."
  rm -rf "$work"/*
  python3 "$here/bench/gen-pe-program.py" "$work/src" "$units" 60
  (cd "$work/src" && ls *.c | xargs -P "${JOBS:-6}" -I{} \
    clang --target=x86_64-pc-windows-msvc -O2 -c {} -o {}.obj)
  llvm-dlltool -m i386:x86-64 -d "$work/src/kernel32.def" -l "$work/src/kernel32.lib"
  echo "converting..."
  mkdir -p "$work/pei"
  for o in "$work"/src/*.obj; do
    b=$(basename "$o" .c.obj)
    python3 "$here/tests/coff/obj2pei.py" "$o" "$work/pei/$b.pei"
  done
  python3 "$here/tests/coff/lib2pei.py" "$work/src/kernel32.lib" "$work/pei/kernel32.a"
  touch "$work/done-$units"
fi

# The same order for both linkers: main first, then the units.
objs=(main)
for ((u = 0; u < units; ++u)); do objs+=("unit$u"); done
kel_inputs=()
lld_inputs=()
for b in "${objs[@]}"; do
  kel_inputs+=("$work/pei/$b.pei")
  lld_inputs+=("$work/src/$b.c.obj")
done

timed() { # NAME COMMAND...
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$tmp/$name.time" "$@" >"$tmp/$name.log" 2>&1 || {
    echo "$name failed:" >&2
    cat "$tmp/$name.log" >&2
    exit 1
  }
  read -r t m <"$tmp/$name.time"
  echo "$name $t $m"
}

kel_cmd=("$KEL_LINK" -m i386pep -o "$tmp/kel.exe" "${kel_inputs[@]}" "$work/pei/kernel32.a")
lld_cmd=(lld-link /threads:1 /nodefaultlib /entry:mainCRTStartup /subsystem:console
  /out:"$tmp/lld.exe" "${lld_inputs[@]}" "$work/src/kernel32.lib")

# Both images first, for the checks.
"${kel_cmd[@]}" >"$tmp/check.log" 2>&1 || { cat "$tmp/check.log" >&2; exit 1; }
"${lld_cmd[@]}" >>"$tmp/check.log" 2>&1 || { cat "$tmp/check.log" >&2; exit 1; }

# The imports: DLL names and imported names, in order.
imports() { llvm-readobj --coff-imports "$1" | grep -E '^ *(Name|Symbol):' | sed 's/ (.*//'; }
if ! diff <(imports "$tmp/kel.exe") <(imports "$tmp/lld.exe") >"$tmp/imports.diff"; then
  echo "the images import different names:" >&2
  cat "$tmp/imports.diff" >&2
  exit 1
fi
echo "imports: $(imports "$tmp/lld.exe" | grep -c Symbol) names, the same in both images"

if command -v wine64 >/dev/null; then
  export WINEPREFIX=$tmp/wine WINEDEBUG=-all
  kel_out=$(wine64 "$tmp/kel.exe" 2>/dev/null | tr -d '\r') || true
  lld_out=$(wine64 "$tmp/lld.exe" 2>/dev/null | tr -d '\r') || true
  if [ -z "$lld_out" ] || [ "$kel_out" != "$lld_out" ]; then
    echo "the programs print differently: kel '$kel_out', lld-link '$lld_out'" >&2
    exit 1
  fi
  echo "both programs print $lld_out"
else
  echo "wine64 is not installed: the programs are not run"
fi

size() { stat -c %s "$1"; }
echo "images: kel $(size "$tmp/kel.exe") bytes, lld-link $(size "$tmp/lld.exe") bytes"

read -r _ kt km < <(timed kel "${kel_cmd[@]}")
read -r _ lt lm < <(timed lld "${lld_cmd[@]}")
printf '  %-9s %8s s %10s KB\n' kel-link "$kt" "$km" lld-link "$lt" "$lm"
awk -v kt="$kt" -v lt="$lt" -v km="$km" -v lm="$lm" 'BEGIN {
  printf "  kel-link / lld-link /threads:1: time %.2fx, peak memory %.2fx\n",
    (lt > 0 ? kt / lt : 0), (lm > 0 ? km / lm : 0) }'
