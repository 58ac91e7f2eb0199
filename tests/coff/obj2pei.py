#!/usr/bin/env python3
"""Turns a COFF object into a pei object: a 128-byte DOS header whose
e_lfanew is 0x80 and the PE signature go in front, and every non-zero file
pointer of the file and section headers moves by 132."""
import struct
import sys

SHIFT = 132


def convert(data):
    b = bytearray(data)
    nsec = struct.unpack_from('<H', b, 2)[0]
    symptr = struct.unpack_from('<I', b, 8)[0]
    opt = struct.unpack_from('<H', b, 16)[0]
    if symptr:
        struct.pack_into('<I', b, 8, symptr + SHIFT)
    for i in range(nsec):
        o = 20 + opt + 40 * i
        for f in (20, 24, 28):
            v = struct.unpack_from('<I', b, o + f)[0]
            if v:
                struct.pack_into('<I', b, o + f, v + SHIFT)
    dos = bytearray(128)
    dos[0:2] = b'MZ'
    struct.pack_into('<I', dos, 0x3c, 0x80)
    return bytes(dos) + b'PE\0\0' + bytes(b)


if __name__ == '__main__':
    with open(sys.argv[1], 'rb') as f:
        out = convert(f.read())
    with open(sys.argv[2], 'wb') as f:
        f.write(out)
