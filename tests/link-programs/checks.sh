# Checks the link-program scripts share; they call the script's "fail".

# The kinds of messages eu-elflint gives (numbers and names dropped).
elflint_kinds() {
  eu-elflint --gnu-ld "$1" 2>&1 | grep -v '^No errors$' |
    sed -E "s/0x[0-9a-f]+/N/g; s/[0-9]+/N/g; s/'[^']*'/S/g" |
    sort -u
}

# The dynamic relocation rows by section and type, one "COUNT SECTION
# TYPE" line each, leaving out rows against the symbols named in $2 (one
# a line). R_X86_64_IRELATIVE rows count without their section: kel fills
# them into ".rela.plt" (or ".rela.iplt") from the end, ld.lld into
# ".rela.dyn".
dyn_reloc_rows() {
  llvm-readelf -r "$1" 2>/dev/null |
    awk -v skip="$2" '
      BEGIN { n = split(skip, names, "\n"); for (i = 1; i <= n; i++) drop[names[i]] = 1 }
      /^Relocation section/ { s = $3; gsub("'"'"'", "", s) }
      / R_X86_64_/ && s ~ /^\.rela\.(dyn|plt|iplt)$/ && !(NF >= 5 && ($5 in drop)) {
        print ($3 == "R_X86_64_IRELATIVE" ? "*" : s), $3 }' |
    sort | uniq -c | sed -E 's/^ +//'
}

# Undefined weak dynamic symbols of FILE, one a line.
undefined_weak_dynamic() {
  llvm-readelf --dyn-syms "$1" 2>/dev/null |
    awk '$5 == "WEAK" && $7 == "UND" && NF >= 8 { print $8 }' | sort -u
}

# No dynamic relocation section holds an R_X86_64_NONE row (a row booked
# that the link never wrote), and each has as many rows of each type as
# ld.lld's. An executable's undefined weak symbol that code refers to
# directly resolves to 0 at link time in kel's links (it leaves the
# dynamic symbols) where ld.lld keeps it dynamic: ld.lld's rows against
# such symbols do not count.
check_dyn_relocs() {
  local label=$1 kel_file=$2 lld_file=$3 rk rl zero
  zero=$(comm -23 <(undefined_weak_dynamic "$lld_file") \
    <(llvm-readelf --dyn-syms "$kel_file" 2>/dev/null | awk 'NF >= 8 { print $8 }' | sort -u))
  rk=$(dyn_reloc_rows "$kel_file" "")
  rl=$(dyn_reloc_rows "$lld_file" "$zero")
  if echo "$rk" | grep -q ' R_X86_64_NONE$'; then
    fail "$label: R_X86_64_NONE rows: $(echo $rk)"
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
