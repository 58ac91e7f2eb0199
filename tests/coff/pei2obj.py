#!/usr/bin/env python3
"""Undoes obj2pei.py: drops the image prefix and moves every non-zero file
pointer back by 132.  An uninitialised section that gives its size as a
virtual size (as pei objects do) gives it as its raw size instead, as
COFF objects do."""
import struct
import sys

SHIFT = 132


def convert(data):
    b = bytearray(data[SHIFT:])
    nsec = struct.unpack_from('<H', b, 2)[0]
    symptr = struct.unpack_from('<I', b, 8)[0]
    opt = struct.unpack_from('<H', b, 16)[0]
    if symptr:
        struct.pack_into('<I', b, 8, symptr - SHIFT)
    for i in range(nsec):
        o = 20 + opt + 40 * i
        for f in (20, 24, 28):
            v = struct.unpack_from('<I', b, o + f)[0]
            if v:
                struct.pack_into('<I', b, o + f, v - SHIFT)
        vsize, _, rsize = struct.unpack_from('<III', b, o + 8)
        flags = struct.unpack_from('<I', b, o + 36)[0]
        if flags & 0x80 and rsize == 0 and vsize != 0:
            struct.pack_into('<II', b, o + 8, 0, 0)
            struct.pack_into('<I', b, o + 16, vsize)
    return bytes(b)


if __name__ == '__main__':
    with open(sys.argv[1], 'rb') as f:
        out = convert(f.read())
    with open(sys.argv[2], 'wb') as f:
        f.write(out)
