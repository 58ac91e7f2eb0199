#!/usr/bin/env python3
"""Prints the checksum of a PE image in hex: the 16-bit one's-complement
style sum of the file's little-endian words, its own CheckSum field taken
as zero, plus the file length."""
import struct
import sys


def checksum(data):
    b = bytearray(data)
    field = struct.unpack_from('<I', b, 0x3c)[0] + 88
    b[field:field + 4] = b'\0\0\0\0'
    if len(b) % 2:
        b.append(0)
    total = 0
    for (w,) in struct.iter_unpack('<H', bytes(b)):
        total += w
        total = (total & 0xffff) + (total >> 16)
    return (total + len(data)) & 0xffffffff


if __name__ == '__main__':
    with open(sys.argv[1], 'rb') as f:
        print('%08x' % checksum(f.read()))
