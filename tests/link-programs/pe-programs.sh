#!/bin/bash
# Windows console programs with no C runtime, linked by kel-link from
# clang objects converted to pei objects and from import libraries made
# readable by lib2pei.py, against lld-link's images of the same inputs:
#   - every relocated field holds what pe_reloc_oracle.py computes from
#     the original objects;
#   - llvm-readobj --coff-imports lists lld-link's DLLs, names and ordinals;
#   - the TLS directory has its size (0x28 PE32+, 0x18 PE32);
#   - llvm-objdump -d shows every direct call on a symbol, and the call of
#     an import declared without dllimport goes through the member's stub;
#   - kel-addr2line answers as llvm-symbolizer does; x64: the function
#     table ascends and each entry equals lld-link's for the same function;
#   - with wine64 (where installed), the x64 program prints and exits as
#     lld-link's does;
#   - the image headers hold lld-link's defaults and what the options ask
#     for; -Ttext is refused; a relocatable output links with lld-link;
#     a DLL has lld-link's exports and its base file names its pointer;
#   - import tables marked by ".idata$N" globals or by __IAT_start__ and
#     __IAT_end__ give directories llvm-readobj reads; embedded commands
#     set the stack and section attributes; a weak external reaches its
#     default; REL32_1 to REL32_5 and ADDR32 fields; GC keeps what the
#     entry reaches and reports what it removes.
# usage: pe-programs.sh KEL_LINK KEL_ADDR2LINE WORK_DIR
set -u
kel_link=$(realpath "$1")
kel_addr2line=$(realpath "$2")
work=$3
here=$(cd "$(dirname "$0")" && pwd)
src=$here/pe
coff=$(cd "$here/../coff" && pwd)
mkdir -p "$work"
work=$(realpath "$work")
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
for tool in lld-link llvm-dlltool llvm-readobj llvm-objdump llvm-symbolizer python3; do
  command -v $tool >/dev/null || { echo "pe-programs.sh: $tool is not installed"; exit 77; }
done

# The import table as llvm-readobj lists it, without its addresses.
imports() {
  llvm-readobj --coff-imports "$1" | grep -E '^ *(Name|Symbol):'
}

# The addresses of the program's functions (name address), from the
# image's symbol table.
functions() {
  llvm-nm "$1" | awk '$2 == "T" && $3 ~ /^_?(put|mainCRTStartup|square|twice)$/ { print $3, $1 }' |
    sort
}

