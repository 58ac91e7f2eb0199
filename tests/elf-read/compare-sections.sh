#!/usr/bin/env bash
# Compares the sections kel-dump -h reports for one ELF file with the
# section table llvm-readelf -S -W prints: name, size, address, file
# offset, alignment and the flags that both describe.  Prints the
# differences and exits non-zero when there are any; files that are not
# ELF are skipped.
#   compare-sections.sh KEL_DUMP LLVM_READELF FILE
set -u
dump=$1 readelf=$2 file=$3

magic=$(head -c 4 "$file" 2>/dev/null | od -An -c | tr -d ' \n')
[[ $magic == '177ELF' ]] || exit 0

kel_out=$("$dump" -h --elf-index "$file" 2>&1) || {
  echo "$file: kel-dump failed: $(echo "$kel_out" | tail -1)"
  exit 1
}
ref_out=$("$readelf" -S -W "$file" 2>/dev/null) || exit 0

{ echo "$kel_out"; echo '@@@ REFERENCE'; echo "$ref_out"; } | awk -v file="$file" '
function norm(h) { h = tolower(h); sub(/^0x/, "", h); sub(/^0+/, "", h); return h == "" ? "0" : h }
function has(flags, name) { return index(", " flags ", ", ", " name ", ") > 0 }
BEGIN { ref = 0; bad = 0; n = 0 }
/^@@@ REFERENCE/ { ref = 1; next }
!ref && /^ *[0-9]+ / {
  # kel-dump rows: idx name size vma lma off 2**p
  idx = $1; kname[idx] = $2; ksize[idx] = norm($3); kvma[idx] = norm($4)
  koff[idx] = norm($6); kal[idx] = substr($7, 4) + 0
  order[n++] = idx; pending = idx; next
}
!ref && pending != "" { kflags[pending] = $0; sub(/^ +/, "", kflags[pending]); pending = ""; next }
ref && /^ *\[ *[0-9]+\]/ {
  line = $0; sub(/^ *\[ */, "", line); i = line; sub(/\].*/, "", i); sub(/^[0-9]+\] /, "", line)
  m = split(line, f, " ")
  if (m == 9) { name = ""; type = f[1]; addr = f[2]; off = f[3]; size = f[4]; flg = f[6]; al = f[9]
    if (f[6] ~ /^[0-9]+$/) { flg = "" } }
  if (m == 10) { name = f[1]; type = f[2]; addr = f[3]; off = f[4]; size = f[5]; flg = f[7]; al = f[10] }
  else if (m == 9) { name = f[1]; type = f[2]; addr = f[3]; off = f[4]; size = f[5]; flg = ""; al = f[9] }
  else next
  rname[i] = name; rtype[i] = type; raddr[i] = norm(addr); roff[i] = norm(off)
  rsize[i] = norm(size); rflg[i] = flg; ral[i] = al + 0
}
END {
  for (j = 0; j < n; ++j) {
    i = order[j]
    if (!(i in rname)) { print file ": section " i " (" kname[i] ") not in the reference"; bad = 1; continue }
    what = ""
    if (kname[i] != rname[i]) what = what " name " kname[i] "/" rname[i]
    if (rtype[i] != "GROUP" && ksize[i] != rsize[i]) what = what " size " ksize[i] "/" rsize[i]
    if (kvma[i] != raddr[i]) what = what " address " kvma[i] "/" raddr[i]
    if (koff[i] != roff[i]) what = what " offset " koff[i] "/" roff[i]
    al = ral[i] == 0 ? 1 : ral[i]
    p = 1; for (k = 0; k < kal[i]; ++k) p *= 2
    pow2 = 1; while (pow2 < al) pow2 *= 2
    if (pow2 == al && p != al) what = what " alignment " p "/" al
    fl = kflags[i]; rf = rflg[i]
    if (has(fl, "ALLOC") != (index(rf, "A") > 0)) what = what " ALLOC"
    if (has(fl, "CODE") != (index(rf, "X") > 0)) what = what " CODE"
    if (has(fl, "READONLY") == (index(rf, "W") > 0)) what = what " WRITE"
    if (has(fl, "MERGE") != (index(rf, "M") > 0)) what = what " MERGE"
    if (has(fl, "STRINGS") != (index(rf, "S") > 0)) what = what " STRINGS"
    if (has(fl, "THREAD_LOCAL") != (index(rf, "T") > 0)) what = what " TLS"
    if (has(fl, "EXCLUDE") != (index(rf, "E") > 0 || rtype[i] == "GROUP")) what = what " EXCLUDE"
    if (has(fl, "CONTENTS") == (rtype[i] == "NOBITS")) what = what " CONTENTS"
    if (has(fl, "GROUP") != (rtype[i] == "GROUP")) what = what " GROUP"
    if (what != "") { print file ": section " i " (" kname[i] "):" what; bad = 1 }
  }
  exit bad
}'
