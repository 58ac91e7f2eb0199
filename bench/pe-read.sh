#!/bin/sh
# Times reading and copying PE files: a generated C++ object (about 6,000
# sections and 24,000 symbols, converted to a pei object for kel; the llvm
# tools read the original) and a generated /debug:dwarf image of lld-link
# (about 12 MB).  After comparing the listings it times, one run each, with
# elapsed seconds and peak resident memory from /usr/bin/time:
# kel-dump -h -t -r against llvm-objdump -h -t -r on the object, kel-nm
# against llvm-nm on the object and the image, kel-addr2line -f over every
# function of the image against llvm-addr2line, kel-dump -p against
# llvm-objdump -p and kel-copy against llvm-objcopy on the image, and
# prints the ratios.
#
#   bench/pe-read.sh
#
# KEL_TOOLS names the folder of the example programs; without it an
# optimised build without sanitizers is made in
# ${KEL_BENCH_BUILD:-/tmp/kel-bench-build}.  UNITS (default 60) and
# FUNCTIONS (default 400) size the image.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
units=${UNITS:-60}
functions=${FUNCTIONS:-400}

if [ -z "${KEL_TOOLS:-}" ]; then
  build=${KEL_BENCH_BUILD:-/tmp/kel-bench-build}
  cmake -S "$here" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/clang-lld.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKEL_SANITIZE=OFF -DKEL_TESTS=OFF >/dev/null
  ninja -C "$build" -j "${JOBS:-6}" kel-dump kel-nm kel-addr2line kel-copy >/dev/null
  KEL_TOOLS=$build/examples
fi
kel() { echo "$KEL_TOOLS/$1/$1"; }

tmp=${KEL_BENCH_PE:-$(mktemp -d)}
mkdir -p "$tmp"
[ -n "${KEL_BENCH_PE:-}" ] || trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# The object: 2,000 inline functions in COMDAT sections, each with its
# unwind data, called from one function.
if [ ! -f big.obj ]; then
  awk 'BEGIN {
    print "int g(int);"
    for (i = 0; i < 2000; i++)
      printf "inline __declspec(noinline) int f%d(int x) { return g(x) * %d + %d; }\n", i, i, i
    print "int all(int x) {"
    print "  int s = 0;"
    for (i = 0; i < 2000; i++) printf "  s += f%d(x);\n", i
    print "  return s;"
    print "}"
  }' >big.cpp
  clang++ --target=x86_64-pc-windows-msvc -O2 -fno-addrsig -c big.cpp -o big.obj
  python3 "$here/tests/coff/obj2pei.py" big.obj big.pei
fi

# The image: UNITS units of FUNCTIONS functions calling across units, with
# strings and tables, linked with DWARF.
if [ ! -f big.exe ]; then
  u=0
  while [ "$u" -lt "$units" ]; do
    awk -v u="$u" -v n="$functions" -v units="$units" 'BEGIN {
      nu = (u + 1) % units
      for (i = 0; i < n; i++) printf "int u%d_f%d(int);\n", nu, i
      printf "static const char *names_%d[] = {", u
      for (i = 0; i < 16; i++) printf "\"unit %d name %d\",", u, i
      print "};"
      for (i = 0; i < n; i++) {
        printf "int u%d_f%d(int x) {\n", u, i
        printf "  if (x <= 0) return names_%d[x & 15][0];\n", u
        printf "  return u%d_f%d(x - 1) + %d;\n}\n", nu, (i + 1) % n, i
      }
    }' >"u$u.c"
    u=$((u + 1))
  done
  printf 'int u0_f0(int);\nint mainCRTStartup(void) { return u0_f0(3); }\n' >entry.c
  for f in u*.c entry.c; do
    clang --target=x86_64-pc-windows-msvc -O1 -g -gdwarf-4 -c "$f" -o "${f%.c}.obj" &
  done
  wait
  lld-link /nologo /nodefaultlib /subsystem:console /entry:mainCRTStartup /debug:dwarf \
    /out:big.exe entry.obj u*.obj >/dev/null
fi
echo "object: $(wc -c <big.obj) bytes, $(llvm-readobj --file-headers big.obj |
  awk '/SectionCount/ {s=$2} /SymbolCount/ {y=$2} END {print s " sections, " y " symbols"}')"
echo "image:  $(wc -c <big.exe) bytes, $(llvm-nm big.exe | wc -l) symbols"

# The listings first: a fast wrong answer must not pass.  llvm-nm leaves
# the section symbols out, kel-nm lists them.
names() { awk '$NF !~ /^\./ {print $(NF-1), $NF}' | sort; }
"$(kel kel-nm)" big.pei | names >kel-nm.obj.txt
llvm-nm big.obj | names >llvm-nm.obj.txt
cmp -s kel-nm.obj.txt llvm-nm.obj.txt || echo "pe-read.sh: the object's names differ" >&2
"$(kel kel-nm)" big.exe | names >kel-nm.exe.txt
llvm-nm big.exe | names >llvm-nm.exe.txt
cmp -s kel-nm.exe.txt llvm-nm.exe.txt || echo "pe-read.sh: the image's names differ" >&2
llvm-nm big.exe | awk '$2 == "T" || $2 == "t" {print "0x" $1}' >addresses
"$(kel kel-addr2line)" -f -e big.exe <addresses >kel-lines.txt
llvm-addr2line -f -e big.exe <addresses >llvm-lines.txt
cmp -s kel-lines.txt llvm-lines.txt ||
  echo "pe-read.sh: line lookups differ in $(diff kel-lines.txt llvm-lines.txt | grep -c '^<') lines" >&2

# measure NAME COMMAND...: elapsed seconds and peak KB of one run.
measure() {
  name=$1
  shift
  /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null 2>&1 ||
    { echo "pe-read.sh: $name failed" >&2; exit 1; }
  read -r secs kb <time.txt
  printf '%-32s %8s s %10s KB\n' "$name" "$secs" "$kb"
  echo "$secs $kb" >"$name.result"
}

ratio() {
  read -r ks kk <"$1.result"
  read -r ls lk <"$2.result"
  awk -v ks="$ks" -v ls="$ls" -v kk="$kk" -v lk="$lk" -v n="$3" \
    'BEGIN { printf "%-32s time %.2fx  peak %.2fx\n", n, (ls > 0 ? ks / ls : 0), kk / lk }'
}

pair() { # TAG "KEL COMMAND" "LLVM COMMAND"
  measure "kel $1" sh -c "$2"
  measure "llvm $1" sh -c "$3"
  ratio "kel $1" "llvm $1" "ratio $1"
}

pair "dump -h -t -r object" "$(kel kel-dump) -h -t -r big.pei" "llvm-objdump -h -t -r big.obj"
pair "nm object" "$(kel kel-nm) big.pei" "llvm-nm big.obj"
pair "nm image" "$(kel kel-nm) big.exe" "llvm-nm big.exe"
pair "addr2line image" "$(kel kel-addr2line) -f -e big.exe <addresses" \
  "llvm-addr2line -f -e big.exe <addresses"
pair "dump -p image" "$(kel kel-dump) -p big.exe" "llvm-objdump -p big.exe"
pair "copy image" "$(kel kel-copy) big.exe kel-copy.exe" "llvm-objcopy big.exe llvm-copy.exe"