# Each function table entry as "function begin-offset end-offset unwind-bytes",
# the function found by the symbol at its begin address.
unwind_entries() {
  local image=$1
  python3 - "$image" <<'EOF'
import struct, subprocess, sys
image = sys.argv[1]
sys.path.insert(0, sys.argv[0] and '.')
data = open(image, 'rb').read()
pe = struct.unpack_from('<I', data, 0x3c)[0]
nsec = struct.unpack_from('<H', data, pe + 6)[0]
opt = struct.unpack_from('<H', data, pe + 20)[0]
base = struct.unpack_from('<Q', data, pe + 24 + 24)[0]
secs = []
for i in range(nsec):
    o = pe + 24 + opt + 40 * i
    vsize, va, rsize, raw = struct.unpack_from('<IIII', data, o + 8)
    secs.append((va, vsize, raw, rsize))
def read(rva, n):
    for va, vsize, raw, rsize in secs:
        if va <= rva < va + max(vsize, rsize):
            off = rva - va
            return data[raw + off: raw + off + n].ljust(n, b'\0')
    return b'\0' * n
exc_rva, exc_size = struct.unpack_from('<II', data, pe + 24 + 112 + 3 * 8)
names = {}
for line in subprocess.run(['llvm-nm', image], capture_output=True, text=True).stdout.splitlines():
    f = line.split()
    if len(f) == 3 and f[1] in 'Tt':
        names.setdefault(int(f[0], 16) - base, f[2])
table = read(exc_rva, exc_size)
for i in range(exc_size // 12):
    b, e, u = struct.unpack_from('<III', table, 12 * i)
    info = read(u, 4)
    codes = read(u, 4 + 2 * info[2])
    print(names.get(b, '?%x' % b), b, e - b, codes.hex())
EOF
}

build() {  # DIR TRIPLE: compile and convert the units
  local dir=$1 triple=$2
  for u in prog sq tls; do
    clang --target=$triple -fno-addrsig -O1 -g -gdwarf-4 -c "$src/$u.c" -o "$dir/$u.obj" ||
      fail "$triple: compiling $u.c"
    python3 "$coff/obj2pei.py" "$dir/$u.obj" "$dir/$u.pei" || fail "$triple: converting $u.obj"
  done
}

for arch in x64 x86; do
  dir=$work/$arch
  rm -rf "$dir"
  mkdir -p "$dir"
  case $arch in
    x64) triple=x86_64-pc-windows-msvc; emulation=i386pep; def=k32.def; tls=0x28
         dlltool="-m i386:x86-64"; machine=x64 ;;
    x86) triple=i686-pc-windows-msvc; emulation=i386pe; def=k32-i386.def; tls=0x18
         dlltool="-m i386 -k"; machine=x86 ;;
  esac
  build "$dir" $triple
  # The import library from llvm-dlltool, and one from lld-link /implib.
  llvm-dlltool $dlltool -d "$src/$def" -l "$dir/k32.lib" || fail "$arch: llvm-dlltool"
  python3 "$coff/lib2pei.py" "$dir/k32.lib" "$dir/k32.a" || fail "$arch: lib2pei.py"
  # lld-link takes the i386 names decorated, and imports them so.
  implib_def=$def
  [ $arch = x86 ] && implib_def=k32-i386-implib.def
  (cd "$dir" && lld-link /nologo /machine:$machine /dll /noentry /nodefaultlib \
     /def:"$src/$implib_def" /out:k32i.dll /implib:k32i.lib >/dev/null) || fail "$arch: lld-link /implib"
  python3 "$coff/lib2pei.py" "$dir/k32i.lib" "$dir/k32i.a" || fail "$arch: lib2pei.py on /implib"
  (cd "$dir" && lld-link /nologo /machine:$machine /entry:mainCRTStartup /subsystem:console \
     /nodefaultlib /debug:symtab prog.obj sq.obj tls.obj k32.lib /out:lld.exe >lld.log 2>&1) ||
    fail "$arch: lld-link: $(head -3 "$dir/lld.log")"
  (cd "$dir" && lld-link /nologo /machine:$machine /entry:mainCRTStartup /subsystem:console \
     /nodefaultlib prog.obj sq.obj tls.obj k32i.lib /out:lld-i.exe >lld-i.log 2>&1) ||
    fail "$arch: lld-link with the /implib library: $(head -3 "$dir/lld-i.log")"
  for lib in k32 k32i; do
    reference=lld.exe
    [ $lib = k32i ] && reference=lld-i.exe
    out=kel-$lib.exe
    (cd "$dir" && "$kel_link" -m $emulation prog.pei sq.pei tls.pei $lib.a -o $out \
       >kel-$lib.log 2>&1) || { fail "$arch $lib: kel-link: $(head -3 "$dir/kel-$lib.log")"; continue; }
    [ -s "$dir/kel-$lib.log" ] && fail "$arch $lib: kel-link says: $(head -3 "$dir/kel-$lib.log")"
    [ "$(imports "$dir/$out")" = "$(imports "$dir/$reference")" ] ||
      fail "$arch $lib: imports differ from lld-link's:" "$(diff <(imports "$dir/$out") <(imports "$dir/$reference"))"
    llvm-readobj --file-headers "$dir/$out" | grep -q "TLSTableSize: $tls\$" ||
      fail "$arch $lib: TLS directory size is not $tls"
    python3 "$coff/pe_reloc_oracle.py" "$dir/$out" "$dir/prog.obj" "$dir/sq.obj" "$dir/tls.obj" \
      >"$dir/oracle-$lib.log" 2>&1 || fail "$arch $lib: relocated fields: $(head -5 "$dir/oracle-$lib.log")"
  done
  out=$dir/kel-k32.exe
  [ -f "$out" ] || continue
  dis=$(llvm-objdump -d --no-show-raw-insn "$out")
  # Direct calls land on symbols; the call of ExitProcess (no dllimport)
  # reaches the stub, which jumps through the import's address entry.
  bad=$(echo "$dis" | grep -E '\scall[lq]?\s+0x' | grep -v '<' )
  [ -z "$bad" ] || fail "$arch: calls on no symbol: $bad"
  stub=_ExitProcess@4
  [ $arch = x64 ] && stub=ExitProcess
  echo "$dis" | grep -Eq "call[lq]?\s+0x[0-9a-f]+ <$stub>" || fail "$arch: no call to the $stub stub"
  jump=$(echo "$dis" | grep -A1 "<$stub>:" | tail -1)
  case $arch in
    x64) through=$(echo "$jump" | sed -n 's/.*# 0x\([0-9a-f]*\).*/\1/p') ;;
    x86) through=$(printf '%x' "$(echo "$jump" | sed -n 's/.*jmpl\s*\*\([0-9]*\)$/\1/p')") ;;
  esac
  imp=$(llvm-nm "$out" | awk -v s="__imp_$stub" '$3 == s { print $1 }' | sed 's/^0*//')
  [ -n "$imp" ] && [ "$(echo "$through" | sed 's/^0*//')" = "$imp" ] ||
    fail "$arch: the $stub stub [$jump] does not jump through __imp_$stub ($imp)"
  # Source lines of the functions and of places within them.
  addrs=$(functions "$out" | awk '{ print "0x" $2 }')
  for a in $addrs; do addrs="$addrs $(printf '0x%x' $((a + 2)))"; done
  [ -n "$addrs" ] || fail "$arch: no functions in the symbol table"
  want=$(llvm-symbolizer --obj="$out" --no-inlines --relativenames $addrs 2>/dev/null |
         awk 'NR % 3 == 2' | sed 's/:[0-9]*$//' | sed 's|.*/||')
  got=$("$kel_addr2line" -e "$out" $addrs | sed 's|.*/||' | sed 's/ (discriminator.*//')
  [ "$want" = "$got" ] || fail "$arch: kel-addr2line differs from llvm-symbolizer:" "$(diff <(echo "$want") <(echo "$got"))"
  [ $arch = x64 ] || continue
  # The function table: ascending, and as lld-link's for each function.
  unwind_entries "$out" >"$dir/kel.unwind"
  unwind_entries "$dir/lld.exe" >"$dir/lld.unwind"
  sort -c -n -k2 "$dir/kel.unwind" 2>/dev/null || fail "x64: .pdata is not ascending"
  [ "$(awk '{ print $1, $3, $4 }' "$dir/kel.unwind" | sort)" = \
    "$(awk '{ print $1, $3, $4 }' "$dir/lld.unwind" | sort)" ] ||
    fail "x64: function table differs from lld-link's:" \
      "$(diff <(awk '{ print $1, $3, $4 }' "$dir/kel.unwind" | sort) <(awk '{ print $1, $3, $4 }' "$dir/lld.unwind" | sort))"
  [ "$(wc -l <"$dir/kel.unwind")" -ge 2 ] || fail "x64: too few function table entries"
  # Running, where wine64 is installed.
  if command -v wine64 >/dev/null; then
    export WINEPREFIX=$dir/wine WINEDEBUG=-all
    want=$(cd "$dir" && timeout 120 wine64 lld.exe 2>/dev/null; echo "exit $?")
    got=$(cd "$dir" && timeout 120 wine64 kel-k32.exe 2>/dev/null; echo "exit $?")
    [ "$want" = "$got" ] || fail "x64: prints [$got], lld-link's prints [$want]"
    case $want in *gamma*) ;; *) fail "x64: lld-link's program printed [$want]" ;; esac
  else
    echo "SKIP x64: running (no wine64)"
  fi
