#!/bin/bash
# x32 links through clang -mx32 with kel-link (-m elf32_x86_64), checked
# where ld.lld can link the same inputs and against the ELF rules alone
# where ld.lld 14 cannot:
#   - position-dependent programs (-no-pie): ELFCLASS32 EM_X86_64; the
#     dynamic relocation rows, the dynamic symbols, the global symbols and
#     the code of every function with a thread-local access equal ld.lld's;
#   - PIE, static programs and shared libraries (which ld.lld 14 refuses
#     on these inputs): ELFCLASS32 EM_X86_64, no R_X86_64_NONE row,
#     llvm-readelf without a warning, eu-elflint without a message beyond
#     the kinds listed below;
#   - no link reports a failed consistency check;
#   - when the kernel runs x32 programs, each prints what the ld.lld-linked
#     (or, without one, the kel-linked -no-pie) program prints.
# usage: run-x32.sh KEL_LINK WORK_DIR
set -u
kel_link=$(realpath "$1")
work=$2
src=$(cd "$(dirname "$0")/src" && pwd)
mkdir -p "$work"
work=$(realpath "$work")
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
. "$(dirname "$0")/checks.sh"

# The libstdc++ x32 package installs no headers of its own: the 64-bit
# configuration headers serve.
cxx="clang++ -mx32 -idirafter /usr/include/x86_64-linux-gnu"
cc="clang -mx32"

# name | sources | compile flags | library (NAME=SOURCE) | kinds
table=(
  "hello|hello.c|||nopie pie static"
  "ctors|ctors.c|||nopie pie static"
  "tls|tls.c|||nopie pie static"
  "tls-lib|tls.c|-DWITH_LIB|tls=libtls.c|nopie pie"
  "ifunc|ifunc.c|||nopie pie static"
  "weak|weak.c|||nopie pie static"
  "copyreloc|copyreloc.c||copy=libcopy.c|nopie pie"
  "except|except.cpp except2.cpp|||nopie pie"
  "groups|shapes.cpp shapes2.cpp|||nopie pie"
)

# eu-elflint kinds an x32 output may show (extended patterns), with their
# reasons; it says both of ld.lld's 64-bit static programs too:
# - a static program's IRELATIVE rows name no symbol and their section
#   links no symbol table: eu-elflint takes index 0 as invalid;
# - "__ehdr_start" is defined relative to the first section, which
#   starts after the headers it marks.
allowed_kinds='relocation N: invalid symbol index$
symbol N \(__ehdr_start\): st_value out of bounds$'

# Whether this kernel runs x32 programs.
cat >"$work/probe.c" <<'C'
int main(void) { return 0; }
C
runs_x32=0
if $cc "$work/probe.c" -o "$work/probe" --ld-path="$kel_link" 2>/dev/null &&
   "$work/probe" 2>/dev/null; then
  runs_x32=1
fi
[ $runs_x32 = 1 ] || echo "note: this kernel runs no x32 program: structure checks only"

compiler() { case "$1" in *.cpp) echo "$cxx" ;; *) echo "$cc" ;; esac; }

class_and_machine() {
  llvm-readelf -h "$1" 2>/dev/null |
    awk '/Class:/ { c = $2 } /Machine:/ { $1 = ""; m = $0 } END { print c m }'
}

# Dynamic symbols by name, type and whether defined, leaving out the
# names in $2. (The binding of a copied symbol is the library's in kel's
# links, global in ld.lld's.)
dynamic_symbols() {
  llvm-readelf --dyn-syms "$1" 2>/dev/null |
    awk -v skip="$2" 'BEGIN { n = split(skip, s, "\n"); for (i = 1; i <= n; i++) drop[s[i]] = 1 }
      NF >= 8 && $1 ~ /^[0-9]+:$/ && !($8 in drop) { print $8, $4, ($7 == "UND" ? "UND" : "DEF") }' |
    sort -u
}

