#!/bin/bash
# Section garbage collection and duplicate sections of PE links through
# kel-link, on clang objects for x86-64 and i386 (msvc C++, mingw C with
# weak externals) built with one section per function and datum
# (converted by obj2pei.py):
#   - --gc-sections --print-gc-sections removes exactly what
#     pe-gc-reach.py predicts from the original objects (roots -e and -u,
#     the .ctors section, the kinds never removed), and reports no empty
#     section;
#   - a global of a removed section is written undefined with class
#     C_HIDDEN, and the kept ones are defined;
#   - a weak external keeps its default, unless a definition overrides it;
#   - the inline function and the "??_C" string of both C++ objects are
#     linked once, with no multiple-definition report;
#   - COMDATs with the same-size and exact-match selections (llvm-mc) are
#     reported when their copies differ in size or in contents, and are
#     silent when they agree.
# usage: pe-link-gc.sh KEL_LINK WORK_DIR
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
for tool in clang llvm-mc llvm-readobj llvm-objdump llvm-nm python3; do
  command -v $tool >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

cat > gca.cpp <<'EOF'
inline int twice(int x) { return 2 * x; }
const char *text_a() { return "shared text"; }
int used_a(int x) { return twice(x) + 1; }
int unused_a(int x) { return x * 5; }
int table_a[4] = {1, 2, 3, 4};
int unused_table_a[4] = {5, 6, 7, 8};
extern "C" int ctor_fn(void) { return 11; }
extern "C" int only_by_ctor(void) { return 12; }
extern "C" int extra_root(void) { return 13; }
__attribute__((section(".ctors"))) int (*ctor_ptr)(void) = ctor_fn;
int b_side(int);
extern "C" int weak_user(int);
extern "C" int mainCRTStartup(void) {
  return used_a(table_a[1]) + b_side(2) + text_a()[0] + weak_user(1);
}
EOF
cat > gcb.cpp <<'EOF'
inline int twice(int x) { return 2 * x; }
const char *text_b() { return "shared text"; }
static int zero_sized[0];
int b_side(int x) { return twice(x) + text_b()[1]; }
int unused_b(int x) { return twice(x) * 3; }
int *unused_pointer_b = &zero_sized[0];
const int rodata_b[3] = {7, 8, 9};
int reads_rodata_b(int i) { return rodata_b[i]; }
EOF
# A weak external whose default is its only definition, and one that a
# strong definition overrides.
cat > gcw.c <<'EOF'
int __attribute__((weak)) hook(int x) { return x + 100; }
int __attribute__((weak)) overridden(int x) { return x + 200; }
int weak_user(int x) { return hook(x) + overridden(x); }
EOF
echo 'int overridden(int x) { return x - 1; }' >gcs.c
for u in gca gcb gcw gcs; do
  case $u in
    gca|gcb) cc="clang++ --target=x86_64-pc-windows-msvc"; ext=cpp ;;
    *) cc="clang --target=x86_64-w64-mingw32"; ext=c ;;
  esac
  $cc -O0 -fno-addrsig -ffunction-sections -fdata-sections -c $u.$ext -o $u.obj \
    2>>build.log || fail "compiling $u"
  python3 "$here/obj2pei.py" $u.obj $u.pei || fail "converting $u"
done

"$kel_link" -m i386pep --gc-sections --print-gc-sections -e mainCRTStartup \
  -u extra_root -o gc.exe gca.pei gcb.pei gcw.pei gcs.pei >gc.out 2>gc.err ||
  fail "kel-link: $(head -3 gc.err)"
python3 "$here/pe-gc-reach.py" --root mainCRTStartup --root extra_root \
  gca.obj gcb.obj gcw.obj gcs.obj >want.txt || fail "pe-gc-reach.py"

# What kel-link removed: "Removing unused section 'NAME' in file 'FILE'".
sed -n "s/.*Removing unused section '\\([^']*\\)' in file '\\([^']*\\)\\.pei'.*/\\2\t\\1/p" \
  gc.err | sort >got-removed.txt