done

# ---- Options and defaults ----
# Each row: a name, kel-link's options, then the lines llvm-readobj
# --file-headers must show (extended regular expressions, one per "|").
dir=$work/x64
x86=$work/x86
header_rows=(
  "x64-defaults||x64|ImageBase: 0x140000000$|SectionAlignment: 4096$|FileAlignment: 512$|MajorOperatingSystemVersion: 6$|MinorOperatingSystemVersion: 0$|MajorSubsystemVersion: 6$|MinorSubsystemVersion: 0$|Subsystem: IMAGE_SUBSYSTEM_WINDOWS_CUI|SizeOfStackReserve: 1048576$|SizeOfStackCommit: 4096$|SizeOfHeapReserve: 1048576$|SizeOfHeapCommit: 4096$|IMAGE_FILE_LARGE_ADDRESS_AWARE|IMAGE_FILE_EXECUTABLE_IMAGE|IMAGE_FILE_RELOCS_STRIPPED|!DYNAMIC_BASE|!IMAGE_FILE_DLL|AddressOfEntryPoint: 0x1[0-9A-F]{3}$"
  "x86-defaults||x86|ImageBase: 0x400000$|SectionAlignment: 4096$|FileAlignment: 512$|MajorSubsystemVersion: 6$|SizeOfStackReserve: 1048576$|SizeOfHeapCommit: 4096$|IMAGE_FILE_32BIT_MACHINE|!IMAGE_FILE_LARGE_ADDRESS_AWARE|!DYNAMIC_BASE|AddressOfEntryPoint: 0x1[0-9A-F]{3}$"
  "x64-options|--subsystem windows --image-base=0x150000000 --stack 0x200000,0x2000 --heap 0x300000|x64|ImageBase: 0x150000000$|Subsystem: IMAGE_SUBSYSTEM_WINDOWS_GUI|SizeOfStackReserve: 2097152$|SizeOfStackCommit: 8192$|SizeOfHeapReserve: 3145728$|SizeOfHeapCommit: 4096$"
  "x64-entry|-e put --subsystem=console --stack=0x300000|x64|AddressOfEntryPoint: 0x1000$|SizeOfStackReserve: 3145728$|SizeOfStackCommit: 4096$"
  "x86-dll|-shared|x86|ImageBase: 0x10000000$|IMAGE_FILE_DLL|AddressOfEntryPoint: 0x0$"
  "x64-dll|--shared|x64|ImageBase: 0x180000000$|IMAGE_FILE_DLL|AddressOfEntryPoint: 0x0$"
)
for row in "${header_rows[@]}"; do
  IFS='|' read -r -a f <<<"$row"
  name=${f[0]} opts=${f[1]} arch=${f[2]}
  d=$work/$arch
  emulation=i386pep
  [ $arch = x86 ] && emulation=i386pe
  # shellcheck disable=SC2086
  (cd "$d" && "$kel_link" -m $emulation $opts prog.pei sq.pei tls.pei k32.a -o $name.exe \
     >$name.log 2>&1) || { fail "$name: kel-link: $(head -3 "$d/$name.log")"; continue; }
  h=$(llvm-readobj --file-headers "$d/$name.exe")
  for want in "${f[@]:3}"; do
    case $want in
      !*) echo "$h" | grep -Eq "${want#!}" && fail "$name: headers show ${want#!}" ;;
      *) echo "$h" | grep -Eq "$want" || fail "$name: headers lack $want" ;;
    esac
  done
