#!/bin/bash
# Section garbage collection through clang and kel-link, against ld.lld
# with -z nostart-stop-gc (the "__start_"/"__stop_" sections are kept
# whole), on units built with one section per function and datum: for
# non-PIE, PIE and shared outputs,
#   - kel reports removing what ld.lld reports removing, apart from empty
#     sections and the groups the link drops as duplicates (one side only
#     prints those) and exception tables of removed functions, which kel
#     removes with their function where ld.lld keeps them;
#   - the programs print alike, and no link reports a failed consistency
#     check;
#   - every frame description starts at a function (or at ".plt", whose
#     description kel writes), as many as ld.lld's, under as many common
#     entries (identical ones merged), and ".eh_frame_hdr" is sorted;
#   - each inline function appears once.
# usage: run-gc.sh KEL_LINK WORK_DIR
set -u
kel_link=$(realpath "$1")
work=$2
src=$(cd "$(dirname "$0")/gc" && pwd)
mkdir -p "$work"
work=$(realpath "$work")
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

units="gc-a.cpp gc-b.cpp gc-c.c"
for kind in nopie pie shared; do
  case $kind in
    nopie) cflags="-fno-pic"; lflags="-no-pie" ;;
    pie) cflags="-fPIE"; lflags="-pie" ;;
    shared) cflags="-fPIC -DSHARED"; lflags="-shared" ;;
  esac
  dir=$work/$kind
  rm -rf "$dir"
  mkdir -p "$dir"
  objs=""
  for u in $units; do
    cc=clang++
    [ "${u##*.}" = c ] && cc=clang
    (cd "$dir" && $cc -c -O1 -ffunction-sections -fdata-sections $cflags \
       "$src/$u" -o "${u%.*}.o") || fail "$kind: compiling $u"
    objs="$objs ${u%.*}.o"
  done
  gc="-Wl,--gc-sections -Wl,--print-gc-sections -Wl,--eh-frame-hdr"
  (cd "$dir" && clang++ $lflags -fuse-ld=lld $gc -Wl,-z,nostart-stop-gc $objs \
     -o out.lld >lld.gc 2>&1) || fail "$kind: ld.lld link: $(head -3 "$dir/lld.gc")"
  (cd "$dir" && clang++ $lflags --ld-path="$kel_link" $gc $objs \
     -o out.kel 2>kel.gc) || fail "$kind: kel link: $(head -3 "$dir/kel.gc")"
  [ -f "$dir/out.kel" ] && [ -f "$dir/out.lld" ] || continue
  before=$failures
  if grep -q 'assertion fail' "$dir/kel.gc"; then
    fail "$kind: the link says: $(grep 'assertion fail' "$dir/kel.gc" | sort -u | head -3)"
  fi
  if [ $kind != shared ]; then
    want=$("$dir/out.lld" 2>&1; echo "exit $?")
    got=$("$dir/out.kel" 2>&1; echo "exit $?")
    [ "$want" = "$got" ] || fail "$kind: prints [$got], ld.lld's prints [$want]"
  fi
  report=$(cd "$dir" && python3 - $kind $objs <<'PY'
import re, subprocess, sys

objs = sys.argv[2:]

def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout

# Per input: section name -> (size, in a group).
sections = {}
for o in objs:
    table = {}
    for line in run("llvm-readelf", "-S", "-W", o).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)"
                     r"\s+[0-9a-f]+\s+(\S*)", line)
        if m:
            table[m.group(1)] = (int(m.group(2), 16), "G" in m.group(3))
    sections[o] = table

# A group member whose name an earlier input's group already has: the
# link drops it as a duplicate before collecting.
def duplicate(o, name):
    for earlier in objs[:objs.index(o)]:
        e = sections[earlier].get(name)
        if e and e[1]:
            return sections[o][name][1]
    return False

