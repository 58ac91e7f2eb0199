#!/bin/bash
# Relocatable PE links through kel-link (-r), turned back into COFF
# objects by pei2obj.py:
#   - the output keeps every relocation of the inputs, against the same
#     targets (llvm-readobj -r --symbols), and lld-link links it into code
#     whose llvm-objdump -d equals that of lld-link's direct link of the
#     inputs, apart from addresses and padding;
#   - of C++ objects sharing COMDATs one copy stays, the function-table
#     entries of the other going with it (also in an image);
#   - with -s only the symbols relocations need are written;
#   - the file symbols and the ".bf" symbols of yaml2obj inputs chain
#     across the inputs, and a tag type the two inputs define alike is
#     written once, the second input's reference pointing at the first's;
#   - a section with 70 000 relocations has the count 0xFFFF, the overflow
#     flag and a first record holding the count + 1.
# usage: pe-link-relocatable.sh KEL_LINK WORK_DIR
set -u
kel_link=$(realpath "$1")
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
for tool in clang llvm-mc yaml2obj lld-link llvm-readobj llvm-objdump python3; do
  command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

# The symbol table of a COFF object, one line per record:
# "INDEX NAME VALUE SECTION CLASS NAUX", each aux record after its symbol
# as "INDEX aux TAG SIZE LINEPTR END" (the words of the symbol form).
cat > symtab.py <<'EOF'
import struct, sys
b = open(sys.argv[1], 'rb').read()
symptr, nsyms = struct.unpack_from('<II', b, 8)
strtab = b[symptr + 18 * nsyms:]
i = 0
while i < nsyms:
    o = symptr + 18 * i
    if b[o:o + 4] == b'\0\0\0\0':
        off = struct.unpack_from('<I', b, o + 4)[0]
        name = strtab[off:strtab.index(b'\0', off)].decode()
    else:
        name = b[o:o + 8].rstrip(b'\0').decode()
    value, sec, typ, cls, naux = struct.unpack_from('<IhHBB', b, o + 8)
    print(i, name or '-', value, sec, cls, naux)
    for k in range(naux):
        a = o + 18 * (k + 1)
        print(i + 1 + k, 'aux', *struct.unpack_from('<IIII', b, a))
    i += 1 + naux
EOF
# Each relocation of a COFF object as "SECTION TYPE SYMBOL", by
# llvm-readobj -r.
relocs() {
  llvm-readobj -r "$1" | awk '/Section \(/ { s = $3 } /^ *0x/ { print s, $2, $3 }'
}
# The code of an image, per function, without addresses, displacements,
# encodings and padding (int3 and nop fill, zero bytes): "<FUNCTION>:
# instruction" lines, sorted.
code() {
  llvm-objdump -d --no-leading-addr "$1" |
    awk -F '\t' '/^<.*>:$/ { f = $0; next }
         NF >= 2 && f {
           bytes = $1; sub(/^[ ]+/, "", bytes)
           insn = $2; for (i = 3; i <= NF; ++i) insn = insn " " $i
           if (bytes == "" || bytes ~ /^00/ || insn ~ /^(int3|nop)/) next
           gsub(/0x[0-9a-f]+/, "N", insn); gsub(/[-$ ][0-9]+/, " N", insn)
           print f, insn }' | sort
}

cat > rmain.c <<'EOF'
int helper(int);
int other(int);
static int counter = 4;
int *counter_ptr = &counter;
int (*table[3])(int) = {helper, other, 0};
const char *names[2] = {"first", "second"};
int mainCRTStartup(void) {
  int s = 0;
  for (int i = 0; table[i] != 0; ++i) s += table[i](i);
  return s + *counter_ptr + names[1][0];
}
EOF
cat > rhelp.c <<'EOF'
static int value = 5;
int helper(int x) { return x + value; }
int other(int x) { static const char *msg = "other"; return x * 2 + msg[0]; }
EOF
objs="" peis=""
for u in rmain rhelp; do
  clang --target=x86_64-pc-windows-msvc -O1 -fno-addrsig -c $u.c -o $u.obj ||
    fail "compiling $u"
  python3 "$here/obj2pei.py" $u.obj $u.pei || fail "converting $u"
  objs="$objs $u.obj" peis="$peis $u.pei"
