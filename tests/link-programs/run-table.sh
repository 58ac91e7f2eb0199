#!/bin/bash
# Links a table of C and C++ programs through clang twice, with ld.lld and
# with kel-link (shared libraries too, each with the same linker as its
# program), as static, non-PIE, PIE and static PIE programs, and checks
# that:
#   - each kel-linked program prints what the ld.lld-linked one prints,
#     lazily and with LD_BIND_NOW, also when kel links with -z now and
#     with the BND PLT (-z bndplt);
#   - a static PIE is a position-independent program that names no
#     interpreter and no library, whose only dynamic relocations are the
#     relative and IRELATIVE ones its start-up code applies, as many as
#     ld.lld's static PIE has (only the IRELATIVE ones on i386, where the
#     reference is ld.lld's static link);
#   - -dynamic-linker and --no-dynamic-linker give a PIE the interpreter
#     ld.lld gives it;
#   - no kel link reports a failed consistency check, and the dynamic
#     relocations equal ld.lld's;
#   - DT_NEEDED, DT_SONAME and the run path equal ld.lld's;
#   - llvm-readelf reads every kel output without a warning;
#   - eu-elflint says nothing about a kel output that it does not also say
#     about the ld.lld output of the same link.
# usage: run-table.sh KEL_LINK WORK_DIR [CASE...]
set -u
kel_link=$(realpath "$1")
work=$2
shift 2
src=$(cd "$(dirname "$0")/src" && pwd)
mkdir -p "$work"
work=$(realpath "$work")

# name | sources | compile flags | libraries (NAME=SOURCE[,SOURCE...][+MAP], linked) |
# plugins (NAME=SOURCES, not linked) | kinds
table=(
  "hello|hello.c||||static nopie pie staticpie"
  "ctors|ctors.c||||static nopie pie staticpie"
  "tls|tls.c||||static nopie pie staticpie"
  "tls-lib|tls.c|-DWITH_LIB|tls=libtls.c||nopie pie"
  "ifunc|ifunc.c||||static nopie pie staticpie"
  "ifunc-lib|ifunc.c|-DWITH_LIB|ifunc=libifunc.c||nopie pie"
  "ifuncaddr|ifuncaddr.c||||static nopie pie staticpie"
  # The large code model takes the addresses relative to the GOT.
  "ifuncaddr-large|ifuncaddr.c|-mcmodel=large -fPIE|||static nopie pie staticpie"
  "threads|threads.c|-pthread|||static nopie pie staticpie"
  "weak|weak.c||||static nopie pie"
  "absolute|absolute.c absvalues.s||||static nopie pie staticpie"
  "copyreloc|copyreloc.c||copy=libcopy.c||nopie pie"
  "versioned|versioned.c||ver=libver.c+libver.map||nopie pie"
  "dlopen|dlopen.c|||plugin=libplugin.c|nopie pie"
  "except|except.cpp except2.cpp||||static nopie pie staticpie"
  "except-lib|except.cpp except2.cpp|-DWITH_LIB|throw=libthrow.cpp||nopie pie"
  "groups|shapes.cpp shapes2.cpp||||static nopie pie"
  "groups-lib|shapes.cpp shapes2.cpp|-DWITH_LIB|shapes=libshapes.cpp||nopie pie"
  "sets|sets.cpp sets2.cpp||||static nopie pie"
  "sets-lib|sets.cpp sets2.cpp|-DWITH_LIB|sets=libsets.cpp,libsets2.cpp||nopie pie"
  # i386: the same programs built with clang -m32, and the i386 PIC
  # library, its %ebx PLT and function pointers, and TLS accesses only
  # the assembler writes. ld.lld's i386 static PIEs crash in the C
  # library's start-up code: their reference is ld.lld's static link of
  # the same objects.
  "hello-32|hello.c|-m32|||static nopie pie staticpie"
  "ctors-32|ctors.c|-m32|||static nopie pie staticpie"
  "tls-32|tls.c|-m32|||static nopie pie staticpie"
  "tls-lib-32|tls.c|-m32 -DWITH_LIB|tls=libtls.c||nopie pie"
  "tlsmc-32|tlsmc32.c tlsmc32-asm.s|-m32|||static nopie pie staticpie"
  "ifunc-32|ifunc.c|-m32|||static nopie pie staticpie"
  "ifunc-lib-32|ifunc.c|-m32 -DWITH_LIB|ifunc=libifunc.c||nopie pie"
  # Position-independent code takes the addresses relative to the GOT,
  # in position-dependent programs too.
  "ifuncaddr-32|ifuncaddr.c|-m32 -fPIE|||static nopie pie staticpie"
  "threads-32|threads.c|-m32 -pthread|||static nopie pie staticpie"
  "weak-32|weak.c|-m32|||static nopie pie"
  "absolute-32|absolute.c absvalues.s|-m32|||static nopie pie staticpie"
  "copyreloc-32|copyreloc.c|-m32|copy=libcopy.c||nopie pie"
  "pic-32|pic32.c|-m32|pic32=libpic32.c||nopie pie"
  "versioned-32|versioned.c|-m32|ver=libver.c+libver.map||nopie pie"
  "dlopen-32|dlopen.c|-m32||plugin=libplugin.c|nopie pie"
  "except-32|except.cpp except2.cpp|-m32 -idirafter /usr/include/x86_64-linux-gnu|||static nopie pie staticpie"
  "groups-32|shapes.cpp shapes2.cpp|-m32 -idirafter /usr/include/x86_64-linux-gnu|||static nopie pie"
)

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

