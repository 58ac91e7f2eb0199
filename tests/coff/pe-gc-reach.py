#!/usr/bin/env python3
"""Predicts what section garbage collection removes from a link of COFF
objects, by walking their relocations from the roots.

Usage: pe-gc-reach.py [--root SYM]... OBJ...

The objects are read in link order.  Of the COMDAT sections with the same
COMDAT symbol only the first is linked (the others are duplicates), and a
global's definition is its first one outside a duplicate (a "??_" string
constant of a duplicate included).  Marking starts from
the sections defining the roots and the sections named .vectors*, .ctors*
or .dtors*, and follows every relocation: a global symbol to its
definition, a local one to its own section.  Unmarked duplicates are
removed like any other section.  Debugging and information
sections, sections without contents, relocations or allocation, and the
.idata*, .pdata*, .xdata* and .rsrc* sections are never removed.

Prints one line per removed section of non-zero size, "OBJ-STEM<TAB>NAME",
then "hidden<TAB>SYMBOL" for each global defined in a removed section."""
import os
import struct
import sys

IMAGE_SCN_CNT_CODE = 0x20
IMAGE_SCN_CNT_INITIALIZED_DATA = 0x40
IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x80
IMAGE_SCN_LNK_INFO = 0x200
IMAGE_SCN_LNK_REMOVE = 0x800
IMAGE_SCN_LNK_COMDAT = 0x1000
IMAGE_SCN_MEM_DISCARDABLE = 0x02000000
C_EXT, C_STAT, C_WEAKEXT = 2, 3, 105
DEBUG_PREFIXES = ('.debug', '.zdebug', '.gnu.linkonce.wi.', '.gnu.linkonce.wt.', '.stab')
KEPT_PREFIXES = ('.idata', '.pdata', '.xdata', '.rsrc')
ROOT_PREFIXES = ('.vectors', '.ctors', '.dtors')


class Obj:
    def __init__(self, path):
        self.stem = os.path.splitext(os.path.basename(path))[0]
        b = open(path, 'rb').read()
        nsec, symptr, nsyms, opt = (struct.unpack_from('<H', b, 2)[0],
                                    struct.unpack_from('<I', b, 8)[0],
                                    struct.unpack_from('<I', b, 12)[0],
                                    struct.unpack_from('<H', b, 16)[0])
        strtab = b[symptr + 18 * nsyms:]

        def string(off):
            return strtab[off:strtab.index(b'\0', off)].decode()

        self.sections = [None]  # by number
        for i in range(nsec):
            o = 20 + opt + 40 * i
            raw = b[o:o + 8].rstrip(b'\0').decode()
            name = string(int(raw[1:])) if raw.startswith('/') else raw
            size, _, relptr, _, nrel, _, chars = struct.unpack_from('<IIIIHHI', b, o + 16)
            relocs = [struct.unpack_from('<I', b, relptr + 10 * k + 4)[0] for k in range(nrel)]
            self.sections.append(dict(name=name, size=size, chars=chars, relocs=relocs,
                                      comdat=None, selection=0, associated=0))
        self.symbols = {}  # index -> (name, section number, class)
        i = 0
        while i < nsyms:
            o = symptr + 18 * i
            if b[o:o + 4] == b'\0\0\0\0':
                name = string(struct.unpack_from('<I', b, o + 4)[0])
            else:
                name = b[o:o + 8].rstrip(b'\0').decode()
            value, secnum, _, sclass, naux = struct.unpack_from('<IhHBB', b, o + 8)
            self.symbols[i] = (name, secnum, sclass)
            if 0 < secnum < len(self.sections):
                sec = self.sections[secnum]
                if sclass == C_STAT and naux == 1 and value == 0 and name == sec['name']:
                    _, _, _, _, number, selection = struct.unpack_from('<IHHIHB', b, o + 18)
                    sec['selection'] = selection
                    sec['associated'] = number
                elif (sec['chars'] & IMAGE_SCN_LNK_COMDAT) and sec['comdat'] is None \
                        and sec['selection'] != 5:
                    sec['comdat'] = name
            i += 1 + naux


def main(argv):
    roots, paths = [], []
    it = iter(argv)
    for a in it:
        if a == '--root':
            roots.append(next(it))
        else:
            paths.append(a)
    objs = [Obj(p) for p in paths]

    # Duplicates: a COMDAT section whose COMDAT symbol an earlier one had,
    # and the associative sections of a duplicate.
    seen, dup = set(), set()
    for o in objs:
        for n, s in enumerate(o.sections[1:], 1):
            if s['comdat'] is not None:
                if s['comdat'] in seen:
                    dup.add((o.stem, n))
                seen.add(s['comdat'])
        for n, s in enumerate(o.sections[1:], 1):
            if s['selection'] == 5 and (o.stem, s['associated']) in dup:
                dup.add((o.stem, n))

    defs = {}
    for o in objs:
        for name, secnum, sclass in o.symbols.values():
            if sclass in (C_EXT, C_WEAKEXT) and secnum > 0 and name not in defs \
                    and (o.stem, secnum) not in dup:
                defs[name] = (o, secnum)

    marked = set()
    work = []

    def mark(o, n):
        if (o.stem, n) not in marked:
            marked.add((o.stem, n))
            work.append((o, n))

    for r in roots:
        if r in defs:
            mark(*defs[r])
    for o in objs:
        for n, s in enumerate(o.sections[1:], 1):
            if s['name'].startswith(ROOT_PREFIXES):
                mark(o, n)
    while work:
        o, n = work.pop()
        for index in o.sections[n]['relocs']:
            if index not in o.symbols:
                continue
            name, secnum, sclass = o.symbols[index]
            if sclass in (C_EXT, C_WEAKEXT):
                if name in defs:
                    mark(*defs[name])
            elif 0 < secnum < len(o.sections):
                mark(o, secnum)

    def never_removed(s):
        name, chars = s['name'], s['chars']
        debug = name.startswith(DEBUG_PREFIXES)
        if chars & IMAGE_SCN_LNK_INFO:
            return True
        if debug and chars & (IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_DISCARDABLE):
            return True
        if name == '.comment' and chars & IMAGE_SCN_MEM_DISCARDABLE:
            return True
        alloc = chars & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_CNT_UNINITIALIZED_DATA) or \
            (chars & IMAGE_SCN_CNT_INITIALIZED_DATA and not debug)
        if not alloc and not s['relocs']:
            return True
        return name.startswith(KEPT_PREFIXES)

    removed = set()
    for o in objs:
        for n, s in enumerate(o.sections[1:], 1):
            if (o.stem, n) in marked or never_removed(s):
                continue
            if s['chars'] & IMAGE_SCN_LNK_REMOVE:
                continue
            removed.add((o.stem, n))
            if s['size'] != 0:
                print('%s\t%s' % (o.stem, s['name']))
    for name, (o, n) in sorted(defs.items()):
        if (o.stem, n) in removed:
            print('hidden\t%s' % name)


if __name__ == '__main__':
    main(sys.argv[1:])
