#!/usr/bin/env python3
"""Makes an import library readable as pei objects: every plain COFF
member (the import descriptor, the null import descriptor and the null
thunk) is converted as obj2pei.py converts an object; short import
members stay as they are.  The archive maps (the big-endian first member
and, when present, the little-endian second one) are rewritten with the
members' new offsets.

usage: lib2pei.py IN.lib OUT.a"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import obj2pei  # noqa: E402

MACHINES = (0x14c, 0x8664)


def members(data):
    if data[:8] != b'!<arch>\n':
        raise ValueError('not an archive')
    p = 8
    while p + 60 <= len(data):
        header = data[p:p + 60]
        size = int(header[48:58].decode().strip())
        yield p, header, data[p + 60:p + 60 + size]
        p += 60 + size
        p += p & 1


def is_plain_coff(body):
    if len(body) < 20:
        return False
    machine, = struct.unpack_from('<H', body, 0)
    opt, = struct.unpack_from('<H', body, 16)
    return machine in MACHINES and opt == 0


def header_with_size(header, size):
    return header[:48] + str(size).encode().ljust(10) + header[58:]


def convert(data):
    items = list(members(data))
    bodies = []
    for _, header, body in items:
        name = header[:16].rstrip()
        if name not in (b'/', b'//') and is_plain_coff(body):
            body = obj2pei.convert(body)
        bodies.append(body)
    # New offsets: maps keep their sizes, so they can be laid out first.
    moved = {}
    p = 8
    for (old, _, _), body in zip(items, bodies):
        moved[old] = p
        p += 60 + len(body)
        p += p & 1
    out = bytearray(b'!<arch>\n')
    maps = 0
    for (old, header, _), body in zip(items, bodies):
        if header[:16].rstrip() == b'/':
            b = bytearray(body)
            if maps == 0:
                n, = struct.unpack_from('>I', b, 0)
                for i in range(n):
                    o, = struct.unpack_from('>I', b, 4 + 4 * i)
                    struct.pack_into('>I', b, 4 + 4 * i, moved[o])
            else:
                n, = struct.unpack_from('<I', b, 0)
                for i in range(n):
                    o, = struct.unpack_from('<I', b, 4 + 4 * i)
                    struct.pack_into('<I', b, 4 + 4 * i, moved[o])
            maps += 1
            body = bytes(b)
        out += header_with_size(header, len(body)) + body
        if len(out) & 1:
            out += b'\n'
    return bytes(out)


if __name__ == '__main__':
    with open(sys.argv[1], 'rb') as f:
        result = convert(f.read())
    with open(sys.argv[2], 'wb') as f:
        f.write(result)
