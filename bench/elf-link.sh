#!/bin/bash
# Times kel-link as clang's linker against ld.lld --threads=1, ld.lld with
# its default threads and, when installed, mold, on two links:
#   1. a generated C++ program of UNITS units of 60 functions (default 400),
#      compiled with clang++ -c -g -O1 (gen-cxx-program.py);
#   2. libkel.so, with the link line of the release build.
# The outputs must behave alike (the program prints the same checksum; the
# libraries export the same symbols).  Each linker runs once per input;
# elapsed seconds and peak resident memory come from /usr/bin/time.
#
#   bench/elf-link.sh [UNITS]
#
# KEL_LINK names the program to time; without it the release build's
# kel-link is built.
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
[ -f "$build/build.ninja" ] || (cd "$here" && cmake --preset release >/dev/null)
cmake --build "$build" --target kel -j "${JOBS:-6}" >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Each linker as a program taking the linker's arguments.
printf '#!/bin/sh\nexec ld.lld --threads=1 "$@"\n' >"$tmp/lld1"
printf '#!/bin/sh\nexec ld.lld "$@"\n' >"$tmp/lld"
chmod +x "$tmp/lld1" "$tmp/lld"
linkers="kel:$KEL_LINK lld1:$tmp/lld1 lld:$tmp/lld"
if command -v mold >/dev/null; then
  printf '#!/bin/sh\nexec mold "$@"\n' >"$tmp/mold"
  chmod +x "$tmp/mold"
  linkers="$linkers mold:$tmp/mold"
fi

echo "generating and compiling $units units..."
python3 "$here/bench/gen-cxx-program.py" "$tmp/src" "$units" 60
(cd "$tmp/src" && ls *.cpp | xargs -P "${JOBS:-6}" -I{} clang++ -c -g -O1 {} -o {}.o)

# The compiler-driver line of libkel.so in the release build, without
# its output and linker choice.
libline=$(ninja -C "$build" -t commands kel | grep -- '-shared' | tail -1 |
  sed -E 's/^.*&& [^ ]*clang\+\+ /clang++ /; s/ && .*$//; s/ -fuse-ld=lld//g; s/ -o [^ ]*libkel\.so[^ ]*//')
libdir=$build

timed() { # NAME OUTPUT COMMAND...
  local name=$1 out=$2
  shift 2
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

mapfile -t prog_args < <(cd "$tmp/src" && linker_args clang++ *.o)
# One untimed run reads the inputs into the page cache.
(cd "$tmp/src" && "$tmp/lld1" "${prog_args[@]/#OUT/$tmp/warm}")
program=()
want=""
for l in $linkers; do
  name=${l%%:*} path=${l#*:}
  args=("${prog_args[@]/#OUT/$tmp/src/prog.$name}")
  program+=("$(cd "$tmp/src" && timed "$name" "prog.$name" "$path" "${args[@]}")")
  got=$("$tmp/src/prog.$name")
  [ -z "$want" ] && want=$got
  [ "$got" = "$want" ] || { echo "program linked by $name prints [$got], not [$want]" >&2; exit 1; }
done
report "C++ program ($units units, $want)" "${program[@]}"

mapfile -t lib_args < <(cd "$libdir" && eval "linker_args $libline")
(cd "$libdir" && "$tmp/lld1" "${lib_args[@]/#OUT/$tmp/warm.so}")
library=()
wantsyms=""
for l in $linkers; do
  name=${l%%:*} path=${l#*:}
  args=("${lib_args[@]/#OUT/$tmp/libkel.$name.so}")
  library+=("$(cd "$libdir" && timed "$name" "$tmp/libkel.$name.so" "$path" "${args[@]}")")
  syms=$(llvm-nm -D --defined-only "$tmp/libkel.$name.so" | awk '{print $3}' | sort | md5sum)
  [ -z "$wantsyms" ] && wantsyms=$syms
  [ "$syms" = "$wantsyms" ] || { echo "libkel.so linked by $name exports other symbols" >&2; exit 1; }
done
report "libkel.so" "${library[@]}"
