#!/bin/bash
# The structure of i386 outputs of kel-link, read with the llvm tools:
#   - a PIC shared object's .plt entries jump through 12(%ebx), 16(%ebx),
#     ..., push 0, 8, 16, ... and branch to PLT0; a position-dependent
#     executable's first entry jumps through .got.plt+12 and branches back
#     by -32; a function reached through the PLT and the GOT gets an
#     8-byte .plt.got entry and no .plt entry;
#   - the dynamic section has DT_PLTGOT, DT_JMPREL, DT_PLTRELSZ, DT_PLTREL
#     and DT_REL/DT_RELSZ that leave out .rel.plt; the exception frames
#     hold an FDE covering .plt; kel-nm --plt-symbols lists the "name@plt"
#     labels llvm-objdump shows, on kel-link's outputs and ld.lld's;
#   - a VxWorks executable with n PLT entries has a .rel.plt.unloaded of
#     (2 + 2n) records against _GLOBAL_OFFSET_TABLE_ and
#     _PROCEDURE_LINKAGE_TABLE_, linked to .symtab and .plt, and PLT0
#     padded with no-ops; a VxWorks shared object has none and writes
#     __GOTT_BASE__ global; .tls_data and .tls_vars give their tags;
#   - an IAMCU static program resolves every reference as ld.lld's;
#     FreeBSD output has OS/ABI FreeBSD;
#   - an R_386_TLS_IE_32 access (which ld.lld does not take) runs;
#   - --no-ld-generated-unwind-info leaves out the PLT's FDE, and -z
#     call-nop= places the padding of a relaxed call.
# usage: i386-structure.sh KEL_LINK KEL_NM WORK_DIR
set -u
kel_link=$(realpath "$1")
kel_nm=$(realpath "$2")
work=$3
mkdir -p "$work"
work=$(realpath "$work")
cd "$work" || exit 1

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# The address of section NAME of FILE, in hexadecimal without 0x.
section_addr() {
  llvm-readelf -S -W "$1" | sed -E 's/^ *\[ *[0-9]+\] *//' |
    awk -v n="$2" '$1 == n { print $3 }'
}
section_size() {
  llvm-readelf -S -W "$1" | sed -E 's/^ *\[ *[0-9]+\] *//' |
    awk -v n="$2" '$1 == n { print $5 }'
}
section_index() {
  llvm-readelf -S -W "$1" | awk -v n="$2" '{ l = $0; sub(/^ *\[ */, "", l); split(l, a, /\] */); split(a[2], b, " "); if (b[1] == n) print a[1] + 0 }'
}
hex() { printf '%x' "$1"; }

# "HEX REST" lines with the number written without leading zeros.
norm() {
  local a rest
  while read -r a rest; do printf '%x %s\n' "$((16#$a))" "$rest"; done
}

# The instructions of .plt, one "ADDRESS: TEXT" line each.
plt_insns() {
  llvm-objdump -d --no-show-raw-insn -j .plt "$1" |
    awk '/^ *[0-9a-f]+:/ { a = $1; $1 = ""; sub(/^ +/, ""); print a, $0 }'
}

# The "name@plt" labels of FILE as llvm-objdump and kel-nm --plt-symbols
# give them: "ADDRESS NAME" lines.
objdump_plt_labels() {
  llvm-objdump -d "$1" | sed -nE 's/^([0-9a-f]+) <(.*@plt)>:$/\1 \2/p' | norm | sort
}
nm_plt_labels() {
  "$kel_nm" --plt-symbols "$1" 2>/dev/null | awk '$NF ~ /@plt$/ { print $1, $NF }' | norm | sort
}

check_plt_labels() {
  local label=$1 file=$2 a b
  a=$(objdump_plt_labels "$file")
  b=$(nm_plt_labels "$file")
  [ -n "$a" ] || fail "$label: llvm-objdump shows no @plt label"
  [ "$a" = "$b" ] || fail "$label: kel-nm --plt-symbols [$(echo $b)], llvm-objdump [$(echo $a)]"
}

dyn_value() {
  llvm-readelf -d "$1" | awk -v t="($2)" '$2 == t { print $3 }'
}