done
"$kel_link" -m i386pep -r -o r.pei $peis >r.log 2>&1 || fail "kel-link -r: $(head -3 r.log)"
python3 "$here/pei2obj.py" r.pei r.obj || fail "pei2obj.py"
if [ -f r.obj ]; then
  for o in $objs; do relocs $o; done | awk '{ $1 = substr($1, 1, index($1 "$", "$") - 1); print }' |
    sort >want-relocs.txt
  relocs r.obj | sort >got-relocs.txt
  [ -s want-relocs.txt ] || fail "the inputs have no relocations"
  cmp -s got-relocs.txt want-relocs.txt ||
    fail "relocations differ from the inputs' (< -r output, > inputs):" \
      "$(diff got-relocs.txt want-relocs.txt | head -20)"
  lld-link /machine:x64 /nodefaultlib /subsystem:console /entry:mainCRTStartup /debug:symtab \
    /out:direct.exe $objs >direct.log 2>&1 || fail "lld-link of the inputs: $(head -3 direct.log)"
  lld-link /machine:x64 /nodefaultlib /subsystem:console /entry:mainCRTStartup /debug:symtab \
    /out:viar.exe r.obj >viar.log 2>&1 || fail "lld-link of the -r output: $(head -3 viar.log)"
  if [ -f direct.exe ] && [ -f viar.exe ]; then
    code direct.exe >direct.code
    code viar.exe >viar.code
    [ -s direct.code ] || fail "no code disassembled"
    cmp -s viar.code direct.code ||
      fail "code linked from the -r output differs (< via -r, > direct):" \
        "$(diff viar.code direct.code | head -20)"
  fi
fi

# C++ objects sharing an inline function and a string constant: one copy
# of each COMDAT stays, with its own function-table entries; the second
# copy's associative .pdata and .xdata go with it.
cat > ca.cpp <<'EOF'
inline int twice(int x) { return 2 * x; }
const char *text_a() { return "shared text"; }
int b_side(int);
extern "C" int mainCRTStartup(void) { return twice(3) + b_side(2) + text_a()[0]; }
EOF
cat > cb.cpp <<'EOF'
inline int twice(int x) { return 2 * x; }
const char *text_b() { return "shared text"; }
int b_side(int x) { return twice(x) + text_b()[1]; }
EOF
for u in ca cb; do
  clang++ --target=x86_64-pc-windows-msvc -O0 -fno-addrsig -ffunction-sections -c $u.cpp \
    -o $u.obj || fail "compiling $u"
  python3 "$here/obj2pei.py" $u.obj $u.pei || fail "converting $u"
done
"$kel_link" -m i386pep -r -o c.pei ca.pei cb.pei >c.log 2>&1 || fail "kel-link -r of C++: $(head -3 c.log)"
python3 "$here/pei2obj.py" c.pei c.obj || fail "pei2obj.py of the C++ link"
lld-link /machine:x64 /nodefaultlib /subsystem:console /entry:mainCRTStartup /debug:symtab \
  /out:cdirect.exe ca.obj cb.obj >cdirect.log 2>&1 ||
  fail "lld-link of the C++ inputs: $(head -3 cdirect.log)"
lld-link /machine:x64 /nodefaultlib /subsystem:console /entry:mainCRTStartup /debug:symtab \
  /out:cviar.exe c.obj >cviar.log 2>&1 || fail "lld-link of the C++ -r output: $(head -3 cviar.log)"
if [ -f cdirect.exe ] && [ -f cviar.exe ]; then
  code cdirect.exe >cdirect.code
  code cviar.exe >cviar.code
  cmp -s cviar.code cdirect.code ||
    fail "C++ code linked from the -r output differs (< via -r, > direct):" \
      "$(diff cviar.code cdirect.code | head -20)"
  llvm-readobj --unwind cviar.exe | grep -q 'StartAddress: (0x0)' &&
    fail "the function table of the -r output has an entry of a dropped copy"
fi
"$kel_link" -m i386pep -e mainCRTStartup -o c.exe ca.pei cb.pei >cexe.log 2>&1 ||
  fail "kel-link of the C++ inputs: $(head -3 cexe.log)"
if [ -f c.exe ] && [ -f cdirect.exe ]; then
  n=$(llvm-readobj --unwind c.exe | grep -c 'StartAddress:')
  m=$(llvm-readobj --unwind cdirect.exe | grep -c 'StartAddress:')
  [ "$n" = "$m" ] || fail "the image has $n function-table entries, lld-link's $m"
  llvm-readobj --unwind c.exe | grep -q 'StartAddress: (0x0)' &&
    fail "the image's function table has an entry of a dropped copy"
fi

