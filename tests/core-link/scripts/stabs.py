#!/usr/bin/env python3
# Prints stabs entries: one line per entry, "type string other desc value",
# types in hex.  The input is either an ELF object, whose ".stab" and
# ".stabstr" sections are read with pyelftools, or a raw image of ".stab"
# of STAB_SIZE bytes followed by its ".stabstr".
#
#   stabs.py FILE [STAB_SIZE]
import struct
import sys

with open(sys.argv[1], 'rb') as f:
    data = f.read()
if data[:4] == b'\x7fELF':
    import io
    from elftools.elf.elffile import ELFFile
    elf = ELFFile(io.BytesIO(data))
    stab = elf.get_section_by_name('.stab').data()
    strings = elf.get_section_by_name('.stabstr').data()
else:
    stab_size = int(sys.argv[2])
    stab = data[:stab_size]
    strings = data[stab_size:]
for off in range(0, len(stab), 12):
    strx, typ, other, desc, value = struct.unpack_from('<IBBhI', stab, off)
    end = strings.index(b'\0', strx)
    print('%02x %s %d %d %d' % (typ, strings[strx:end].decode(), other, desc,
                                value))
