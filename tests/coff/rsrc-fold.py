#!/usr/bin/env python3
"""Folds the two resource sections of a COFF object made by llvm-cvtres
(".rsrc$01": the directory tree, whose data entries are relocated against
the symbols of ".rsrc$02": the resource data) into one ".rsrc" section:
the data goes after the tree (at a multiple of 8), the data symbols move
into the one section, and the relocations keep their places with their
symbol indices renumbered.  Usage: rsrc-fold.py IN.obj OUT.obj"""
import struct
import sys

SYMESZ = 18


def align(n, a):
    return (n + a - 1) & ~(a - 1)


def fold(data):
    b = bytes(data)
    machine, nsec, stamp, symptr, nsyms, opt, flags = struct.unpack_from('<HHIIIHH', b, 0)
    if opt != 0:
        raise SystemExit('rsrc-fold: not an object file')
    secs = []
    for i in range(nsec):
        o = 20 + 40 * i
        name = b[o:o + 8].rstrip(b'\0')
        (vsize, vaddr, size, rawptr, relptr, lnptr, nrel, nln,
         chars) = struct.unpack_from('<IIIIIIHHI', b, o + 8)
        secs.append(dict(name=name, size=size, raw=b[rawptr:rawptr + size],
                         relocs=[struct.unpack_from('<IIH', b, relptr + 10 * k)
                                 for k in range(nrel)],
                         chars=chars))
    names = [s['name'] for s in secs]
    if names != [b'.rsrc$01', b'.rsrc$02']:
        raise SystemExit('rsrc-fold: expected .rsrc$01 and .rsrc$02, found %r' % names)
    tree, res = secs
    if res['relocs']:
        raise SystemExit('rsrc-fold: relocations in .rsrc$02')
    shift = align(tree['size'], 8)
    contents = tree['raw'] + b'\0' * (shift - tree['size']) + res['raw']
    contents += b'\0' * (align(len(contents), 8) - len(contents))
    strtab = b[symptr + nsyms * SYMESZ:]

    # Symbols: the section symbol of .rsrc$02 and its aux record go; the
    # others are kept, those of section 2 moved into section 1.
    out_syms = []
    new_index = {}
    i = 0
    while i < nsyms:
        rec = bytearray(b[symptr + i * SYMESZ:symptr + (i + 1) * SYMESZ])
        value, secnum, typ, sclass, naux = struct.unpack_from('<IhHBB', rec, 8)
        aux = [bytearray(b[symptr + (i + 1 + k) * SYMESZ:symptr + (i + 2 + k) * SYMESZ])
               for k in range(naux)]
        is_section_symbol = sclass == 3 and value == 0 and naux == 1
        if secnum == 2 and is_section_symbol:
            i += 1 + naux
            continue
        if secnum == 1 and is_section_symbol:
            rec[0:8] = b'.rsrc\0\0\0'
            struct.pack_into('<I', aux[0], 0, len(contents))
        elif secnum == 2:
            struct.pack_into('<Ih', rec, 8, value + shift, 1)
        new_index[i] = len(out_syms)
        out_syms.append(rec)
        out_syms.extend(aux)
        i += 1 + naux

    relocs = []
    for addr, sym, typ in tree['relocs']:
        if sym not in new_index:
            raise SystemExit('rsrc-fold: relocation against a dropped symbol %d' % sym)
        relocs.append(struct.pack('<IIH', addr, new_index[sym], typ))

    raw_ptr = 20 + 40
    rel_ptr = raw_ptr + len(contents)
    sym_ptr = rel_ptr + 10 * len(relocs)
    # The one section keeps the tree's characteristics and relocations;
    # it is 8-aligned and its size a multiple of 8, so that sections of
    # several objects lie end to end without padding between them.
    chars = (tree['chars'] & ~0x00F00000) | 0x00400000
    header = struct.pack('<HHIIIHH', machine, 1, stamp, sym_ptr, len(out_syms), 0, flags)
    section = (b'.rsrc\0\0\0' +
               struct.pack('<IIIIIIHHI', 0, 0, len(contents), raw_ptr,
                           rel_ptr if relocs else 0, 0, len(relocs), 0, chars))
    return (header + section + contents + b''.join(relocs) +
            b''.join(bytes(r) for r in out_syms) + strtab)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], 'rb') as f:
        out = fold(f.read())
    with open(sys.argv[2], 'wb') as f:
        f.write(out)