done
# -Ttext has no meaning for an image.
(cd "$dir" && "$kel_link" -m i386pep -Ttext=0x1000 prog.pei sq.pei tls.pei k32.a -o ttext.exe \
   >ttext.log 2>&1) && fail "-Ttext: accepted for PE output"
grep -q -- "-Ttext" "$dir/ttext.log" || fail "-Ttext: no message: $(cat "$dir/ttext.log")"
[ -e "$dir/ttext.exe" ] && fail "-Ttext: an output was written"

# A relocatable link of two units, converted back to COFF, links with
# lld-link into a program importing what lld-link's direct link imports.
(cd "$dir" && "$kel_link" -m i386pep -r prog.pei sq.pei -o rel.pei >rel.log 2>&1) ||
  fail "-r: kel-link: $(head -3 "$dir/rel.log")"
python3 "$coff/pei2obj.py" "$dir/rel.pei" "$dir/rel.obj" || fail "-r: pei2obj.py"
(cd "$dir" && lld-link /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib rel.obj \
   tls.obj k32.lib /out:rel.exe >rel-lld.log 2>&1) || fail "-r: lld-link: $(head -3 "$dir/rel-lld.log")"
[ -f "$dir/rel.exe" ] && { [ "$(imports "$dir/rel.exe")" = "$(imports "$dir/lld.exe")" ] ||
  fail "-r: lld-link's link of the relocatable output imports otherwise"; }
