int f1(int x) { return x + 1; }
int f2(int x) { return x + 2; }
int f3(int x) { return x + 3; }
EOF'''
assert old in s; s=s.replace(old,new)
s=s.replace('''  clang -m32 -O1 -fPIC -shared $use lib.c -o $linker/lib.so 2>$linker/lib.err ||''','''  clang -m32 -O1 -fPIC -shared $use lib.c lib2.c -o $linker/lib.so 2>$linker/lib.err ||''')
old='''clang -m32 -fPIC -shared --ld-path="$kel_link" ext.c -o kel/libext.so &&
  clang -m32 -c pltgot.s -o pltgot.o &&
  clang -m32 -shared --ld-path="$kel_link" pltgot.o kel/libext.so -o kel/pltgot.so 2>pltgot.err ||
  fail "pltgot.so: $(head -3 pltgot.err)"'''
new='''{ clang -m32 -fPIC -shared --ld-path="$kel_link" ext.c -o kel/libext.so &&
    clang -m32 -c pltgot.s -o pltgot.o &&
    clang -m32 -shared -nostdlib --ld-path="$kel_link" pltgot.o kel/libext.so \\
      -o kel/pltgot.so; } 2>pltgot.err || fail "pltgot.so: $(head -3 pltgot.err)"'''
assert old in s; s=s.replace(old,new)
old='''  reldyn=$(section_size $file .rel.dyn)'''
new='''  [ -n "$(section_size $file .rel.plt)" ] || { fail "$file: no .rel.plt"; continue; }
  reldyn=$(section_size $file .rel.dyn)'''
assert old in s; s=s.replace(old,new)
# move the relplt guard before its first use
old='''for file in kel/lib.so kel/main; do
  pltgot=$(dyn_value $file PLTGOT)'''
new='''for file in kel/lib.so kel/main; do
  [ -n "$(section_size $file .rel.plt)" ] || { fail "$file: no .rel.plt"; continue; }
  pltgot=$(dyn_value $file PLTGOT)'''
assert old in s; s=s.replace(old,new)
s=s.replace('''  [ -n "$(section_size $file .rel.plt)" ] || { fail "$file: no .rel.plt"; continue; }
  reldyn=$(section_size $file .rel.dyn)''','''  reldyn=$(section_size $file .rel.dyn)''')
open(p,'w').write(s)
