#!/usr/bin/env python3
"""Prints what llvm-readelf -h -S -l -s -r -d -V -n -g says about an ELF
file, with what a faithful copy may change taken out: file offsets, the
order and numbers of the sections (links and symbol sections are printed
by section name), the sizes of the symbol and string tables, the section
symbols, the first-global index of the symbol table and the file size of
the RELRO segment.

    normalise.py LLVM_READELF FILE [UNLINKED...]

UNLINKED are names of sections whose link the copier reported it could not
find; their links are left out.
"""
import re
import subprocess
import sys

llvm_readelf, path = sys.argv[1], sys.argv[2]
unlinked = set(sys.argv[3:])
res = subprocess.run([llvm_readelf, "-W", "-h", "-S", "-l", "-s", "-r", "-d", "-V",
                      "-n", "-g", path], capture_output=True, text=True,
                     errors="replace")
lines = res.stdout.splitlines()

SECTION = re.compile(
    r"^\s*\[\s*(\d+)\]\s(\S*)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+"
    r"([0-9a-f]+)\s+([0-9a-f]+)\s+([A-Za-z]*)\s+(\d+)\s+(\d+)\s+(\d+)$")
names = {}
alloc = set()
for ln in lines:
    m = SECTION.match(ln)
    if m:
        names[int(m.group(1))] = m.group(2)
        if "A" in m.group(8):
            alloc.add(m.group(2))
phdr_types = []
TABLES = {".symtab", ".strtab", ".shstrtab", ".symtab_shndx"}


def sname(i):
    return names.get(int(i), "#" + i)


out = []
reloc_blocks = []
mode = None
sections = []
for ln in lines:
    if ln.startswith("Section Headers:"):
        mode = "sections"
        continue
    if ln.startswith("Symbol table '"):
        mode = "symtab" if "'.symtab'" in ln else "dynsym"
        if mode == "symtab":
            ln = re.sub(r"contains \d+ entries", "contains * entries", ln)
        out.append(ln)
        continue
    if ln.startswith("Relocation section '") or ln.startswith("Dynamic section"):
        mode = "relocs" if ln.startswith("Reloc") else "dynamic"
        ln = re.sub(r" at offset 0x[0-9a-f]+", "", ln)
        if mode == "relocs":
            # Relocation sections are compared in name order.
            block = [ln]
            reloc_blocks.append(block)
        else:
            out.append(ln)
        continue
    if mode == "relocs" and not ln.strip():
        continue
    if re.match(r"^\S", ln) and mode in ("sections",):
        mode = None
    if ln.startswith("Program Headers:"):
        mode = "phdrs"
    elif ln.startswith(" Section to Segment") or ln.startswith("COMDAT group") \
            or ln.startswith("Version") or ln.startswith("Displaying notes") \
            or ln.startswith("ELF Header:") or ln.startswith("There are"):
        mode = "other"

    if mode == "sections":
        m = SECTION.match(ln)
        if not m:
            continue
        nr, name, typ, addr, off, size, es, flg, lk, inf, al = m.groups()
        # Header 0 holds only counts of what the writer numbers.
        if name == ".shstrtab" or nr == "0":
            continue
        # Empty sections of OS-specific types are not linked by copying.
        if size == "000000" and (typ.startswith("LLVM_") or
                                 typ.startswith("GNU_") or "LOOS" in typ):
            unlinked.add(name)
        if name in TABLES:
            size = "*"
        # The writer gives ".gnu.hash" the entry size of its class (4 in
        # 32-bit files, where ld.lld leaves 0).
        if typ == "GNU_HASH":
            es = "*"
        if typ == "SYMTAB" or typ == "GROUP":
            inf = "*"
        elif "I" in flg or typ in ("REL", "RELA"):
            inf = sname(inf) if inf != "0" else "0"
        link = "*" if name in unlinked else (sname(lk) if lk != "0" else "0")
        sections.append(" ".join(
            ["S", name, typ, addr, size, es, flg or "-", link, inf, al]))
        continue
    if mode == "phdrs":
        m = re.match(r"^\s+(\S+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)"
                     r"\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(.*)$", ln)
        if m:
            typ, off, va, pa, fsz, msz, rest = m.groups()
            phdr_types.append(typ)
            if typ == "GNU_RELRO":
                fsz = "*"
            out.append(" ".join(["P", typ, va, pa, fsz, msz, rest]))
            continue
    if mode == "symtab":
        m = re.match(r"^\s*\d+:\s+(\S+)\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)"
                     r"\s?(.*)$", ln)
        if m:
            val, size, typ, bind, vis, ndx, name = m.groups()
            if typ == "SECTION":
                continue
            if ndx.isdigit():
                ndx = sname(ndx)
            out.append(" ".join(["Y", val, size, typ, bind, vis, ndx, name]))
            continue
    if mode == "dynsym":
        m = re.match(r"^\s*\d+:\s+(\S+)\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)"
                     r"\s?(.*)$", ln)
        if m:
            val, size, typ, bind, vis, ndx, name = m.groups()
            if ndx.isdigit():
                ndx = sname(ndx)
            out.append(" ".join(["D", val, size, typ, bind, vis, ndx, name]))
            continue
    if mode == "relocs":
        m = re.match(r"^([0-9a-f]{8,16})\s+([0-9a-f]{8,16})\s+(\S+)\s*(.*)$", ln)
        if m:
            block.append(" ".join(["R", m.group(1), m.group(3), m.group(4)]))
            continue
        if ln.lstrip().startswith("Offset"):
            continue
        mode = None
    # The section-to-segment map: the string and symbol tables are the
    # writer's own, and RELRO's file size may reach non-loaded sections.
    m = re.match(r"^\s+(\d\d|None)\s*(.*)$", ln)
    if mode == "other" and m:
        seg, secs = m.group(1), m.group(2).split()
        if seg == "None":
            secs = sorted(x for x in secs if x in alloc)
        elif int(seg) < len(phdr_types) and phdr_types[int(seg)] == "GNU_RELRO":
            secs = [x for x in secs if x in alloc]
        out.append(" ".join(["M", seg] + secs))
        continue
    if re.match(r"^\s+Number of section headers:", ln) or \
            re.match(r"^There are \d+ section headers", ln):
        continue
    # Everything else, with offsets and section numbers taken out.
    if re.match(r"^\s+Start of section headers:", ln) or \
            re.match(r"^\s+Section header string table index:", ln):
        continue
    ln = re.sub(r"Offset: 0x[0-9a-f]+", "Offset: *", ln)
    ln = re.sub(r"Link: \d+ \(", "Link: (", ln)
    ln = re.sub(r"found at file offset 0x[0-9a-f]+", "found at file offset *",
                ln)
    ln = re.sub(r"\[\s*\d+\]", "[#]", ln)
    out.append(ln)

print("\n".join(sorted(sections)))
print("\n".join(out))
for b in sorted(reloc_blocks):
    print("\n".join(b))
for ln in res.stderr.splitlines():
    print("E", ln.replace(path, "FILE"))
