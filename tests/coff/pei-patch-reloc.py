#!/usr/bin/env python3
"""Patches the first relocation of a pei object's .text section.

    pei-patch-reloc.py IN OUT index    the relocation names the entry just
                                       past the symbol table
    pei-patch-reloc.py IN OUT count    .text claims 0xffff relocations
"""
import struct
import sys

PREFIX = 132


def patch(data, what):
    b = bytearray(data)
    h = PREFIX
    nsec = struct.unpack_from('<H', b, h + 2)[0]
    nsyms = struct.unpack_from('<I', b, h + 12)[0]
    opt = struct.unpack_from('<H', b, h + 16)[0]
    for i in range(nsec):
        s = h + 20 + opt + 40 * i
        if bytes(b[s:s + 8]).rstrip(b'\0') != b'.text':
            continue
        relptr = struct.unpack_from('<I', b, s + 24)[0]
        if what == 'index':
            struct.pack_into('<I', b, relptr + 4, nsyms)
        else:
            struct.pack_into('<H', b, s + 32, 0xffff)
        return bytes(b)
    raise SystemExit('no .text section')


if __name__ == '__main__':
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    with open(sys.argv[2], 'wb') as f:
        f.write(patch(data, sys.argv[3]))
