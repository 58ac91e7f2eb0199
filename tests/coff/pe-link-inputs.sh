#!/bin/bash
# Inputs of PE links through kel-link that are not plain code:
#   - an x86-64 ELF object linked into a PE32+ image: its pointers hold the
#     addresses llvm-nm gives the PE symbols, the PE code reaches its
#     definitions, and its static is in the image's symbol table;
#   - two resource objects (llvm-rc, llvm-cvtres, folded by rsrc-fold.py)
#     give one tree (llvm-readobj --coff-resources): every resource
#     outside their overlap as in lld-link's image of the .res files, the
#     STRING block of both merged, the default manifest gone; two leaves
#     of one resource fail the link with the duplicate-leaf message.
# usage: pe-link-inputs.sh KEL_LINK WORK_DIR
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
for tool in clang llvm-rc llvm-cvtres lld-link llvm-readobj llvm-nm llvm-objdump python3; do
  command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

# The ELF input.
cat > pepart.c <<'EOF'
extern int elf_global;
extern int elf_call(int);
int pe_data[4] = {1, 2, 3, 4};
int pe_func(int x) { return x + 1; }
int *pe_to_elf = &elf_global;
int mainCRTStartup(void) { return elf_call(2) + *pe_to_elf; }
EOF
cat > elfpart.c <<'EOF'
extern int pe_func(int);
extern int pe_data[4];
static int elf_counter = 5;
int (*elf_fptr)(int) = pe_func;
int *elf_dptr = &pe_data[2];
int *elf_local_ptr = &elf_counter;
int elf_global = 42;
int elf_call(int x) { elf_counter += x; return pe_func(x) + elf_counter; }
EOF
clang --target=x86_64-pc-windows-msvc -O1 -fno-addrsig -c pepart.c -o pepart.obj ||
  fail "compiling the PE part"
python3 "$here/obj2pei.py" pepart.obj pepart.pei || fail "converting the PE part"
clang --target=x86_64-linux-gnu -O1 -fno-pic -fno-addrsig -fno-asynchronous-unwind-tables \
  -c elfpart.c -o elfpart.o || fail "compiling the ELF part"
"$kel_link" -m i386pep -o mixed.exe pepart.pei elfpart.o >mixed.log 2>&1 ||
  fail "kel-link of a PE and an ELF input: $(head -3 mixed.log)"
if [ -f mixed.exe ]; then
  # word ADDRESS SIZE: the little-endian word there, from the image.
  word() {
    python3 - mixed.exe "$1" "$2" <<'EOF'
import subprocess, sys
image, addr, size = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3])
out = subprocess.run(['llvm-readobj', '--sections', image], capture_output=True, text=True).stdout
base = int(subprocess.run(['llvm-readobj', '--file-headers', image], capture_output=True,
                          text=True).stdout.split('ImageBase: ')[1].split()[0], 16)
data = open(image, 'rb').read()
va = raw = None
for line in out.splitlines():
    line = line.strip()
    if line.startswith('VirtualAddress:'):
        va = int(line.split()[1], 16) + base
    elif line.startswith('RawDataSize:'):
        size_raw = int(line.split()[1])
    elif line.startswith('PointerToRawData:'):
        raw = int(line.split()[1], 16)
        if va <= addr < va + size_raw:
            print('%x' % int.from_bytes(data[raw + addr - va:raw + addr - va + size], 'little'))
            sys.exit(0)
print('none')
EOF
  }
  llvm-nm mixed.exe >mixed.nm
  addr() { awk -v n="$1" '$3 == n { print $1 }' mixed.nm | sed 's/^0*//'; }
  for s in pe_func pe_data elf_fptr elf_dptr elf_local_ptr elf_counter pe_to_elf elf_global; do
    [ -n "$(addr $s)" ] || fail "no symbol $s in the image: $(cat mixed.nm)"
  done
  grep -q ' d elf_counter$' mixed.nm || fail "the ELF static is not a local data symbol"
  [ "$(word $(addr elf_fptr) 8)" = "$(addr pe_func)" ] ||
    fail "elf_fptr holds $(word $(addr elf_fptr) 8), not pe_func's $(addr pe_func)"
  want=$(printf '%x' $((0x$(addr pe_data) + 8)))
  [ "$(word $(addr elf_dptr) 8)" = "$want" ] ||
    fail "elf_dptr holds $(word $(addr elf_dptr) 8), not pe_data+8's $want"
  [ "$(word $(addr elf_local_ptr) 8)" = "$(addr elf_counter)" ] ||
    fail "elf_local_ptr holds $(word $(addr elf_local_ptr) 8), not elf_counter's"
  [ "$(word $(addr pe_to_elf) 8)" = "$(addr elf_global)" ] ||
    fail "pe_to_elf holds $(word $(addr pe_to_elf) 8), not elf_global's"
  llvm-objdump -d mixed.exe | awk '/<elf_call>:/ { p = 1 } /^$/ { p = 0 } p' |
    grep -q 'call.*<pe_func>' || fail "elf_call does not call pe_func"
  llvm-objdump -d mixed.exe | awk '/<mainCRTStartup>:/ { p = 1 } /^$/ { p = 0 } p' |
    grep -q '<elf_call>' || fail "mainCRTStartup does not reach elf_call"