if command -v wine64 >/dev/null && [ -f "$dir/rel.exe" ]; then
  export WINEPREFIX=$dir/wine WINEDEBUG=-all
  want=$(cd "$dir" && timeout 120 wine64 lld.exe 2>/dev/null; echo "exit $?")
  got=$(cd "$dir" && timeout 120 wine64 rel.exe 2>/dev/null; echo "exit $?")
  [ "$want" = "$got" ] || fail "-r: lld-link's link of it prints [$got], not [$want]"
fi
[ "$(llvm-readobj --sections "$dir/rel.obj" | grep -c 'VirtualAddress: 0x0$')" = \
  "$(llvm-readobj --sections "$dir/rel.obj" | grep -c 'VirtualAddress:')" ] ||
  fail "-r: sections not at address 0"

# A DLL with an export directory input: lld-link's exports, and a base
# file naming the one absolute pointer (pointer's field).
clang --target=x86_64-pc-windows-msvc -fno-addrsig -O1 -c "$src/dll.c" -o "$dir/dll.obj" &&
  llvm-mc -triple x86_64-pc-windows-msvc -filetype=obj "$src/edata.s" -o "$dir/edata.obj" ||
  fail "dll: compiling"
for u in dll edata; do python3 "$coff/obj2pei.py" "$dir/$u.obj" "$dir/$u.pei"; done
(cd "$dir" && "$kel_link" -m i386pep -shared --write-base-relocs=mini.base dll.pei edata.pei \
   -o mini.dll >mini.log 2>&1) || fail "dll: kel-link: $(head -3 "$dir/mini.log")"
(cd "$dir" && lld-link /nologo /dll /noentry /nodefaultlib dll.obj edata.obj /out:mini-lld.dll \
   >mini-lld.log 2>&1) || fail "dll: lld-link: $(head -3 "$dir/mini-lld.log")"
exports() { llvm-readobj --coff-exports "$1" | grep -E '^ *(Ordinal|Name):'; }
[ "$(exports "$dir/mini.dll")" = "$(exports "$dir/mini-lld.dll")" ] ||
  fail "dll: exports differ from lld-link's:" "$(diff <(exports "$dir/mini.dll") <(exports "$dir/mini-lld.dll"))"
pointer=$(llvm-nm "$dir/mini.dll" | awk '$3 == "pointer" { print $1 }')
base=$(python3 -c "import struct,sys; d=open(sys.argv[1],'rb').read(); print(' '.join('%x' % v for v in struct.unpack('<%dQ' % (len(d)//8), d)))" "$dir/mini.base")
[ -n "$pointer" ] && [ "$base" = "$(printf '%x' $((0x$pointer - 0x180000000)))" ] ||
  fail "dll: the base file holds [$base], not pointer's place ($pointer)"

# A link that fails leaves the base file named as it was.
echo keep >"$dir/kept.base"
(cd "$dir" && "$kel_link" -m i386pep --write-base-relocs=kept.base prog.pei -o failed.exe \
   >failed.log 2>&1) && fail "base file: a link with undefined symbols succeeded"
[ "$(cat "$dir/kept.base")" = keep ] || fail "base file: a failed link replaced it"
[ -e "$dir/failed.exe" ] && fail "base file: a failed link wrote its image"