cat >lib.c <<'EOF'
int f1(int), f2(int), f3(int);
int calls(int x) { return f1(x) + f2(x) + f3(x); }
EOF
cat >lib2.c <<'EOF'
int f1(int x) { return x + 1; }
int f2(int x) { return x + 2; }
int f3(int x) { return x + 3; }
EOF
cat >main.c <<'EOF'
int f1(int), f2(int), f3(int);
int main(void) { return f1(1) + f2(2) + f3(3) == 12 ? 0 : 1; }
EOF
cat >pltgot.s <<'EOF'
        .text
        .globl both
        .type both,@function
both:
        call ext@PLT
        movl ext@GOT(%ebx), %eax
        ret
EOF
cat >ext.c <<'EOF'
int ext(void) { return 7; }
EOF

# ---- The PIC and position-dependent PLTs ----
for linker in kel lld; do
  if [ $linker = kel ]; then use="--ld-path=$kel_link"; else use="-fuse-ld=lld"; fi
  mkdir -p $linker
  clang -m32 -O1 -fPIC -shared $use lib.c lib2.c -o $linker/lib.so 2>$linker/lib.err ||
    fail "$linker: lib.so: $(head -3 $linker/lib.err)"
  clang -m32 -O1 -fno-pic -no-pie $use main.c $linker/lib.so -o $linker/main \
    -Wl,-rpath,"$work/$linker" 2>$linker/main.err ||
    fail "$linker: main: $(head -3 $linker/main.err)"
  check_plt_labels "$linker/lib.so" $linker/lib.so
  check_plt_labels "$linker/main" $linker/main
done
[ "$(kel/main; echo $?)" = 0 ] || fail "kel/main does not run"

