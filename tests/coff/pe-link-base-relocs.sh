#!/bin/bash
# Base files and DLL exports of PE links through kel-link, against
# lld-link on the same inputs:
#   - --write-base-relocs=FILE lists, as symbol + offset, exactly the
#     places of lld-link's .reloc (llvm-readobj --coff-basereloc), apart
#     from those in debugging sections, for x86-64 and i386 programs with
#     pointer tables, strings, function tables and DWARF;
#   - a -shared link of an llvm-mc object holding an .edata export
#     directory has lld-link's --coff-exports: names, ordinals, the
#     forwarder and the RVAs, matched by the symbols they land on.
# usage: pe-link-base-relocs.sh KEL_LINK WORK_DIR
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
for tool in clang llvm-mc lld-link llvm-readobj llvm-nm python3; do
  command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

# Prints each place of a list as "SYMBOL+OFFSET": the places are RVAs, one
# per line, and the symbols llvm-nm's of the image (section and special
# names left out); the place's symbol is the last one at or before it in
# the same output section.
cat > places.py <<'EOF'
import bisect, subprocess, sys
image, base = sys.argv[1], int(sys.argv[2], 0)
syms = []
for line in subprocess.run(['llvm-nm', image], capture_output=True, text=True).stdout.splitlines():
    f = line.split()
    if len(f) == 3 and not f[2].startswith(('.', '$', '@')):
        syms.append((int(f[0], 16) - base, f[2]))
syms.sort()
starts = [a for a, _ in syms]
for line in sys.stdin:
    rva = int(line, 0)
    i = bisect.bisect_right(starts, rva) - 1
    # The smallest name among the symbols at that address.
    a = starts[i] if i >= 0 else None
    names = sorted(n for s, n in syms if s == a) if a is not None else ['?']
    print('%s+%#x' % (names[0], rva - (a or 0)))
EOF
# The RVAs of FILE, a base file of 8-byte little-endian words, outside the
# debugging sections of IMAGE.
cat > base-file.py <<'EOF'
import struct, subprocess, sys
base_file, image = sys.argv[1], sys.argv[2]
data = open(base_file, 'rb').read()
if len(data) % 8:
    sys.exit('base file of %d bytes is not a list of 8-byte words' % len(data))
debug = []
out = subprocess.run(['llvm-readobj', '--sections', image], capture_output=True, text=True).stdout
name = va = size = None
for line in out.splitlines():
    line = line.strip()
    if line.startswith('Name:'):
        name = line.split()[1]
    elif line.startswith('VirtualAddress:'):
        va = int(line.split()[1], 16)
    elif line.startswith('VirtualSize:'):
        size = int(line.split()[1], 16)
    elif line.startswith('Characteristics') and name is not None:
        if name.startswith('.debug'):
            debug.append((va, va + size))
        name = None
for (rva,) in struct.iter_unpack('<Q', data):
    if not any(lo <= rva < hi for lo, hi in debug):
        print('%#x' % rva)
EOF

cat > progmain.c <<'EOF'
int helper(int);
int other(int);
static int counter = 4;
int *counter_ptr = &counter;
int (*table[3])(int) = {helper, other, 0};
const char *names[2] = {"first", "second"};
const char **name_ptr = &names[1];
int mainCRTStartup(void) {
  int s = 0;
  for (int i = 0; table[i] != 0; ++i) s += table[i](i);
  return s + *counter_ptr + (*name_ptr)[0];
}
EOF
cat > proghelp.c <<'EOF'
struct pair { int *a; const char *b; } pairs[2];
static int value = 5;
int helper(int x) { pairs[0].a = &value; return x + value; }
int other(int x) { static const char *msg = "other"; return x * 2 + msg[0]; }
EOF