# ---- Directories and inputs ----
mc() {  # UNIT: assemble pe/UNIT.s and convert it
  llvm-mc -triple x86_64-pc-windows-msvc -filetype=obj "$src/$1.s" -o "$dir/$1.obj" &&
    python3 "$coff/obj2pei.py" "$dir/$1.obj" "$dir/$1.pei" || fail "$1: assembling"
}
# The value of FIELD in llvm-readobj's headers of IMAGE.
field() { llvm-readobj --file-headers "$1" | awk -v f="$2:" '$1 == f { print $2 }'; }
address() { llvm-nm "$1" | awk -v s="$2" '$3 == s { print $1 }'; }
rva() { printf '0x%X' $((0x$(address "$1" "$2") - 0x140000000)); }
# Import tables found through the globals ".idata$2" to ".idata$6", and
# through the ".idata" section with __IAT_start__ and __IAT_end__.
for unit in idata-symbols idata-iat; do
  mc $unit
  (cd "$dir" && "$kel_link" -m i386pep $unit.pei -o $unit.exe >$unit.log 2>&1) ||
    { fail "$unit: kel-link: $(head -3 "$dir/$unit.log")"; continue; }
  [ "$(imports "$dir/$unit.exe" | tr -s ' ')" = "$(printf ' Name: kernel32.dll\n Symbol: ExitProcess (0)')" ] ||
    fail "$unit: llvm-readobj reads the imports as [$(imports "$dir/$unit.exe")]"
  img=$dir/$unit.exe
  case $unit in
    idata-symbols)
      want="$(rva "$img" '.idata$2') 0x28 $(rva "$img" '.idata$5') 0x10" ;;
    idata-iat)
      idata=$(llvm-objdump -h "$img" | awk '$2 == ".idata" { print $4 }')
      want="$(printf '0x%X' $((0x$idata - 0x140000000))) $(field "$img" ImportTableSize)"
      want="$want $(rva "$img" __IAT_start__) 0x10" ;;
  esac
  got="$(field "$img" ImportTableRVA) $(field "$img" ImportTableSize) $(field "$img" IATRVA) $(field "$img" IATSize)"
  [ "$got" = "$want" ] || fail "$unit: directories 1 and 12 are [$got], not [$want]"
done
# Embedded commands: the stack sizes and section attributes.
mc directives
(cd "$dir" && "$kel_link" -m i386pep directives.pei -o directives.exe >directives.log 2>&1) ||
  fail "directives: kel-link: $(head -3 "$dir/directives.log")"
h=$(llvm-readobj --file-headers "$dir/directives.exe")
echo "$h" | grep -q "SizeOfStackReserve: 2097152$" && echo "$h" | grep -q "SizeOfStackCommit: 8192$" ||
  fail "directives: the stack sizes are not the embedded ones"
sections=$(llvm-readobj --sections "$dir/directives.exe")
flags_of() {
  echo "$sections" | awk -v n="$1" '$1 == "Name:" { cur = $2 } cur == n && /IMAGE_SCN_(MEM|CNT)/ { print $1 }' |
    sort | tr '\n' ' '
}
[ "$(flags_of .mine)" = "IMAGE_SCN_CNT_INITIALIZED_DATA IMAGE_SCN_MEM_READ " ] ||
  fail "directives: .mine is [$(flags_of .mine)], not read-only data"
[ "$(flags_of .run)" = "IMAGE_SCN_CNT_CODE IMAGE_SCN_CNT_INITIALIZED_DATA IMAGE_SCN_MEM_EXECUTE IMAGE_SCN_MEM_READ " ] ||
  fail "directives: .run is [$(flags_of .run)], not read-only code"
# A writable member of another input, which has no commands, keeps .mine
# writable; .run is still code.
mc directives-other
(cd "$dir" && "$kel_link" -m i386pep directives.pei directives-other.pei -o directives2.exe \
  >directives2.log 2>&1) || fail "directives: kel-link: $(head -3 "$dir/directives2.log")"
sections=$(llvm-readobj --sections "$dir/directives2.exe")
[ "$(flags_of .mine)" = "IMAGE_SCN_CNT_INITIALIZED_DATA IMAGE_SCN_MEM_READ IMAGE_SCN_MEM_WRITE " ] ||
  fail "directives: with a writable member of another input, .mine is [$(flags_of .mine)]"
[ "$(flags_of .run)" = "IMAGE_SCN_CNT_CODE IMAGE_SCN_CNT_INITIALIZED_DATA IMAGE_SCN_MEM_EXECUTE IMAGE_SCN_MEM_READ " ] ||
  fail "directives: with another input, .run is [$(flags_of .run)], not read-only code"
# A weak external: its use reaches the default body, or a strong
# definition of another unit when there is one.
for u in weak-def weak-strong; do
  clang --target=x86_64-w64-mingw32 -fno-addrsig -O1 -c "$src/$u.c" -o "$dir/$u.obj" &&
    python3 "$coff/obj2pei.py" "$dir/$u.obj" "$dir/$u.pei" || fail "$u: compiling"
