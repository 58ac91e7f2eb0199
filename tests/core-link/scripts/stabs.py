#!/usr/bin/env python3
# Prints the entries of a raw ".stab" image followed by its ".stabstr":
# one line per entry, "type string other desc value", types in hex.
import struct
import sys

data = open(sys.argv[1], 'rb').read()
stab_size = int(sys.argv[2])
strings = data[stab_size:]
for off in range(0, stab_size, 12):
    strx, typ, other, desc, value = struct.unpack_from('<IBBhI', data, off)
    end = strings.index(b'\0', strx)
    print('%02x %s %d %d %d' % (typ, strings[strx:end].decode(), other, desc,
                                value))