. "$(dirname "$0")/checks.sh"

compiler_for() {
  case "$1" in *.cpp) echo clang++ ;; *) echo clang ;; esac
}

# link_with LINKER OUT ARGS...: clang as the driver, the linker chosen:
# lld, or kel and its variants kel-now (-z now) and kel-bnd (the BND PLT).
link_with() {
  local linker=$1 out=$2
  shift 2
  case $linker in
    kel) "$@" --ld-path="$kel_link" -o "$out" ;;
    kel-now) "$@" --ld-path="$kel_link" -Wl,-z,now -o "$out" ;;
    kel-bnd) "$@" --ld-path="$kel_link" -Wl,-z,bndplt -o "$out" ;;
    *) "$@" -fuse-ld=lld -o "$out" ;;
  esac
}

# What a variant's link must show: -z now binds every symbol at load
# time (DF_BIND_NOW, DF_1_NOW, no lazy TLS descriptors); the BND PLT has
# a ".plt.bnd" entry of 8 bytes for each ".plt" entry of 16 past PLT0.
check_variant() {
  local label=$1 linker=$2 file=$3 d
  d=$(llvm-readelf -d "$file" 2>/dev/null)
  case $linker in
    kel-now)
      if [ -n "$d" ]; then
        echo "$d" | grep -q '(FLAGS) .*BIND_NOW' || fail "$label: no DF_BIND_NOW"
        echo "$d" | grep -q '(FLAGS_1) .*NOW' || fail "$label: no DF_1_NOW"
        ! echo "$d" | grep -q 'TLSDESC' || fail "$label: lazy TLS descriptors with -z now"
      fi ;;
    kel-bnd)
      local plt bnd
      plt=$(section_size "$file" .plt)
      bnd=$(section_size "$file" .plt.bnd)
      if [ "${plt:-0}" -gt 16 ] && [ $((plt - 16)) -ne $((2 * ${bnd:-0})) ]; then
        fail "$label: .plt holds $plt bytes, .plt.bnd ${bnd:-0}"
      fi ;;
  esac
}