# Global and weak symbols of ".symtab" of default visibility by name
# (without version), type and whether defined, leaving out the names in
# $2 and the linkers' own symbols. An indirect function counts as a
# function: ld.lld writes a position-dependent program's one as the
# function at its PLT entry, kel as the indirect function it defines.
global_symbols() {
  llvm-readelf -s "$1" 2>/dev/null |
    awk -v skip="$2" 'BEGIN { n = split(skip, s, "\n"); for (i = 1; i <= n; i++) drop[s[i]] = 1 }
      /^Symbol table .\.symtab/ { t = 1 }
      t && NF >= 8 && ($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" {
        name = $8; sub(/@.*/, "", name)
        type = ($4 == "IFUNC" ? "FUNC" : $4)
        if (!(name in drop)) print name, type, ($7 == "UND" ? "UND" : "DEF") }' |
    grep -v -E '^(_DYNAMIC|_GLOBAL_OFFSET_TABLE_|__ehdr_start|_edata|_end|__bss_start|end|edata|etext|_etext|__dso_handle|__rela_iplt_start|__rela_iplt_end|__init_array_start|__init_array_end|__fini_array_start|__fini_array_end|__preinit_array_start|__preinit_array_end|_TLS_MODULE_BASE_) ' |
    sort -u
}

# Functions of the objects OBJS... with a thread-local access.
tls_functions() {
  local o
  for o in "$@"; do
    llvm-objdump -dr "$o" 2>/dev/null | awk '
      /^[0-9a-f]+ <.*>:$/ { f = $2; gsub(/[<>:]/, "", f) }
      /R_X86_64_(TLSGD|TLSLD|GOTTPOFF|TPOFF32|DTPOFF32|GOTPC32_TLSDESC|TLSDESC_CALL)/ { print f }'
  done | sort -u
}

# The code of function NAME in FILE, without addresses and with the
# position-dependent operands blanked.
function_code() {
  llvm-objdump -d --no-show-raw-insn --disassemble-symbols="$2" "$1" 2>/dev/null |
    sed -n '/^[0-9a-f]* <.*>:$/,$p' | sed -E '1d; s/^ *[0-9a-f]+: *//; s/ *#.*$//;
      s/-?(0x[0-9a-f]+|[0-9]+)\(%rip\)/X(%rip)/g; s/\$[0-9]{5,}/$A/g;
      s/(callq?|jmpq?|j[a-z]+)[[:space:]]+0x[0-9a-f]+/\1 X/; s/[[:space:]]+/ /g' |
    grep -v '^$'
}

check_structure() {
  local label=$1 file=$2 warn kinds extra
  [ "$(class_and_machine "$file")" = "ELF32 Advanced Micro Devices X86-64" ] ||
    fail "$label: not ELFCLASS32 EM_X86_64: $(class_and_machine "$file")"
  warn=$(llvm-readelf -a --dyn-syms -V -u "$file" 2>&1 >/dev/null)
  [ -z "$warn" ] || fail "$label: llvm-readelf: $(echo "$warn" | head -3)"
  if dyn_reloc_rows "$file" "" | grep -q ' R_X86_64_NONE$'; then
    fail "$label: R_X86_64_NONE rows"
  fi
  if command -v eu-elflint >/dev/null; then
    extra=$(elflint_kinds "$file" | grep -v -E "$allowed_kinds")
    [ -z "$extra" ] || fail "$label: eu-elflint: $(echo "$extra" | head -5)"
  fi
}

