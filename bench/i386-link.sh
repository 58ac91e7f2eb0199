#!/bin/bash
# Times kel-link as clang's i386 linker against ld.lld --threads=1 on the
# generated C++ program of UNITS units of 60 functions (default 400,
# gen-cxx-program.py), compiled once with clang++ -m32 -c -g -O1 (Debian's
# clang makes position-independent code by default) and linked twice: as a
# PIE and with -no-pie, against the i386 C and C++ libraries.  For each
# link both programs must exit with the same status and print the same
# checksum.  Each linker runs once per link; elapsed seconds and peak
# resident memory come from /usr/bin/time.
#
#   bench/i386-link.sh [UNITS]
#
# KEL_LINK names the program to time; without it the release build's
# kel-link is built.  JOBS bounds the parallel compiles (default 6).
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

printf '#!/bin/sh\nexec ld.lld --threads=1 "$@"\n' >"$tmp/lld1"
chmod +x "$tmp/lld1"
linkers="kel:$KEL_LINK lld1:$tmp/lld1"

# The kernel's asm/ headers live only in the 64-bit multiarch directory
# and serve both classes.
cxx=(clang++ -m32 -idirafter /usr/include/x86_64-linux-gnu)

echo "generating and compiling $units units for i386..."
python3 "$here/bench/gen-cxx-program.py" "$tmp/src" "$units" 60
(cd "$tmp/src" && ls *.cpp | xargs -P "${JOBS:-6}" -I{} \
  "${cxx[@]}" -c -g -O1 {} -o {}.o)

timed() { # NAME COMMAND...
  local name=$1
  shift
  /usr/bin/time -f '%e %M' -o "$tmp/$name.time" "$@" >/dev/null
  read -r t m <"$tmp/$name.time"
  echo "$name $t $m"
}

report() { # LABEL RESULTS...
  local label=$1
  shift
  printf '%s\n' "$label"
  local kt km lt lm
  for r in "$@"; do
    set -- $r
    printf '  %-6s %8s s %10s KB\n' "$1" "$2" "$3"
    [ "$1" = kel ] && kt=$2 km=$3
    [ "$1" = lld1 ] && lt=$2 lm=$3
  done
  awk -v kt="$kt" -v lt="$lt" -v km="$km" -v lm="$lm" 'BEGIN {
    printf "  kel-link / ld.lld --threads=1: time %.2fx, peak memory %.2fx\n",
      (lt > 0 ? kt / lt : 0), (lm > 0 ? km / lm : 0) }'
}

# The linker's own command line, as clang gives it: ARGS after the
# linker's name, with OUT for the output.
linker_args() { # COMPILER-DRIVER-ARGS...
  local line
  line=$("$@" -### --ld-path=/LINKER -o OUT 2>&1 | tail -1)
  eval "set -- $line"
  shift
  printf '%s\n' "$@"
}

for mode in pie no-pie; do
  flags=()
  [ "$mode" = no-pie ] && flags=(-no-pie)
  mapfile -t args < <(cd "$tmp/src" && linker_args "${cxx[@]}" "${flags[@]}" *.o)
  # One untimed run reads the inputs into the page cache.
  (cd "$tmp/src" && "$tmp/lld1" "${args[@]/#OUT/$tmp/warm}")
  results=()
  want=""
  for l in $linkers; do
    name=${l%%:*} path=${l#*:}
    prog=$tmp/src/prog.$mode.$name
    results+=("$(cd "$tmp/src" && timed "$name" "$path" "${args[@]/#OUT/$prog}")")
    [ -x "$prog" ] || { echo "$mode link by $name failed" >&2; exit 1; }
    status=0
    out=$("$prog") || status=$?
    got="status $status, prints $out"
    [ -z "$want" ] && want=$got
    [ "$got" = "$want" ] || {
      echo "$mode program linked by $name: $got; expected $want" >&2
      exit 1
    }
  done
  report "i386 C++ program, $mode ($units units, $want)" "${results[@]}"
done