for arch in x86_64 i386; do
  case $arch in
    x86_64) triple=x86_64-pc-windows-msvc; machine=x64; emul=i386pep; base=0x140000000
            entry=mainCRTStartup ;;
    i386) triple=i686-pc-windows-msvc; machine=x86; emul=i386pe; base=0x400000
          entry=_mainCRTStartup ;;
  esac
  objs="" peis=""
  for u in progmain proghelp; do
    clang --target=$triple -O1 -fno-addrsig -g -gdwarf-4 -c $u.c -o $arch-$u.obj ||
      fail "$arch: compiling $u"
    python3 "$here/obj2pei.py" $arch-$u.obj $arch-$u.pei || fail "$arch: converting $u"
    objs="$objs $arch-$u.obj" peis="$peis $arch-$u.pei"
  done
  lld-link /machine:$machine /nodefaultlib /subsystem:console /entry:${entry#_} \
    /dynamicbase /debug:symtab /out:$arch-lld.exe $objs >$arch-lld.log 2>&1 ||
    fail "$arch: lld-link: $(head -3 $arch-lld.log)"
  "$kel_link" -m $emul -e $entry --write-base-relocs=$arch.base -o $arch-kel.exe $peis \
    >$arch-kel.log 2>&1 || fail "$arch: kel-link: $(head -3 $arch-kel.log)"
  [ -f $arch-lld.exe ] && [ -f $arch-kel.exe ] && [ -f $arch.base ] || continue
  # ABSOLUTE entries only pad a block.
  llvm-readobj --coff-basereloc $arch-lld.exe |
    awk '/Type:/ { pad = ($2 == "ABSOLUTE") } /Address:/ && !pad { print $2 }' | python3 places.py $arch-lld.exe $base | sort >$arch-want.txt
  python3 base-file.py $arch.base $arch-kel.exe |
    python3 places.py $arch-kel.exe $base | sort >$arch-got.txt
  [ -s $arch-want.txt ] || fail "$arch: lld-link's image has no base relocations"
  cmp -s $arch-got.txt $arch-want.txt ||
    fail "$arch: base file places differ from lld-link's .reloc (< kel, > lld-link):" \
      "$(diff $arch-got.txt $arch-want.txt | head -20)"
  # The whole base file, debugging sections included, has more places.
  n_all=$(($(stat -c %s $arch.base) / 8))
  n_kept=$(wc -l <$arch-got.txt)
  [ "$n_all" -gt "$n_kept" ] || fail "$arch: no base file entry lies in a debugging section"
done

# A DLL whose export directory comes from its input.
cat > edata.s.in <<'EOF'
        .text
        .globl PFXfunc_one
PFXfunc_one:
        movl $1, %eax
        ret
        .globl PFXfunc_two
PFXfunc_two:
        movl $2, %eax
        ret
        .section .edata,"dr"
        .long 0
        .long 0
        .short 0, 0
        .rva dll_name
        .long 5
        .long 3
        .long 3
        .rva eat
        .rva names
        .rva ordinals
eat:
        .rva PFXfunc_one
        .rva PFXfunc_two
        .rva forward_text
names:
        .rva name_fwd
        .rva name_one
        .rva name_two
ordinals:
        .short 2, 0, 1
dll_name: .asciz "edata.dll"
name_fwd: .asciz "Forwarded"
name_one: .asciz "func_one"
name_two: .asciz "func_two"
forward_text: .asciz "OTHER.target"
EOF
# Each export as "ORDINAL NAME SYMBOL+OFFSET" (the RVA by symbol).
cat > exports.py <<'EOF'
import subprocess, sys
image, base = sys.argv[1], sys.argv[2]
out = subprocess.run(['llvm-readobj', '--coff-exports', image], capture_output=True, text=True).stdout
rows, cur = [], {}
for line in out.splitlines():
    line = line.strip()
    for key in ('Ordinal', 'Name', 'RVA'):
        if line.startswith(key + ':'):
            cur[key] = line.split(None, 1)[1] if len(line.split()) > 1 else ''
    if line == '}' and cur:
        rows.append(cur)
        cur = {}
rvas = '\n'.join(r.get('RVA', '0') for r in rows) + '\n'
places = subprocess.run(['python3', 'places.py', image, base], input=rvas, capture_output=True,
                        text=True).stdout.split()
for r, p in zip(rows, places):
    print(r.get('Ordinal'), r.get('Name'), p)
EOF
for arch in x86_64 i386; do
  case $arch in
    x86_64) triple=x86_64-pc-windows-msvc; machine=x64; emul=i386pep; base=0x180000000; pfx="" ;;
    i386) triple=i686-pc-windows-msvc; machine=x86; emul=i386pe; base=0x10000000; pfx=_ ;;
  esac
  sed "s/PFX/$pfx/g" edata.s.in >$arch-edata.s
  llvm-mc -triple $triple -filetype=obj $arch-edata.s -o $arch-edata.obj ||
    fail "$arch: assembling the export directory"
  python3 "$here/obj2pei.py" $arch-edata.obj $arch-edata.pei || fail "$arch: converting"
  lld-link /dll /machine:$machine /nodefaultlib /noentry /safeseh:no /debug:symtab \
    /out:$arch-lld.dll $arch-edata.obj >$arch-lld-dll.log 2>&1 ||
    fail "$arch: lld-link /dll: $(head -3 $arch-lld-dll.log)"
  "$kel_link" -m $emul -shared -o $arch-kel.dll $arch-edata.pei >$arch-kel-dll.log 2>&1 ||
    fail "$arch: kel-link -shared: $(head -3 $arch-kel-dll.log)"
  [ -f $arch-lld.dll ] && [ -f $arch-kel.dll ] || continue
  python3 exports.py $arch-lld.dll $base >$arch-exports-want.txt
  python3 exports.py $arch-kel.dll $base >$arch-exports-got.txt
  grep -q "Forwarded forward_text+0x0" $arch-exports-want.txt ||
    fail "$arch: lld-link's exports lack the forwarder: $(cat $arch-exports-want.txt)"
  [ "$(wc -l <$arch-exports-want.txt)" = 3 ] ||
    fail "$arch: lld-link exports $(wc -l <$arch-exports-want.txt) names, not 3"
  cmp -s $arch-exports-got.txt $arch-exports-want.txt ||
    fail "$arch: exports differ from lld-link's (< kel, > lld-link):" \
      "$(diff $arch-exports-got.txt $arch-exports-want.txt)"
  llvm-readobj --file-headers $arch-kel.dll | grep -q 'IMAGE_FILE_DLL' ||
    fail "$arch: the -shared image is not a DLL"
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all PE base file and export checks passed"