for row in "${table[@]}"; do
  IFS='|' read -r name sources cflags lib kinds <<<"$row"
  dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  before=$failures
  libflags=""
  if [ -n "$lib" ]; then
    lname=${lib%%=*}
    lsrc=${lib#*=}
    # ld.lld 14 links no x32 shared library: both programs use kel's.
    if ! (cd "$dir" && $(compiler "$lsrc") -c -fPIC -O1 $cflags "$src/$lsrc" -o "lib$lname.o" &&
          $(compiler "$lsrc") -shared -Wl,-soname,lib$lname.so "lib$lname.o" \
            --ld-path="$kel_link" -o "lib$lname.so") 2>"$dir/lib.err"; then
      fail "$name: lib$lname.so: $(head -3 "$dir/lib.err")"
      continue
    fi
    check_link_messages "$name/lib$lname.so" "$dir/lib.err"
    check_structure "$name/lib$lname.so" "$dir/lib$lname.so"
    libflags="-L$dir -Wl,-rpath,$dir -l$lname"
  fi
  for kind in $kinds; do
    case $kind in
      nopie) kflags="-fno-pic"; lflags="-no-pie" ;;
      pie) kflags="-fPIE"; lflags="-pie" ;;
      static) kflags="-fno-pic"; lflags="-static" ;;
    esac
    objs="" driver=$cc
    for s in $sources; do
      o=$dir/$kind-$(basename "${s%.*}").o
      [ "$(compiler "$s")" = "$cxx" ] && driver=$cxx
      $(compiler "$s") -c -O1 $kflags $cflags "$src/$s" -o "$o" || fail "$name/$kind: compiling $s"
      objs="$objs $o"
    done
    if ! $driver $lflags $objs $libflags -ldl --ld-path="$kel_link" \
           -o "$dir/$kind.kel" 2>"$dir/$kind.err"; then
      fail "$name/$kind: kel link: $(head -3 "$dir/$kind.err")"
      continue
    fi
    check_link_messages "$name/$kind" "$dir/$kind.err"
    check_structure "$name/$kind" "$dir/$kind.kel"
    if [ $kind = nopie ]; then
      if ! $driver $lflags $objs $libflags -ldl -fuse-ld=lld -o "$dir/$kind.lld" \
             2>"$dir/$kind.lld.err"; then
        fail "$name/$kind: ld.lld link: $(head -3 "$dir/$kind.lld.err")"
        continue
      fi
      check_dyn_relocs "$name/$kind" "$dir/$kind.kel" "$dir/$kind.lld"
      # Undefined weak symbols kel resolves to 0 (as check_dyn_relocs says).
      zero=$(comm -23 <(undefined_weak_dynamic "$dir/$kind.lld") \
        <(llvm-readelf --dyn-syms "$dir/$kind.kel" 2>/dev/null | awk 'NF >= 8 { print $8 }' | sort -u))
      ds=$(diff <(dynamic_symbols "$dir/$kind.kel" "$zero") <(dynamic_symbols "$dir/$kind.lld" "$zero"))
      [ -z "$ds" ] || fail "$name/$kind: dynamic symbols differ: $(echo "$ds" | grep '^[<>]' | head -4 | tr '\n' ' ')"
      gs=$(diff <(global_symbols "$dir/$kind.kel" "$zero") <(global_symbols "$dir/$kind.lld" "$zero"))
      [ -z "$gs" ] || fail "$name/$kind: global symbols differ: $(echo "$gs" | grep '^[<>]' | head -4 | tr '\n' ' ')"
      for f in $(tls_functions $objs); do
        [ "$(function_code "$dir/$kind.kel" "$f")" = "$(function_code "$dir/$kind.lld" "$f")" ] ||
          fail "$name/$kind: thread-local accesses of $f differ: $(diff <(function_code "$dir/$kind.kel" "$f") <(function_code "$dir/$kind.lld" "$f") | grep '^[<>]' | head -4 | tr '\n' ' ')"
      done
    fi
    if [ $runs_x32 = 1 ]; then
      ref=$dir/nopie.lld
      [ -x "$ref" ] || ref=$dir/nopie.kel
      want=$("$ref" 2>&1; echo "exit $?")
      got=$("$dir/$kind.kel" 2>&1; echo "exit $?")
      [ "$want" = "$got" ] || fail "$name/$kind: prints [$got], the reference prints [$want]"
    fi
  done
  [ $failures = $before ] && echo "ok $name"
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "x32 links agree"
