# Checks the link-program scripts share; they call the script's "fail".

# The kinds of messages eu-elflint gives (numbers and names dropped).
elflint_kinds() {
  eu-elflint --gnu-ld "$1" 2>&1 | grep -v '^No errors$' |
    sed -E "s/0x[0-9a-f]+/N/g; s/[0-9]+/N/g; s/'[^']*'/S/g" |
    sort -u
}

# The dynamic relocation rows by section and type, one "COUNT SECTION
# TYPE" line each, leaving out rows against the symbols named in $2 (one
# a line) and JUMP_SLOT rows against those named in $3. IRELATIVE rows
# count without their section: kel fills them into ".rela.plt"/".rel.plt"
# (or ".rela.iplt"/".rel.iplt") from the end, ld.lld into
# ".rela.dyn"/".rel.dyn".
dyn_reloc_rows() {
  llvm-readelf -r "$1" 2>/dev/null |
    awk -v skip="$2" -v slots="${3:-}" '
      BEGIN { n = split(skip, names, "\n"); for (i = 1; i <= n; i++) drop[names[i]] = 1
              n = split(slots, names, "\n"); for (i = 1; i <= n; i++) noslot[names[i]] = 1 }
      /^Relocation section/ { s = $3; gsub("'"'"'", "", s) }
      / R_(X86_64|386)_/ && s ~ /^\.rela?\.(dyn|plt|iplt)$/ && !(NF >= 5 && ($5 in drop)) &&
        !($3 ~ /_JUMP_SLOT$/ && NF >= 5 && ($5 in noslot)) {
        print ($3 ~ /_IRELATIVE$/ ? "*" : s), $3 }' |
    sort | uniq -c | sed -E 's/^ +//'
}

# The symbols of FILE's dynamic relocation rows of TYPE, one a line.
reloc_symbols() {
  llvm-readelf -r "$1" 2>/dev/null | awk -v t="$2" '$3 == t && NF >= 5 { print $5 }' | sort -u
}

# Undefined weak dynamic symbols of FILE, one a line.
undefined_weak_dynamic() {
  llvm-readelf --dyn-syms "$1" 2>/dev/null |
    awk '$5 == "WEAK" && $7 == "UND" && NF >= 8 { print $8 }' | sort -u
}

# No dynamic relocation section holds a NONE row (a row booked
# that the link never wrote), and each has as many rows of each type as
# ld.lld's. An executable's undefined weak symbol that code refers to
# directly resolves to 0 at link time in kel's links (it leaves the
# dynamic symbols) where ld.lld keeps it dynamic: ld.lld's rows against
# such symbols do not count. An i386 function that code reaches both
# through the PLT and the GOT has a ".plt.got" entry in kel's links,
# which jumps through its GOT word, where ld.lld gives it a PLT entry:
# ld.lld's JUMP_SLOT rows against such symbols do not count.
check_dyn_relocs() {
  local label=$1 kel_file=$2 lld_file=$3 rk rl zero pltgot=""
  zero=$(comm -23 <(undefined_weak_dynamic "$lld_file") \
    <(llvm-readelf --dyn-syms "$kel_file" 2>/dev/null | awk 'NF >= 8 { print $8 }' | sort -u))
  if llvm-readelf -S "$kel_file" 2>/dev/null | grep -q ' \.plt\.got '; then
    pltgot=$(comm -12 <(reloc_symbols "$lld_file" R_386_JUMP_SLOT) \
      <(reloc_symbols "$kel_file" R_386_GLOB_DAT))
  fi
  rk=$(dyn_reloc_rows "$kel_file" "")
  rl=$(dyn_reloc_rows "$lld_file" "$zero" "$pltgot")
  if echo "$rk" | grep -qE ' R_(X86_64|386)_NONE$'; then
    fail "$label: NONE rows: $(echo $rk)"
  elif [ "$rk" != "$rl" ]; then
    fail "$label: dynamic relocation rows: kel [$(echo $rk)] ld.lld [$(echo $rl)]"
  fi
}

# A link reports no failed consistency check.
check_link_messages() {
  local label=$1 err=$2
  if grep -q 'assertion fail' "$err" 2>/dev/null; then
    fail "$label: the link says: $(grep 'assertion fail' "$err" | sort -u | head -3)"
  fi
}