grep -v '^hidden' want.txt | sort >want-removed.txt
if ! cmp -s got-removed.txt want-removed.txt; then
  fail "removed sections differ from the walk's (< kel-link, > walk):" \
    "$(diff got-removed.txt want-removed.txt | head -20)"
fi
[ -s want-removed.txt ] || fail "the walk predicts nothing removed"
if grep -q 'multiple definition' gc.err; then
  fail "multiple definitions reported: $(grep 'multiple definition' gc.err | head -3)"
fi
if grep -q 'assertion fail' gc.err; then
  fail "the link says: $(grep 'assertion fail' gc.err | sort -u | head -3)"
fi

if [ -f gc.exe ]; then
  llvm-readobj --symbols gc.exe >syms.txt
  # "NAME|SECTION|CLASS" for every symbol record.
  awk '/^  Symbol \{/ { n = "" } /^    Name:/ { n = substr($0, index($0, ":") + 2) }
       /^    Section:/ { s = substr($0, index($0, ":") + 2) }
       /^    StorageClass:/ { print n "|" s "|" substr($0, index($0, ":") + 2) }' \
    syms.txt >syms.tab
  # Globals of removed sections: undefined, class C_HIDDEN (0x6A).
  hidden=$(sed -n 's/^hidden\t//p' want.txt)
  [ -n "$hidden" ] || fail "the walk predicts no hidden symbol"
  for s in $hidden; do
    line=$(awk -F '|' -v n="$s" '$1 == n' syms.tab)
    [ "$line" = "$s|IMAGE_SYM_UNDEFINED (0)|0x6A" ] ||
      fail "symbol $s of a removed section is [$line], not one undefined C_HIDDEN record"
  done
  # The roots and what they reach are defined externals.
  for s in mainCRTStartup extra_root ctor_fn '?used_a@@YAHH@Z' '?b_side@@YAHH@Z'; do
    line=$(awk -F '|' -v n="$s" '$1 == n' syms.tab)
    case "$line" in
      "$s|.text ("*")|External (0x2)") ;;
      *) fail "kept symbol $s is [$line], not one defined external record" ;;
    esac
  done
  # The weak external's default is kept and called, the overridden one's
  # strong definition is called.
  body=$(llvm-objdump -d gc.exe | awk '/<weak_user>:/ { p = 1 } /^$/ { p = 0 } p')
  echo "$body" | grep -q '<.weak.hook.default' || fail "weak_user does not call hook's default"
  echo "$body" | grep -q '<overridden>' || fail "weak_user does not call overridden"
  # One copy of the inline function and of the string.
  n=$(llvm-objdump -d gc.exe | grep -c '<?twice@@YAHH@Z>:')
  [ "$n" = 1 ] || fail "the inline function is linked $n times"
  strings_found=$(python3 -c "import sys; print(open('gc.exe','rb').read().count(b'shared text'))")
  [ "$strings_found" = 1 ] || fail "the string constant is in the image $strings_found times"
fi

# The same objects for i386: what is removed and what is hidden.
for u in gca gcb gcw gcs; do
  case $u in
    gca|gcb) cc="clang++ --target=i686-pc-windows-msvc"; ext=cpp ;;
    *) cc="clang --target=i686-w64-mingw32"; ext=c ;;
  esac
  $cc -O0 -fno-addrsig -ffunction-sections -fdata-sections -c $u.$ext -o i386-$u.obj \
    2>>build.log || fail "i386: compiling $u"
  python3 "$here/obj2pei.py" i386-$u.obj i386-$u.pei || fail "i386: converting $u"
done
"$kel_link" -m i386pe --gc-sections --print-gc-sections -e _mainCRTStartup \
  -u _extra_root -o i386-gc.exe i386-gca.pei i386-gcb.pei i386-gcw.pei i386-gcs.pei \
  >i386-gc.out 2>i386-gc.err || fail "i386: kel-link: $(head -3 i386-gc.err)"
python3 "$here/pe-gc-reach.py" --root _mainCRTStartup --root _extra_root \
  i386-gca.obj i386-gcb.obj i386-gcw.obj i386-gcs.obj >i386-want.txt || fail "i386: pe-gc-reach.py"