# -s: the globals relocations refer to stay, the others go.
"$kel_link" -m i386pep -r -s -o rs.pei $peis >rs.log 2>&1 || fail "kel-link -r -s: $(head -3 rs.log)"
python3 "$here/pei2obj.py" rs.pei rs.obj || fail "pei2obj.py of the -s output"
if [ -f rs.obj ]; then
  python3 symtab.py rs.obj | awk '$2 != "aux" { print $2 }' | sort -u >rs.names
  for s in helper other table counter_ptr; do
    grep -qx "$s" rs.names || fail "-s dropped $s, which a relocation refers to"
  done
  grep -qx mainCRTStartup rs.names && fail "-s kept mainCRTStartup, which no relocation needs"
  relocs rs.obj | sort >rs-relocs.txt
  cmp -s rs-relocs.txt want-relocs.txt ||
    fail "-s relocations differ from the inputs' (< -s output, > inputs):" \
      "$(diff rs-relocs.txt want-relocs.txt | head -10)"
fi

# File symbols, ".bf" chains and a tag type in two yaml2obj inputs.  The
# tag "pt" (entries 4-9: tag, two members, .eos and the aux records) is
# the same in both; "sv" refers to it through its aux.
for u in ya yb; do
  cat > $u.yaml <<EOF
--- !COFF
header:
  Machine: IMAGE_FILE_MACHINE_AMD64
  Characteristics: [ ]
sections:
  - Name: .text
    Characteristics: [ IMAGE_SCN_CNT_CODE, IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ ]
    Alignment: 16
    SectionData: C3C3
symbols:
  - Name: .file
    Value: 0
    SectionNumber: -2
    SimpleType: IMAGE_SYM_TYPE_NULL
    ComplexType: IMAGE_SYM_DTYPE_NULL
    StorageClass: IMAGE_SYM_CLASS_FILE
    File: $u.c
  - Name: .text
    Value: 0
    SectionNumber: 1
    SimpleType: IMAGE_SYM_TYPE_NULL
    ComplexType: IMAGE_SYM_DTYPE_NULL
    StorageClass: IMAGE_SYM_CLASS_STATIC
    SectionDefinition:
      Length: 2
      NumberOfRelocations: 0
      NumberOfLinenumbers: 0
      CheckSum: 0
      Number: 0
  - Name: pt
    Value: 0
    SectionNumber: -2
    SimpleType: IMAGE_SYM_TYPE_STRUCT
    ComplexType: IMAGE_SYM_DTYPE_NULL
    StorageClass: IMAGE_SYM_CLASS_STRUCT_TAG
    FunctionDefinition:
      TagIndex: 0
      TotalSize: 8
      PointerToLinenumber: 0
      PointerToNextFunction: 10
  - Name: x
    Value: 0
    SectionNumber: -2
    SimpleType: IMAGE_SYM_TYPE_INT
    ComplexType: IMAGE_SYM_DTYPE_NULL
    StorageClass: IMAGE_SYM_CLASS_MEMBER_OF_STRUCT
  - Name: y
    Value: 4
    SectionNumber: -2
    SimpleType: IMAGE_SYM_TYPE_INT
    ComplexType: IMAGE_SYM_DTYPE_NULL
    StorageClass: IMAGE_SYM_CLASS_MEMBER_OF_STRUCT
  - Name: .eos
    Value: 8
    SectionNumber: -2
    SimpleType: IMAGE_SYM_TYPE_NULL
    ComplexType: IMAGE_SYM_DTYPE_NULL
    StorageClass: IMAGE_SYM_CLASS_END_OF_STRUCT
    FunctionDefinition:
      TagIndex: 4
      TotalSize: 8
      PointerToLinenumber: 0
      PointerToNextFunction: 0
  - Name: sv_$u
    Value: 0
    SectionNumber: 1
    SimpleType: IMAGE_SYM_TYPE_STRUCT
    ComplexType: IMAGE_SYM_DTYPE_NULL
    StorageClass: IMAGE_SYM_CLASS_STATIC
    FunctionDefinition:
      TagIndex: 4
      TotalSize: 8
      PointerToLinenumber: 0
      PointerToNextFunction: 0
  - Name: f_$u
    Value: 0
    SectionNumber: 1
    SimpleType: IMAGE_SYM_TYPE_NULL
    ComplexType: IMAGE_SYM_DTYPE_FUNCTION
    StorageClass: IMAGE_SYM_CLASS_EXTERNAL
  - Name: .bf
    Value: 0
    SectionNumber: 1
    SimpleType: IMAGE_SYM_TYPE_NULL
    ComplexType: IMAGE_SYM_DTYPE_NULL
    StorageClass: IMAGE_SYM_CLASS_FUNCTION
    bfAndefSymbol:
      Linenumber: 1
      PointerToNextFunction: 0