done
for units in "weak-def" "weak-def weak-strong"; do
  out=weak-$(echo $units | wc -w).exe
  peis=$(for u in $units; do echo $u.pei; done)
  objs=$(for u in $units; do echo "$dir/$u.obj"; done)
  # shellcheck disable=SC2086
  (cd "$dir" && "$kel_link" -m i386pep $peis -o $out >weak.log 2>&1) ||
    { fail "weak [$units]: kel-link: $(head -3 "$dir/weak.log")"; continue; }
  target=$(llvm-objdump -d --no-show-raw-insn "$dir/$out" | sed -n 's/.*call.*<\(.*\)>$/\1/p')
  want=helper
  [ "$units" = weak-def ] && want=.weak.helper.default.mainCRTStartup
  [ "$target" = "$want" ] || fail "weak [$units]: the call goes to [$target], not $want"
  # shellcheck disable=SC2086
  python3 "$coff/pe_reloc_oracle.py" "$dir/$out" $objs >"$dir/weak-oracle.log" 2>&1 ||
    fail "weak [$units]: $(head -3 "$dir/weak-oracle.log")"
done
# Fields clang does not write (REL32_1 to REL32_5, ADDR32), in a program
# based low enough for ADDR32.
yaml2obj "$src/fields64.yaml" -o "$dir/fields.obj" &&
  python3 "$coff/obj2pei.py" "$dir/fields.obj" "$dir/fields.pei" || fail "fields: yaml2obj"
(cd "$dir" && "$kel_link" -m i386pep --image-base=0x10000000 prog.pei sq.pei tls.pei fields.pei \
   k32.a -o low.exe >low.log 2>&1) || fail "fields: kel-link: $(head -3 "$dir/low.log")"
python3 "$coff/pe_reloc_oracle.py" "$dir/low.exe" "$dir/prog.obj" "$dir/sq.obj" "$dir/tls.obj" \
  "$dir/fields.obj" >"$dir/low-oracle.log" 2>&1 || fail "fields: $(head -5 "$dir/low-oracle.log")"
for t in REL32_1 REL32_2 REL32_3 REL32_4 REL32_5 ADDR32 ADDR32NB ADDR64 REL32 SECREL; do
  grep -Eq "(^| )$t=[1-9]" "$dir/low-oracle.log" || fail "fields: no $t field checked"
done

# Inline functions and string constants of two C++ units are kept once,
# with one function table entry each, as lld-link keeps them; the other
# copies' associative entries go with their functions.
for u in inline-a inline-b; do
  clang++ --target=x86_64-pc-windows-msvc -fno-addrsig -O1 -c "$src/$u.cpp" -o "$dir/$u.obj" &&
    python3 "$coff/obj2pei.py" "$dir/$u.obj" "$dir/$u.pei" || fail "$u: compiling"
done
(cd "$dir" && "$kel_link" -m i386pep inline-a.pei inline-b.pei -o inline.exe >inline.log 2>&1) ||
  fail "inline: kel-link: $(head -3 "$dir/inline.log")"
[ -s "$dir/inline.log" ] && fail "inline: kel-link says: $(head -3 "$dir/inline.log")"
(cd "$dir" && lld-link /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib /debug:symtab \
   inline-a.obj inline-b.obj /out:inline-lld.exe >inline-lld.log 2>&1) || fail "inline: lld-link"
python3 "$coff/pe_reloc_oracle.py" "$dir/inline.exe" "$dir/inline-a.obj" "$dir/inline-b.obj" \
  >"$dir/inline-oracle.log" 2>&1 || fail "inline: $(head -3 "$dir/inline-oracle.log")"
unwind_entries "$dir/inline.exe" | awk '{ print $1, $3, $4 }' | sort >"$dir/inline.unwind"
unwind_entries "$dir/inline-lld.exe" | awk '{ print $1, $3, $4 }' | sort >"$dir/inline-lld.unwind"
cmp -s "$dir/inline.unwind" "$dir/inline-lld.unwind" ||
  fail "inline: function table differs from lld-link's:" "$(diff "$dir/inline.unwind" "$dir/inline-lld.unwind")"
[ "$(llvm-objdump -d "$dir/inline.exe" | grep -c '^[0-9a-f]* <?scaled@@YAHH@Z>:')" = 1 ] ||
  fail "inline: the inline function is not there once"