# The size of section NAME of FILE in bytes (empty without one).
section_size() {
  llvm-readelf -S -W "$1" 2>/dev/null |
    sed -E 's/^ *\[ *[0-9]+\] *//' | awk -v n="$2" '$1 == n { print $5 }' |
    while read -r hex; do echo $((16#$hex)); done
}

# Dynamic entries that must agree with ld.lld's.
dynamic_names() {
  llvm-readelf -d "$1" 2>/dev/null | grep -E '\((NEEDED|SONAME|RUNPATH|RPATH)\)' |
    sed -E 's/^ *0x[0-9a-f]+ *//; s/  +/ /g' | sort
}

# The rows of FILE's dynamic relocations of type R_*_TYPE.
count_relocs() {
  llvm-readelf -r "$1" 2>/dev/null | awk -v t="$2" '$3 ~ "^R_(X86_64|386)_" t "$"' | wc -l
}

# A static PIE: a position-independent program (DYN) with its dynamic
# section, no interpreter and no library, whose dynamic relocations are
# only the relative and IRELATIVE ones its start-up code applies, as many
# IRELATIVE ones as ld.lld's link of the same objects, and as many
# relative ones where ld.lld's link is a static PIE too.
check_static_pie() {
  local label=$1 kel_file=$2 lld_file=$3 types
  llvm-readelf -h "$kel_file" | grep -q 'Type: *DYN' || fail "$label: not a DYN file"
  ! llvm-readelf -l "$kel_file" | grep -q ' INTERP ' || fail "$label: names an interpreter"
  llvm-readelf -l "$kel_file" | grep -q ' DYNAMIC ' || fail "$label: no PT_DYNAMIC"
  ! llvm-readelf -d "$kel_file" | grep -q '(NEEDED)' || fail "$label: needs a library"
  types=$(llvm-readelf -r "$kel_file" | awk '$3 ~ /^R_(X86_64|386)_/ { print $3 }' |
    grep -v -E '_(I?RELATIVE)$' | sort -u)
  [ -z "$types" ] || fail "$label: dynamic relocations other than relative ones: $(echo $types)"
  [ "$(count_relocs "$kel_file" RELATIVE)" -gt 0 ] || fail "$label: no relative relocations"
  local ik il
  ik=$(count_relocs "$kel_file" IRELATIVE)
  il=$(count_relocs "$lld_file" IRELATIVE)
  [ "$ik" = "$il" ] || fail "$label: $ik IRELATIVE rows, ld.lld's link $il"
  if llvm-readelf -h "$lld_file" | grep -q 'Type: *DYN'; then
    ik=$(count_relocs "$kel_file" RELATIVE)
    il=$(count_relocs "$lld_file" RELATIVE)
    [ "$ik" = "$il" ] || fail "$label: $ik relative rows, ld.lld's link $il"
  fi
}

check_output_file() {
  local label=$1 kel_file=$2 lld_file=$3 kind=${4:-}
  local warn
  if [ "$kind" = staticpie ]; then
    check_static_pie "$label" "$kel_file" "$lld_file"
  else
    check_dyn_relocs "$label" "$kel_file" "$lld_file"
  fi
  warn=$(llvm-readelf -a --dyn-syms -V --gnu-hash-table --hash-table -u "$kel_file" 2>&1 >/dev/null)
  [ -z "$warn" ] || fail "$label: llvm-readelf: $(echo "$warn" | head -3)"
  if command -v eu-elflint >/dev/null; then
    local extra
    extra=$(comm -23 <(elflint_kinds "$kel_file") <(elflint_kinds "$lld_file"))
    [ -z "$extra" ] || fail "$label: eu-elflint: $(echo "$extra" | head -5)"
  fi
  local dk dl
  dk=$(dynamic_names "$kel_file")
  local kel_root=${kel_file#"$work"/}
  kel_root=${kel_root%%/*}
  dl=$(dynamic_names "$lld_file" | sed "s|$work/lld|$work/$kel_root|g")
  [ "$dk" = "$dl" ] || fail "$label: dynamic names differ: kel [$dk] ld.lld [$dl]"
}

# Every defined dynamic symbol of a kel-linked library is found by the
# hash tables (llvm-readelf --hash-symbols reads both without a warning)
# and by dlsym.
check_exports() {
  local label=$1 file=$2 warn missing
  warn=$(llvm-readelf --hash-symbols "$file" 2>&1 >/dev/null)
  [ -z "$warn" ] || fail "$label: llvm-readelf --hash-symbols: $(echo "$warn" | head -3)"
  # This process cannot load a 32-bit library: the programs' runs load it.
  llvm-readelf -h "$file" | grep -q 'Class: *ELF32' && return
  missing=$(python3 - "$file" <<'PY'
import ctypes, subprocess, sys
lib = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
names = subprocess.run(["llvm-nm", "-D", "--defined-only", sys.argv[1]],
                       capture_output=True, text=True).stdout.split("\n")
for line in names:
    parts = line.split()
    if len(parts) < 3 or parts[1] in ("A", "a"):
        continue
    name = parts[2].split("@")[0]
    try:
        getattr(lib, name)
    except AttributeError:
        print("missing:" + name)
PY
)
  # The library's constructors may print too.
  missing=$(echo "$missing" | sed -n 's/^missing://p')
  [ -z "$missing" ] || fail "$label: dlsym finds no $(echo "$missing" | head -3 | tr '\n' ' ')"
}

run_case() {
  local name=$1 sources=$2 cflags=$3 libs=$4 plugins=$5 kinds=$6
  for kind in $kinds; do
    local label="$name/$kind" kflags lflags libflags=""
    case $kind in
      static) kflags="-fno-pic"; lflags="-static" ;;
      nopie) kflags="-fno-pic"; lflags="-no-pie" ;;
      pie) kflags="-fPIE"; lflags="-pie" ;;
      staticpie) kflags="-fPIE"; lflags="-static-pie" ;;
    esac
    local ok=1 variants="" lld_lflags=$lflags
    case $kind in static|staticpie) ;; *) variants="kel-now kel-bnd" ;; esac
    # i386 has no BND PLT.
    case " $cflags " in
      *" -m32 "*)
        case $kind in static|staticpie) ;; *) variants="kel-now" ;; esac
        [ "$kind" = staticpie ] && lld_lflags="-static" ;;
    esac
    for linker in lld kel $variants; do
      local link_lflags=$lflags
      [ $linker = lld ] && link_lflags=$lld_lflags
      local dir=$work/$linker/$name-$kind
      rm -rf "$dir"
      mkdir -p "$dir"
      local defs="-DLIBVER=\"$dir/libver.so\" -DPLUGIN=\"$dir/libplugin.so\""
      for spec in $libs $plugins; do
        local lib=${spec%%=*} rest=${spec#*=} map=""
        local lsrcs=${rest%%+*}
        [ "$rest" != "$lsrcs" ] && map="-Wl,--version-script=$src/${rest#*+}"
        local cc lobjs="" lsrc n=0
        for lsrc in ${lsrcs//,/ }; do
          cc=$(compiler_for "$lsrc")
          n=$((n + 1))
          (cd "$dir" && $cc -c -fPIC -O1 -g $cflags "$src/$lsrc" -o "lib$lib-$n.o") || ok=0
          lobjs="$lobjs lib$lib-$n.o"
        done
        if [ $ok = 0 ] ||
           ! (cd "$dir" && link_with $linker "lib$lib.so" $cc -shared $cflags \
                -Wl,-soname,lib$lib.so $map $lobjs) 2>"$dir/lib$lib.err"; then
          fail "$label: $linker could not build lib$lib.so: $(head -3 "$dir/lib$lib.err")"
          ok=0
        fi
        check_link_messages "$label/lib$lib.so" "$dir/lib$lib.err"
      done
      for spec in $libs; do libflags="$libflags -l${spec%%=*}"; done
      local objs="" cc=clang
      for s in $sources; do
        local o=$dir/$(basename "${s%.*}").o
        [ "$(compiler_for "$s")" = clang++ ] && cc=clang++
        if ! $(compiler_for "$s") -c -O1 -g $kflags $cflags $defs "$src/$s" -o "$o"; then
          fail "$label: compiling $s"
          ok=0
        fi
        objs="$objs $o"
      done
      [ $ok = 1 ] || continue
      # A static PIE has no library to find (and the i386 C library's
      # start-up code of one with a run path crashes).
      local rpath=-Wl,-rpath,$dir
      [ "$kind" = staticpie ] && rpath=
      if ! (cd "$dir" && link_with $linker prog $cc $link_lflags $cflags $objs -L"$dir" \
              $rpath $libflags -ldl) 2>"$dir/link.err"; then
        fail "$label: $linker link: $(head -3 "$dir/link.err")"
        ok=0
      fi
      check_link_messages "$label" "$dir/link.err"
    done
    [ $ok = 1 ] || continue
    local before=$failures ldir=$work/lld/$name-$kind
    for linker in kel $variants; do
      local kdir=$work/$linker/$name-$kind at=$label
      [ $linker = kel ] || at="$label/$linker"
      for env in "" "LD_BIND_NOW=1"; do
        local want got
        want=$(cd "$ldir" && env $env ./prog 2>&1; echo "exit $?")
        got=$(cd "$kdir" && env $env ./prog 2>&1; echo "exit $?")
        [ "$want" = "$got" ] || fail "$at ${env:-lazy}: prints [$got], ld.lld's prints [$want]"
      done
      check_output_file "$at" "$kdir/prog" "$ldir/prog" "$kind"
      check_variant "$at" $linker "$kdir/prog"
      for spec in $libs $plugins; do
        local lib=lib${spec%%=*}.so
        check_output_file "$at/$lib" "$kdir/$lib" "$ldir/$lib"
        check_exports "$at/$lib" "$kdir/$lib"
        check_variant "$at/$lib" $linker "$kdir/$lib"
      done
    done
    [ $failures = $before ] && echo "ok $label"
  done
}

# The interpreter a PIE names, the last of -dynamic-linker and
# --no-dynamic-linker deciding, as in ld.lld's link with the same options:
# options | interpreter ("" for none).
interp_table=(
  "--no-dynamic-linker|"
  "-dynamic-linker,/lib64/ld-linux-x86-64.so.2,--no-dynamic-linker|"
  "--no-dynamic-linker,-dynamic-linker,/lib64/ld-linux-x86-64.so.2|/lib64/ld-linux-x86-64.so.2"
)

# The interpreter FILE names, empty without PT_INTERP.
interpreter_of() {
  llvm-readelf -l "$1" 2>/dev/null | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p'
}

run_interp_cases() {
  local dir=$work/interp n=0 before=$failures
  rm -rf "$dir"
  mkdir -p "$dir"
  clang -c -O1 -fPIE "$src/hello.c" -o "$dir/hello.o" || { fail "interp: compiling"; return; }
  for row in "${interp_table[@]}"; do
    local opts=${row%%|*} want=${row#*|} got lld
    n=$((n + 1))
    if ! link_with kel "$dir/kel$n" clang -pie "$dir/hello.o" "-Wl,$opts" 2>"$dir/kel$n.err" ||
       ! link_with lld "$dir/lld$n" clang -pie "$dir/hello.o" "-Wl,$opts" 2>/dev/null; then
      fail "interp $opts: link: $(head -3 "$dir/kel$n.err")"
      continue
    fi
    got=$(interpreter_of "$dir/kel$n")
    lld=$(interpreter_of "$dir/lld$n")
    [ "$got" = "$want" ] && [ "$lld" = "$want" ] ||
      fail "interp $opts: kel names [$got], ld.lld [$lld], wanted [$want]"
    # The libraries stay.
    [ "$(dynamic_names "$dir/kel$n")" = "$(dynamic_names "$dir/lld$n")" ] ||
      fail "interp $opts: dynamic names differ from ld.lld's"
  done
  [ $failures = $before ] && echo "ok interp"
}

want_interp=1
if [ $# -gt 0 ]; then
  want_interp=0
  for c in "$@"; do [ "$c" = interp ] && want_interp=1; done
fi
[ $want_interp = 1 ] && run_interp_cases

for row in "${table[@]}"; do
  IFS='|' read -r name sources cflags libs plugins kinds <<<"$row"
  if [ $# -gt 0 ]; then
    want=0
    for c in "$@"; do [ "$c" = "$name" ] && want=1; done
    [ $want = 1 ] || continue
  fi
  run_case "$name" "$sources" "$cflags" "$libs" "$plugins" "$kinds"
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all programs agree"