fi

# Resources.
rsrc_object() {
  llvm-rc -fo $1.res $1.rc && llvm-cvtres /machine:x64 /out:$1.obj $1.res &&
    python3 "$here/rsrc-fold.py" $1.obj $1-fold.obj &&
    python3 "$here/obj2pei.py" $1-fold.obj $1.pei
}
cat > first.rc <<'EOF'
LANGUAGE 0, 0
1 24 { "<default/>" }
LANGUAGE 9, 1
1 RCDATA { "first one\0" }
Zeta RCDATA { "named zeta\0" }
STRINGTABLE { 1 "one" 3 "three" }
5 RCDATA { "fifth" }
EOF
cat > second.rc <<'EOF'
LANGUAGE 9, 1
1 24 { "<english/>" }
2 RCDATA { "second two\0" }
alpha RCDATA { "named alpha\0" }
STRINGTABLE { 2 "two" }
EOF
# What does not overlap, for lld-link.
cat > apart.rc <<'EOF'
LANGUAGE 9, 1
1 RCDATA { "first one\0" }
Zeta RCDATA { "named zeta\0" }
5 RCDATA { "fifth" }
2 RCDATA { "second two\0" }
alpha RCDATA { "named alpha\0" }
1 24 { "<english/>" }
EOF
printf '7 RCDATA { "a" }\n' >dupa.rc
printf '7 RCDATA { "b" }\n' >dupb.rc
for r in first second apart dupa dupb; do
  rsrc_object $r >>rsrc.log 2>&1 || fail "making the resource object $r"
done
echo 'int mainCRTStartup(void) { return 0; }' >rmain.c
clang --target=x86_64-pc-windows-msvc -fno-addrsig -c rmain.c -o rmain.obj &&
  python3 "$here/obj2pei.py" rmain.obj rmain.pei || fail "making the program"
lld-link /machine:x64 /nodefaultlib /subsystem:console /entry:mainCRTStartup \
  /out:apart.exe rmain.obj apart.res >apart.log 2>&1 || fail "lld-link: $(head -3 apart.log)"
"$kel_link" -m i386pep -o rsrc.exe rmain.pei first.pei second.pei >rsrc-kel.log 2>&1 ||
  fail "kel-link of two resource objects: $(head -3 rsrc-kel.log)"
# Each leaf as "TYPE/NAME/LANGUAGE BYTES".
cat > leaves.py <<'EOF'
import subprocess, sys
out = subprocess.run(['llvm-readobj', '--coff-resources', sys.argv[1]], capture_output=True,
                     text=True).stdout
path, where, data, in_data = {}, None, {}, False
for line in out.splitlines():
    s = line.strip()
    for key, level in (('Type: ', 0), ('Name: ', 1), ('Language: ', 2)):
        if s.startswith(key) and s.endswith('['):
            path[level] = s[len(key):-2]
            if level == 2:
                where = '/'.join(path[i] for i in range(3))
                data[where] = ''
    if s.startswith('Data ('):
        in_data = True
    elif in_data and s == ')':
        in_data = False
    elif in_data and ':' in s:
        data[where] += ''.join(s.split(':', 1)[1].split('|')[0].split())
for k in sorted(data):
    print(k, data[k])
EOF
if [ -f rsrc.exe ] && [ -f apart.exe ]; then
  python3 leaves.py apart.exe >want.leaves
  python3 leaves.py rsrc.exe >got.leaves
  [ "$(wc -l <want.leaves)" -ge 6 ] || fail "lld-link's tree has $(wc -l <want.leaves) leaves"
  missing=$(comm -23 want.leaves got.leaves)
  [ -z "$missing" ] || fail "resources outside the overlap differ from lld-link's: $missing"
  extra=$(comm -13 want.leaves got.leaves)
  strings=$(python3 -c "
def counted(t): return '%02X00' % len(t) + ''.join('%02X00' % ord(c) for c in t)
print(''.join(counted(t) for t in ['', 'one', 'two', 'three'] + [''] * 12))")
  [ "$extra" = "STRINGTABLE (ID 6)/(ID 1)/(ID 1033) $strings" ] ||
    fail "beyond lld-link's tree there should be the merged STRING block alone: $extra"
  grep -q '^MANIFEST (ID 24)/(ID 1)/(ID 0) ' got.leaves && fail "the default manifest stayed"
fi
"$kel_link" -m i386pep -o dup.exe rmain.pei dupa.pei dupb.pei >dup.log 2>&1 &&
  fail "a duplicate leaf links"
grep -q '.rsrc merge failure: duplicate leaf' dup.log ||
  fail "a duplicate leaf is not reported: $(head -3 dup.log)"

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all PE input checks passed"