EOF
  yaml2obj $u.yaml -o $u.obj || fail "yaml2obj $u"
  python3 "$here/obj2pei.py" $u.obj $u.pei || fail "converting $u"
done
"$kel_link" -m i386pep -r -o y.pei ya.pei yb.pei >y.log 2>&1 || fail "kel-link -r of the yaml inputs: $(head -3 y.log)"
python3 "$here/pei2obj.py" y.pei y.obj || fail "pei2obj.py of the yaml link"
if [ -f y.obj ]; then
  python3 symtab.py y.obj >y.tab
  # The file records: the first's value is the index of the second.
  files=$(awk '$2 == ".file" && $5 == 103 { print $1 }' y.tab)
  set -- $files
  if [ $# -ne 2 ]; then
    fail "$# file records: $(cat y.tab)"
  else
    v=$(awk -v i=$1 '$1 == i && $2 != "aux" { print $3 }' y.tab)
    [ "$v" = "$2" ] || fail "the first file record's value is $v, not the second's index $2"
  fi
  # The ".bf" records: the first's aux end index is the second's index.
  bfs=$(awk '$2 == ".bf" && $5 == 101 { print $1 }' y.tab)
  set -- $bfs
  if [ $# -ne 2 ]; then
    fail "$# .bf records: $(cat y.tab)"
  else
    e=$(awk -v i=$(($1 + 1)) '$1 == i && $2 == "aux" { print $6 }' y.tab)
    [ "$e" = "$2" ] || fail "the first .bf's end index is $e, not the second .bf's index $2"
  fi
  # One tag "pt"; both variables' aux tag index is its index.
  tags=$(awk '$2 == "pt" && $5 == 10 { print $1 }' y.tab)
  [ "$(echo $tags | wc -w)" = 1 ] || fail "the tag type is written $(echo $tags | wc -w) times"
  for v in sv_ya sv_yb; do
    i=$(awk -v n=$v '$2 == n { print $1 }' y.tab)
    t=$(awk -v i=$((i + 1)) '$1 == i && $2 == "aux" { print $3 }' y.tab)
    [ -n "$i" ] && [ "$t" = "$tags" ] || fail "$v's tag index is $t, not the tag's $tags"
  done
fi

# 70 000 relocations in one section.
python3 - <<'EOF'
with open('many.s', 'w') as f:
    f.write('        .data\n        .globl many\nmany:\n')
    f.write('        .quad target\n' * 70000)
    f.write('        .text\n        .globl target\ntarget:\n        ret\n')
EOF
llvm-mc -triple x86_64-pc-windows-msvc -filetype=obj many.s -o many.obj || fail "assembling many.s"
python3 "$here/obj2pei.py" many.obj many.pei || fail "converting many"
"$kel_link" -m i386pep -r -o manyr.pei many.pei >many.log 2>&1 || fail "kel-link -r of 70 000 relocations: $(head -3 many.log)"
python3 "$here/pei2obj.py" manyr.pei manyr.obj || fail "pei2obj.py of the 70 000 relocations"
if [ -f manyr.obj ]; then
  python3 - manyr.obj >many.check <<'EOF' || fail "$(cat many.check)"
import struct, sys
b = open(sys.argv[1], 'rb').read()
nsec, opt = struct.unpack_from('<H', b, 2)[0], struct.unpack_from('<H', b, 16)[0]
for i in range(nsec):
    o = 20 + opt + 40 * i
    if b[o:o + 8].rstrip(b'\0') != b'.data':
        continue
    relptr, nrel, chars = struct.unpack_from('<I', b, o + 24)[0], struct.unpack_from('<H', b, o + 32)[0], struct.unpack_from('<I', b, o + 36)[0]
    first = struct.unpack_from('<I', b, relptr)[0]
    if nrel != 0xffff or not chars & 0x01000000 or first != 70001:
        sys.exit('.data: count %#x, characteristics %#x, first record %d' % (nrel, chars, first))
    sys.exit(0)
sys.exit('no .data section')
EOF
  n=$(llvm-readobj -r manyr.obj | grep -c 'IMAGE_REL_AMD64_ADDR64 target')
  [ "$n" = 70000 ] || fail "llvm-readobj reads $n relocations against target, not 70000"
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all PE relocatable-link checks passed"
