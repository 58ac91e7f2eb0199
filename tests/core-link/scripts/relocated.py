#!/usr/bin/env python3
# Writes the contents of one section of an ELF relocatable object with its
# relocations applied, as pyelftools applies them.
import io
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationHandler

with open(sys.argv[1], 'rb') as f:
    elf = ELFFile(f)
    sec = elf.get_section_by_name(sys.argv[2])
    stream = io.BytesIO(sec.data())
    handler = RelocationHandler(elf)
    rels = handler.find_relocations_for_section(sec)
    if rels is not None:
        handler.apply_section_relocations(stream, rels)
    sys.stdout.buffer.write(stream.getvalue())