so=kel/lib.so
plt=$(section_addr $so .plt)
if [ -n "$plt" ]; then
  n=$(( (16#$(section_size $so .plt)) / 16 - 1 ))
  insns=$(plt_insns $so)
  for k in $(seq 1 $n); do
    at=$(( 16#$plt + 16 * k ))
    want="$(hex $at): jmpl *$((8 + 4 * k))(%ebx)"
    echo "$insns" | grep -qxF "$want" || fail "lib.so: no [$want]"
    want="$(hex $((at + 6))): pushl \$$((8 * (k - 1)))"
    echo "$insns" | grep -qxF "$want" || fail "lib.so: no [$want]"
    want="$(hex $((at + 11))): jmp 0x$(hex $((16#$plt))) <.plt>"
    echo "$insns" | grep -qxF "$want" || fail "lib.so: no [$want]"
  done
  [ "$n" -ge 3 ] || fail "lib.so: $n PLT entries"
else
  fail "lib.so: no .plt"
fi

exe=kel/main
plt=$(section_addr $exe .plt)
gotplt=$(section_addr $exe .got.plt)
if [ -n "$plt" ] && [ -n "$gotplt" ]; then
  first=$(( 16#$plt + 16 ))
  insns=$(plt_insns $exe)
  want="$(hex $first): jmpl *$((16#$gotplt + 12))"
  echo "$insns" | grep -qxF "$want" || fail "main: no [$want]"
  # The branch back: e9 and -32 at the entry's byte 11.
  bytes=$(llvm-objdump -d -j .plt "$exe" | awk -v a="$(hex $((first + 11))):" '$1 == a { print $2, $3, $4, $5, $6 }')
  [ "$bytes" = "e9 e0 ff ff ff" ] || fail "main: first entry branches with [$bytes]"
else
  fail "main: no .plt or .got.plt"
fi

for file in kel/lib.so kel/main; do
  [ -n "$(section_size $file .rel.plt)" ] || { fail "$file: no .rel.plt"; continue; }
  pltgot=$(dyn_value $file PLTGOT)
  [ "$pltgot" = "0x$(section_addr $file .got.plt | sed 's/^0*//')" ] ||
    fail "$file: DT_PLTGOT $pltgot"
  jmprel=$(dyn_value $file JMPREL)
  [ "$jmprel" = "0x$(section_addr $file .rel.plt | sed 's/^0*//')" ] ||
    fail "$file: DT_JMPREL $jmprel"
  [ "$(llvm-readelf -d $file | awk '$2 == "(PLTREL)" { print $3 }')" = REL ] ||
    fail "$file: DT_PLTREL is not REL"
  relplt_size=$((16#$(section_size $file .rel.plt)))
  [ "$(llvm-readelf -d $file | awk '$2 == "(PLTRELSZ)" { print $3 }')" = "$relplt_size" ] ||
    fail "$file: DT_PLTRELSZ is not $relplt_size"
  reldyn=$(section_size $file .rel.dyn)
  relsz=$(llvm-readelf -d $file | awk '$2 == "(RELSZ)" { print $3 }')
  if [ -n "$reldyn" ]; then
    [ "$relsz" = "$((16#$reldyn))" ] || fail "$file: DT_RELSZ $relsz, .rel.dyn $((16#$reldyn))"
  fi
  # The PLT's FDE covers it.
  plt=$(section_addr $file .plt)
  end=$(hex $((16#$plt + 16#$(section_size $file .plt))))
  llvm-dwarfdump --eh-frame $file | grep -q "pc=0*$plt\.\.\.0*$end" ||
    fail "$file: no FDE covers .plt ($plt..$end)"
done

# A function reached through the PLT and the GOT: one .plt.got entry.
{ clang -m32 -fPIC -shared --ld-path="$kel_link" ext.c -o kel/libext.so &&
    clang -m32 -c pltgot.s -o pltgot.o &&
    clang -m32 -shared -nostdlib --ld-path="$kel_link" pltgot.o kel/libext.so \
      -o kel/pltgot.so; } 2>pltgot.err || fail "pltgot.so: $(head -3 pltgot.err)"
[ "$(section_size kel/pltgot.so .plt.got)" = 000008 ] ||
  fail "pltgot.so: .plt.got of [$(section_size kel/pltgot.so .plt.got)] bytes"
! objdump_plt_labels kel/pltgot.so | grep -q ' ext@plt$' ||
  fail "pltgot.so: ext has a .plt entry"
llvm-objdump -d --no-show-raw-insn -j .plt.got kel/pltgot.so | grep -q 'jmpl.*(%ebx)' ||
  fail "pltgot.so: the .plt.got entry does not jump through %ebx"

# ---- Options ----
# Without linker-made unwind information no FDE covers .plt.
clang -m32 -O1 -fPIC -shared --ld-path="$kel_link" -Wl,--no-ld-generated-unwind-info \
  lib.c lib2.c -o kel/lib-nounwind.so 2>nounwind.err || fail "nounwind: $(head -3 nounwind.err)"
if [ -f kel/lib-nounwind.so ]; then
  plt=$(section_addr kel/lib-nounwind.so .plt)
  ! llvm-dwarfdump --eh-frame kel/lib-nounwind.so | grep -q "pc=0*$plt\." ||
    fail "nounwind: an FDE covers .plt"
fi
# A relaxed call through the GOT is padded before the call (addr32, the
# default) or after it with -z call-nop=suffix-nop.
cat >callgot.s <<'EOF'
        .text
        .globl _start, target
_start:
        .byte 0xff, 0x15
        .reloc ., R_386_GOT32X, target
        .long 0
        ret
target: ret
EOF
clang -m32 -c callgot.s -o callgot.o || fail "callgot: object"
for nop in default suffix-nop; do
  opt=""
  [ $nop = default ] || opt="-z call-nop=$nop"
  "$kel_link" -m elf_i386 -static $opt callgot.o -o callgot-$nop 2>callgot.err ||
    { fail "callgot $nop: $(head -3 callgot.err)"; continue; }
  # The six bytes at _start, and the call's target.
  bytes=$(llvm-objdump -d callgot-$nop | awk '/^ *[0-9a-f]+:/ { for (i = 2; i <= NF && $i ~ /^[0-9a-f][0-9a-f]$/; i++) printf "%s ", $i }' | cut -c1-17)
  case $nop in
    default) want="67 e8" ;;
    suffix-nop) want="e8 ?? ?? ?? ?? 90" ;;
  esac
  # shellcheck disable=SC2053
  [[ $bytes == $want* ]] || fail "callgot $nop: starts with [$bytes]"
  llvm-objdump -d callgot-$nop | grep -q 'calll.*<target>' || fail "callgot $nop: the call misses target"
done

# ---- VxWorks ----
cat >vx.c <<'EOF'
extern int vf1(int), vf2(int);
int main(void) { return vf1(1) + vf2(2); }
EOF
cat >vxlib.c <<'EOF'
extern int __GOTT_BASE__;
int vf1(int x) { return x + (int)&__GOTT_BASE__; }
int vf2(int x) { return x; }
EOF
cat >vxtls.s <<'EOF'
        .section .tls_data,"aw",@progbits
        .p2align 3
        .long 1, 2
        .section .tls_vars,"aw",@progbits
        .long 3
EOF
mkdir -p vx
clang -target i686-wrs-vxworks -fPIC -c vxlib.c -o vx/vxlib.o &&
  clang -target i686-wrs-vxworks -c vx.c -o vx/vx.o &&
  llvm-mc -filetype=obj -triple i686-wrs-vxworks vxtls.s -o vx/vxtls.o || fail "vx: objects"
"$kel_link" --oformat elf32-i386-vxworks -shared vx/vxlib.o vx/vxtls.o -o vx/libvx.so 2>vx/so.err ||
  fail "vx: libvx.so: $(head -3 vx/so.err)"
"$kel_link" --oformat elf32-i386-vxworks -e main vx/vx.o vx/libvx.so -o vx/exe 2>vx/exe.err ||
  fail "vx: exe: $(head -3 vx/exe.err)"
if [ -f vx/exe ]; then
  n=$(( (16#$(section_size vx/exe .plt)) / 16 - 1 ))
  size=$(section_size vx/exe .rel.plt.unloaded)
  [ -n "$size" ] && [ $((16#$size)) = $(( (2 + 2 * n) * 8 )) ] ||
    fail "vx: .rel.plt.unloaded of [$size] bytes for $n PLT entries"
  hdr=$(llvm-readelf -S -W vx/exe | sed -E 's/^ *\[ *[0-9]+\] *//' | awk '$1 == ".rel.plt.unloaded"')
  link=$(echo "$hdr" | awk '{ print $(NF - 2) }')
  info=$(echo "$hdr" | awk '{ print $(NF - 1) }')
  [ "$link" = "$(section_index vx/exe .symtab)" ] || fail "vx: sh_link $link"
  [ "$info" = "$(section_index vx/exe .plt)" ] || fail "vx: sh_info $info"
  plt=$((16#$(section_addr vx/exe .plt)))
  gotplt=$((16#$(section_addr vx/exe .got.plt)))
  want="$(hex $((plt + 2))) _GLOBAL_OFFSET_TABLE_
$(hex $((plt + 8))) _GLOBAL_OFFSET_TABLE_"
  for s in $(seq 0 $((n - 1))); do
    want="$want
$(hex $((plt + 16 * (s + 1) + 2))) _GLOBAL_OFFSET_TABLE_
$(hex $((gotplt + 12 + 4 * s))) _PROCEDURE_LINKAGE_TABLE_"
  done
  got=$(llvm-readelf -r vx/exe | awk '/^Relocation section/ { s = $3 } s ~ /unloaded/ && $3 == "R_386_32" { print $1, $5 }' | norm)
  [ "$got" = "$want" ] || fail "vx: .rel.plt.unloaded rows [$(echo $got)], want [$(echo $want)]"
  pad=$(llvm-objdump -s -j .plt vx/exe | awk '/^ [0-9a-f]+ / { print $5; exit }')
  [ "$pad" = 90909090 ] || fail "vx: PLT0 ends with [$pad]"
fi
if [ -f vx/libvx.so ]; then
  [ -z "$(section_size vx/libvx.so .rel.plt.unloaded)" ] || fail "vx: libvx.so has .rel.plt.unloaded"
  llvm-readelf -s vx/libvx.so | awk '$8 == "__GOTT_BASE__" && $7 == "UND"' | grep -q GLOBAL ||
    fail "vx: __GOTT_BASE__ is not global in libvx.so"
  tags=$(llvm-readelf -d vx/libvx.so | awk '{ print $1 }' | grep -c '^0x6000001[0-35]$')
  [ "$tags" = 5 ] || fail "vx: $tags of the five TLS tags"
fi

# ---- IAMCU and FreeBSD ----
cat >iamcu.c <<'EOF'
int counter = 5;
int *where = &counter;
static int twice(int x) { return 2 * x; }
int (*fn)(int) = twice;
int _start(void) { return fn(*where) + twice(counter); }
EOF
clang -target i586-intel-elfiamcu -O1 -c iamcu.c -o iamcu.o || fail "iamcu: object"
"$kel_link" -m elf_iamcu -static -Ttext=0x10000 iamcu.o -o iamcu.kel 2>iamcu.err ||
  fail "iamcu: kel-link: $(head -3 iamcu.err)"
ld.lld -m elf_iamcu -static -Ttext=0x10000 iamcu.o -o iamcu.lld || fail "iamcu: ld.lld"
if [ -f iamcu.kel ]; then
  llvm-readelf -h iamcu.kel | grep -q 'EM_IAMCU' || fail "iamcu: machine"
  # Every resolved reference: the code's targets by symbol and the data
  # words by the symbol at their address.
  sym_of() {
    llvm-nm "$1" | awk '$2 != "a" && NF == 3' | norm |
      awk -v a="$(hex $((16#$2)))" '$1 == a { print $3 }' | sort | head -1
  }
  for f in iamcu.kel iamcu.lld; do
    llvm-objdump -d --no-show-raw-insn "$f" | sed -nE 's/.*<([^>+]*)[^>]*>$/\1/p' | grep -v ':$' >"$f.code"
    for w in $(llvm-objdump -s -j .data "$f" | awk 'NR > 4 { for (i = 2; i <= 5; i++) print $i }'); do
      le=$(echo "$w" | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/')
      sym_of "$f" "$le"
    done >"$f.data"
  done
  cmp -s iamcu.kel.code iamcu.lld.code || fail "iamcu: code targets [$(echo $(cat iamcu.kel.code))] vs [$(echo $(cat iamcu.lld.code))]"
  cmp -s iamcu.kel.data iamcu.lld.data || fail "iamcu: data words [$(echo $(cat iamcu.kel.data))] vs [$(echo $(cat iamcu.lld.data))]"
fi
echo 'int _start(void) { return 0; }' >fbsd.c
clang -c -target i386-unknown-freebsd fbsd.c -o fbsd.o &&
  "$kel_link" -m elf_i386_fbsd fbsd.o -o fbsd 2>fbsd.err ||
  fail "fbsd: $(head -3 fbsd.err)"
[ -f fbsd ] && { llvm-readelf -h fbsd | grep -q 'OS/ABI: *UNIX - FreeBSD' || fail "fbsd: OS/ABI"; }

# ---- R_386_TLS_IE_32 ----
cat >ie32.c <<'EOF'
#include <stdio.h>
__thread int v32 = 12;
int ie32_get(void);
int main(void) { v32 += 200; printf("%d\n", ie32_get()); return 0; }
EOF
cat >ie32.s <<'EOF'
        .text
        .globl ie32_get
        .type ie32_get,@function
ie32_get:
        pushl %ebx
        call 1f
1:      popl %ebx
        addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
        movl v32@gottpoff(%ebx), %ecx
        movl %gs:0, %eax
        subl %ecx, %eax
        movl (%eax), %eax
        popl %ebx
        ret
        .section .note.GNU-stack,"",@progbits
EOF
for kind in "-static" "-no-pie -fno-pic" "-pie -fPIE"; do
  clang -m32 $kind --ld-path="$kel_link" ie32.c ie32.s -o ie32 2>ie32.err ||
    { fail "ie32 $kind: $(head -3 ie32.err)"; continue; }
  [ "$(./ie32)" = 212 ] || fail "ie32 $kind: prints [$(./ie32)]"
done

[ $failures = 0 ] && echo "ok i386 structure"
exit $((failures != 0))
