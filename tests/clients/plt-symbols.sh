#!/usr/bin/env bash
# kel-nm --plt-symbols against llvm-objdump -d: the "name@plt" symbols it
# lists, with their addresses, are the "<name@plt>" labels of the
# disassembly, for x86-64 and i386 outputs (shared objects lazy and bound
# now, position-dependent and position-independent executables) linked by
# ld.lld and, when KEL-LINK is given, by kel-link.
#   plt-symbols.sh KEL-NM WORKDIR [KEL-LINK]
set -uo pipefail
nm=$1
work=$2
kel_link=${3:-}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failed=0

cat >calls.c <<'C'
extern int f1(int), f2(int), f3(int);
int g(void) { return f1(1) + f2(2) + f3(3); }
C
cat >main.c <<'C'
int g(void);
int main(void) { return g(); }
C
cat >lib.c <<'C'
int f1(int a) { return a; }
int f2(int a) { return a; }
int f3(int a) { return a; }
C

# The outputs TAG-* of one class: clang's FLAGS, ld.lld's EMULATION, and
# the linker clang runs (LD-PATH, empty for ld.lld).
build() {
  local tag=$1 cflags=$2 emulation=$3 ld_path=$4 link
  if [[ -n $ld_path ]]; then
    link="--ld-path=$ld_path"
  else
    link="-fuse-ld=lld"
  fi
  clang $cflags -O1 -fPIC -c calls.c -o "$tag.o" &&
  clang $cflags -fPIC -shared -fuse-ld=lld lib.c -o "lib$tag.so" &&
  if [[ -n $ld_path ]]; then
    clang $cflags $link -shared "$tag.o" -o "$tag-lazy.so" 2>/dev/null &&
    clang $cflags $link -shared -Wl,-z,now "$tag.o" -o "$tag-now.so" 2>/dev/null
  else
    ld.lld -m "$emulation" -shared "$tag.o" -o "$tag-lazy.so" &&
    ld.lld -m "$emulation" -shared -z now "$tag.o" -o "$tag-now.so"
  fi &&
  clang $cflags $link -no-pie main.c "$tag.o" -L. -l"$tag" -o "$tag-pde" 2>/dev/null &&
  clang $cflags $link -pie main.c "$tag.o" -L. -l"$tag" -o "$tag-pie" 2>/dev/null
}

check() {
  local file=$1
  llvm-objdump -d "$file" |
    sed -n 's/^\([0-9a-f]*\) <\(.*@plt\)>:$/\1 \2/p' | sort >ref.out
  "$nm" --plt-symbols -n "$file" 2>nm.err | awk '{print $1, $3}' | sort >kel.out
  if [[ ! -s ref.out ]] || ! diff -u ref.out kel.out >diff.out; then
    echo "FAIL kel-nm --plt-symbols $file"; cat diff.out nm.err
    failed=1
  fi
}

classes=("x86_64::elf_x86_64" "i386:-m32:elf_i386")
for class in "${classes[@]}"; do
  IFS=: read -r tag cflags emulation <<<"$class"
  linkers=(lld)
  [[ -n $kel_link ]] && linkers+=(kel)
  for linker in "${linkers[@]}"; do
    ld_path=
    [[ $linker == kel ]] && ld_path=$kel_link
    if ! build "$tag-$linker" "$cflags" "$emulation" "$ld_path"; then
      echo "FAIL building the $tag outputs of $linker"
      failed=1
      continue
    fi
    for f in lazy.so now.so pde pie; do check "$tag-$linker-$f"; done
  done
done
[[ $failed == 0 ]] && echo "plt-symbols: kel-nm lists llvm-objdump's <name@plt> labels"
exit $failed