lld, kel = set(), set()
for line in open("lld.gc"):
    m = re.match(r".*removing unused section (\S+):\((.*)\)$", line.strip())
    if m and m.group(1) in sections and sections[m.group(1)].get(m.group(2), (0,))[0]:
        lld.add((m.group(1), m.group(2)))
for line in open("kel.gc"):
    m = re.match(r"Removing unused section '(.*)' in file '(.*)'$", line.strip())
    if m and m.group(2) in sections and m.group(1) != ".group":
        kel.add((m.group(2), m.group(1)))
for o, s in sorted(kel - lld):
    if duplicate(o, s):
        continue
    t = s.replace(".gcc_except_table", ".text", 1)
    if s.startswith(".gcc_except_table") and (o, t) in kel and (o, t) in lld:
        continue
    print("only kel removes %s:(%s)" % (o, s))
for o, s in sorted(lld - kel):
    print("only ld.lld removes %s:(%s)" % (o, s))
executable = sys.argv[1] != "shared"
if executable and not any(s == ".text._Z8unused_bi" for _, s in kel):
    print("kel keeps unused_b")

# Frame descriptions: (offset, CIE, start) of each, and the CIEs used.
def frames(f):
    fdes = []
    for line in run("llvm-dwarfdump", "--eh-frame", f).splitlines():
        m = re.match(r"([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ FDE cie=([0-9a-f]+) pc=([0-9a-f]+)\.\.\.", line)
        if m:
            fdes.append((int(m.group(1), 16), m.group(2), int(m.group(3), 16)))
    return fdes

def section_start(f, name):
    for line in run("llvm-readelf", "-S", "-W", f).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)", line)
        if m and m.group(1) == name:
            return int(m.group(2), 16)
    return None

funcs = {int(l.split()[0], 16) for l in run("llvm-nm", "--defined-only", "out.kel").splitlines()
         if len(l.split()) == 3 and l.split()[1] in "tTwWiI"}
plt = section_start("out.kel", ".plt")
kf, lf = frames("out.kel"), frames("out.lld")
plt_fdes = [d for d in kf if d[2] == plt]
for d in kf:
    if d[2] not in funcs and d[2] != plt:
        print("frame description at 0x%x starts at 0x%x, no function" % (d[0], d[2]))
if len(kf) - len(plt_fdes) != len(lf):
    print("%d frame descriptions (%d of .plt), ld.lld %d" % (len(kf), len(plt_fdes), len(lf)))
kcies = {d[1] for d in kf}
if len(kcies) > len({d[1] for d in lf}) + (1 if plt_fdes else 0):
    print("%d common entries, ld.lld %d" % (len(kcies), len({d[1] for d in lf})))

# The search table: ascending starts.
starts = [int(x, 16) for x in re.findall(r"^      initial_location: (0x[0-9a-f]+)",
                                           run("llvm-readelf", "-u", "out.kel"), re.M)]
if len(starts) != len(kf):
    print("%d .eh_frame_hdr entries for %d frame descriptions" % (len(starts), len(kf)))
if starts != sorted(starts) or len(set(starts)) != len(starts):
    print(".eh_frame_hdr not sorted: %s" % [hex(s) for s in starts])

# Inline functions once: one symbol, one frame description.
nm = run("llvm-nm", "out.kel").split("\n")
for name in ("_Z11inline_usedi",):
    hits = [l for l in nm if l.endswith(" " + name)]
    if len(hits) != 1:
        print("%s appears %d times" % (name, len(hits)))
if executable and any(l.endswith(" _Z13inline_unusedi") for l in nm):
    print("inline_unused stays")
PY
)
  [ -z "$report" ] || fail "$kind: $(echo "$report" | head -8 | tr '\n' ';')"
  warn=$(llvm-readelf -a -u "$dir/out.kel" 2>&1 >/dev/null)
  [ -z "$warn" ] || fail "$kind: llvm-readelf: $(echo "$warn" | head -3)"
  [ $failures = $before ] && echo "ok $kind"
done

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "collection agrees"