sed -n "s/.*Removing unused section '\\([^']*\\)' in file '\\([^']*\\)\\.pei'.*/\\2\t\\1/p" \
  i386-gc.err | sort >i386-got-removed.txt
grep -v '^hidden' i386-want.txt | sort >i386-want-removed.txt
[ -s i386-want-removed.txt ] || fail "i386: the walk predicts nothing removed"
cmp -s i386-got-removed.txt i386-want-removed.txt ||
  fail "i386: removed sections differ from the walk's (< kel-link, > walk):" \
    "$(diff i386-got-removed.txt i386-want-removed.txt | head -20)"
if [ -f i386-gc.exe ]; then
  llvm-readobj --symbols i386-gc.exe |
    awk '/^  Symbol \{/ { n = "" } /^    Name:/ { n = substr($0, index($0, ":") + 2) }
         /^    Section:/ { s = substr($0, index($0, ":") + 2) }
         /^    StorageClass:/ { print n "|" s "|" substr($0, index($0, ":") + 2) }' >i386-syms.tab
  for s in $(sed -n 's/^hidden\t//p' i386-want.txt); do
    line=$(awk -F '|' -v n="$s" '$1 == n' i386-syms.tab)
    [ "$line" = "$s|IMAGE_SYM_UNDEFINED (0)|0x6A" ] ||
      fail "i386: symbol $s of a removed section is [$line], not one undefined C_HIDDEN record"
  done
fi

# Duplicate selections: two objects each with a same-size and an
# exact-match COMDAT; "agree" pairs are equal, the others differ in size
# (same-size) or in contents (exact-match).
cat > sel.s.in <<'EOF'
        .section .data,"dw",same_size,size_agree
        .globl size_agree
size_agree:
        .long SIZE_A
        .section .data,"dw",same_size,size_differ
        .globl size_differ
size_differ:
        .fill FILL, 1, 0
        .section .rdata,"dr",same_contents,contents_agree
        .globl contents_agree
contents_agree:
        .long 7
        .section .rdata,"dr",same_contents,contents_differ
        .globl contents_differ
contents_differ:
        .long CONTENTS
EOF
sed 's/SIZE_A/1/; s/FILL/4/; s/CONTENTS/1/' sel.s.in >sel1.s
sed 's/SIZE_A/2/; s/FILL/8/; s/CONTENTS/2/' sel.s.in >sel2.s
cat >>sel1.s <<'EOF'
        .text
        .globl mainCRTStartup
mainCRTStartup:
        movl size_agree(%rip), %eax
        addl size_differ(%rip), %eax
        addl contents_agree(%rip), %eax
        addl contents_differ(%rip), %eax
        ret
EOF
for u in sel1 sel2; do
  llvm-mc -triple x86_64-pc-windows-msvc -filetype=obj $u.s -o $u.obj ||
    fail "assembling $u"
  python3 "$here/obj2pei.py" $u.obj $u.pei || fail "converting $u"
done
"$kel_link" -m i386pep -e mainCRTStartup -o sel.exe sel1.pei sel2.pei >sel.out 2>sel.err ||
  fail "selection link: $(head -3 sel.err)"
grep -q "sel2.pei: duplicate section \`.data' has different size" sel.err ||
  fail "same-size COMDATs of different sizes are not reported: $(cat sel.err)"
grep -q "sel2.pei: duplicate section \`.rdata' has different contents" sel.err ||
  fail "exact-match COMDATs of different contents are not reported: $(cat sel.err)"
n=$(grep -c 'duplicate section' sel.err)
[ "$n" = 2 ] || fail "$n duplicate reports where 2 were due: $(cat sel.err)"
if [ -f sel.exe ]; then
  # The first copy of each is the one linked.
  llvm-nm sel.exe >sel.nm
  for s in size_agree size_differ contents_agree contents_differ; do
    n=$(grep -c " $s\$" sel.nm)
    [ "$n" = 1 ] || fail "$s is in the image $n times"
  done
fi

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all PE GC checks passed"