# A relocatable link keeps each COMDAT section, associative ones naming
# their sections anew: lld-link, taking inline-b.cpp's copies first, then
# leaves out the others with their function table entries, as in its
# direct link.
(cd "$dir" && "$kel_link" -m i386pep -r inline-a.pei -o inline-r.pei >inline-r.log 2>&1) ||
  fail "inline -r: kel-link: $(head -3 "$dir/inline-r.log")"
python3 "$coff/pei2obj.py" "$dir/inline-r.pei" "$dir/inline-r.obj" &&
  (cd "$dir" && lld-link /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib /debug:symtab \
     inline-b.obj inline-r.obj /out:inline-r.exe >inline-r-lld.log 2>&1 &&
   lld-link /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib /debug:symtab \
     inline-b.obj inline-a.obj /out:inline-ba.exe >>inline-r-lld.log 2>&1) ||
  fail "inline -r: lld-link: $(head -3 "$dir/inline-r-lld.log")"
unwind_entries "$dir/inline-r.exe" | awk '{ print $1, $3, $4 }' | sort >"$dir/inline-r.unwind"
unwind_entries "$dir/inline-ba.exe" | awk '{ print $1, $3, $4 }' | sort >"$dir/inline-ba.unwind"
cmp -s "$dir/inline-r.unwind" "$dir/inline-ba.unwind" ||
  fail "inline -r: function table differs from the direct link's:" "$(diff "$dir/inline-r.unwind" "$dir/inline-ba.unwind")"

# The oracle sees a field changed behind the link's back.
if [ -f "$dir/low.exe" ]; then
  python3 - "$dir/low.exe" "$dir/bad.exe" <<'EOF'
import struct, sys
# The first field of .data: ops[0], the address of square (ADDR64).
data = bytearray(open(sys.argv[1], 'rb').read())
pe = struct.unpack_from('<I', data, 0x3c)[0]
nsec, opt = struct.unpack_from('<H', data, pe + 6)[0], struct.unpack_from('<H', data, pe + 20)[0]
for i in range(nsec):
    o = pe + 24 + opt + 40 * i
    if data[o:o + 8].rstrip(b'\0') == b'.data':
        raw = struct.unpack_from('<I', data, o + 20)[0]
        data[raw] ^= 0x10
open(sys.argv[2], 'wb').write(bytes(data))
EOF
  python3 "$coff/pe_reloc_oracle.py" "$dir/bad.exe" "$dir/prog.obj" "$dir/sq.obj" "$dir/tls.obj" \
    "$dir/fields.obj" >"$dir/bad-oracle.log" 2>&1 && fail "oracle: a changed pointer passes"
  grep -q "ADDR64 against square" "$dir/bad-oracle.log" || fail "oracle: [$(head -3 "$dir/bad-oracle.log")]"
fi

# Garbage collection keeps what the entry reaches and reports the rest.
printf '%s\n' 'int __attribute__((noinline)) used(int x) { return x + 1; }' \
  'int unused(int x) { return x * 5; }' 'int mainCRTStartup(void) { return used(2); }' >"$dir/gc.c"
clang --target=x86_64-pc-windows-msvc -fno-addrsig -O1 -ffunction-sections -c "$dir/gc.c" \
  -o "$dir/gc.obj" && python3 "$coff/obj2pei.py" "$dir/gc.obj" "$dir/gc.pei" || fail "gc: compiling"
(cd "$dir" && "$kel_link" -m i386pep --gc-sections --print-gc-sections gc.pei -o gc.exe >gc.log 2>&1) ||
  fail "gc: kel-link: $(head -3 "$dir/gc.log")"
[ "$(grep -c "Removing unused section '.text' in file 'gc.pei'" "$dir/gc.log")" = 1 ] ||
  fail "gc: reports [$(cat "$dir/gc.log")]"
# A symbol of a removed section stays in the table as an undefined C_HIDDEN.
unused_entry=$(llvm-readobj --symbols "$dir/gc.exe" | grep -A5 'Name: unused$' | tr -s ' \n' ' ')
[ -n "$(address "$dir/gc.exe" used)" ] && case $unused_entry in
  *"Section: IMAGE_SYM_UNDEFINED (0)"*"StorageClass: 0x6A"*) true ;; *) false ;; esac ||
  fail "gc: kept [$(llvm-nm "$dir/gc.exe" | tr '\n' ' ')] [$unused_entry]"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all PE program checks passed"
