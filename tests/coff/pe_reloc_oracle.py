#!/usr/bin/env python3
"""Checks every relocated field of a linked PE image against the values
the original COFF objects ask for.

The image is read on its own terms: each input section is found in the
output section of its group (the name before '$') by its bytes, the
relocated fields masked, taking the input sections of a group in suffix
order and, for equal suffixes, in input order; a COMDAT section whose
COMDAT symbol an earlier input already placed, and the associative
sections of a section left out, are taken as left out.  Imports are found
through the image's import directory (the address entry of each name)
and their stubs by the jump through that entry.  Then for each relocation
of each placed section the field is computed from the symbol's place and
the addend the object holds in the field, and compared with the image.

usage: pe_reloc_oracle.py IMAGE OBJECT...   (objects in link order)
Prints one line per mismatch and exits 1 when there is any; prints the
number of fields checked by type otherwise.  As a module: check(image,
objects) returns (mismatches, counts)."""
import struct
import sys

IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x80
IMAGE_SCN_LNK_INFO = 0x200
IMAGE_SCN_LNK_REMOVE = 0x800
IMAGE_SCN_LNK_COMDAT = 0x1000

# Relocation types: (name, field size, kind).
AMD64 = {
    1: ('ADDR64', 8, 'abs'), 2: ('ADDR32', 4, 'abs'), 3: ('ADDR32NB', 4, 'rva'),
    4: ('REL32', 4, 'rel0'), 5: ('REL32_1', 4, 'rel1'), 6: ('REL32_2', 4, 'rel2'),
    7: ('REL32_3', 4, 'rel3'), 8: ('REL32_4', 4, 'rel4'), 9: ('REL32_5', 4, 'rel5'),
    0xA: ('SECTION', 2, 'section'), 0xB: ('SECREL', 4, 'secrel'),
}
I386 = {
    6: ('DIR32', 4, 'abs'), 7: ('DIR32NB', 4, 'rva'), 0xA: ('SECTION', 2, 'section'),
    0xB: ('SECREL', 4, 'secrel'), 0x14: ('REL32', 4, 'rel0'),
}


def cstr(b):
    return b.split(b'\0', 1)[0].decode('latin-1')


class Obj:
    """A plain COFF object."""

    def __init__(self, path, order):
        self.path = path
        self.order = order
        d = open(path, 'rb').read()
        self.data = d
        (self.machine, nsec, _, symptr, nsyms, optsz, _) = struct.unpack_from('<HHIIIHH', d, 0)
        strtab = symptr + 18 * nsyms
        self.strings = d[strtab:]
        self.sections = []
        for i in range(nsec):
            o = 20 + optsz + 40 * i
            raw_name = d[o:o + 8]
            name = cstr(raw_name)
            if name.startswith('/'):
                name = cstr(self.strings[int(name[1:]):])
            (_, _, size, rawptr, relptr, _, nrel, _, chars) = struct.unpack_from('<IIIIIIHHI', d, o + 8)
            relocs = []
            for r in range(nrel):
                va, sym, typ = struct.unpack_from('<IIH', d, relptr + 10 * r)
                relocs.append((va, sym, typ))
            contents = d[rawptr:rawptr + size] if chars & IMAGE_SCN_CNT_UNINITIALIZED_DATA == 0 else None
            align = 1 << (((chars >> 20) & 0xF) - 1) if (chars >> 20) & 0xF else 16
            self.sections.append(dict(number=i + 1, name=name, size=size, chars=chars,
                                      relocs=relocs, contents=contents, align=align,
                                      selection=0, associated=0, comdat=None, at=None))
        self.symbols = {}
        i = 0
        while i < nsyms:
            o = symptr + 18 * i
            raw = d[o:o + 8]
            name = cstr(self.strings[struct.unpack_from('<I', raw, 4)[0]:]) if raw[:4] == b'\0\0\0\0' else cstr(raw)
            value, secnum, typ, cls, naux = struct.unpack_from('<IhHBB', d, o + 8)
            aux = d[o + 18:o + 18 + 18 * naux]
            self.symbols[i] = dict(name=name, value=value, section=secnum, cls=cls, aux=aux)
            if cls == 3 and naux and value == 0 and 0 < secnum <= nsec:
                s = self.sections[secnum - 1]
                if s['name'] == name and s['chars'] & IMAGE_SCN_LNK_COMDAT:
                    _, _, _, _, assoc, sel = struct.unpack_from('<IHHIHB', aux, 0)
                    s['selection'] = sel
                    s['associated'] = assoc
            i += 1 + naux
        # A COMDAT section's symbol: the first symbol after the section's
        # own that is defined in it.
        for idx in sorted(self.symbols):
            sym = self.symbols[idx]
            if 0 < sym['section'] <= nsec:
                s = self.sections[sym['section'] - 1]
                if s['chars'] & IMAGE_SCN_LNK_COMDAT and s['comdat'] is None and \
                        not (sym['cls'] == 3 and sym['name'] == s['name'] and sym['value'] == 0):
                    s['comdat'] = sym['name']
        self.is64 = self.machine == 0x8664
        self.types = AMD64 if self.is64 else I386


class Image:
    def __init__(self, path):
        d = open(path, 'rb').read()
        self.data = d
        pe = struct.unpack_from('<I', d, 0x3c)[0]
        machine, nsec, _, symptr, nsyms, optsz, _ = struct.unpack_from('<HHIIIHH', d, pe + 4)
        self.is64 = machine == 0x8664
        opt = pe + 24
        self.base = struct.unpack_from('<Q', d, opt + 24)[0] if self.is64 else struct.unpack_from('<I', d, opt + 28)[0]
        dirs = opt + (112 if self.is64 else 96)
        self.dirs = [struct.unpack_from('<II', d, dirs + 8 * i) for i in range(16)]
        strings = d[symptr + 18 * nsyms:] if symptr else b''
        self.sections = []
        for i in range(nsec):
            o = opt + optsz + 40 * i
            name = cstr(d[o:o + 8])
            if name.startswith('/') and strings:
                name = cstr(strings[int(name[1:]):])
            vsize, va, rsize, raw = struct.unpack_from('<IIII', d, o + 8)
            self.sections.append(dict(name=name, index=i + 1, rva=va, vsize=vsize,
                                      contents=bytearray(d[raw:raw + rsize]) if raw else bytearray()))

    def section(self, name):
        for s in self.sections:
            if s['name'] == name:
                return s
        return None

    def read(self, rva, n):
        for s in self.sections:
            if s['rva'] <= rva and rva + n <= s['rva'] + max(s['vsize'], len(s['contents'])):
                off = rva - s['rva']
                return bytes(s['contents'][off:off + n]).ljust(n, b'\0')
        return None

    def section_of(self, rva):
        for s in self.sections:
            if s['rva'] <= rva < s['rva'] + max(s['vsize'], len(s['contents']), 1):
                return s
        return None

    def imports(self):
        """The address entry RVA of each imported name (and ordinal)."""
        result = {}
        rva, size = self.dirs[1]
        if rva == 0:
            return result
        width = 8 if self.is64 else 4
        at = rva
        while True:
            desc = self.read(at, 20)
            if desc is None:
                break
            ilt, _, _, name, iat = struct.unpack('<IIIII', desc)
            if ilt == 0 and name == 0 and iat == 0:
                break
            lookup = ilt or iat
            i = 0
            while True:
                e = self.read(lookup + width * i, width)
                if e is None:
                    break
                v = int.from_bytes(e, 'little')
                if v == 0:
                    break
                if v >> (width * 8 - 1):
                    key = '#%d' % (v & 0xffff)
                else:
                    key = cstr(self.read(v + 2, 256) or b'')
                result[key] = iat + width * i
                i += 1
            at += 20
        return result


def plain_name(symbol):
    """The imported name a symbol of an import member stands for."""
    if symbol.startswith('__imp_'):
        symbol = symbol[6:]
    return symbol


def undecorate(name, is64):
    if not is64 and name.startswith('_'):
        name = name[1:]
    if not is64 and '@' in name[1:]:
        name = name[:name.rindex('@')]
    return name


def masked_match(contents, at, sec, mask):
    body = sec['contents']
    if at + len(body) > len(contents):
        return False
    for i, b in enumerate(body):
        if not mask[i] and contents[at + i] != b:
            return False
    return True


def place_sections(image, objs):
    problems = []
    groups = {}
    for o in objs:
        for s in o.sections:
            if s['chars'] & (IMAGE_SCN_LNK_INFO | IMAGE_SCN_LNK_REMOVE) or s['size'] == 0:
                continue
            if s['name'] in ('.llvm_addrsig',):
                continue
            g = s['name'].split('$', 1)[0]
            suffix = s['name'][len(g):]
            groups.setdefault(g, []).append((suffix, o.order, s['number'], o, s))
    placed_comdats = set()
    for g, members in groups.items():
        out = image.section(g)
        members.sort(key=lambda m: (m[0], m[1], m[2]))
        if out is None:
            problems.append('no output section %s' % g)
            continue
        cursor = 0
        for _, _, _, o, s in members:
            if s['comdat'] is not None and s['selection'] != 5:
                if s['comdat'] in placed_comdats:
                    continue
            if s['selection'] == 5:
                parent = o.sections[s['associated'] - 1] if 0 < s['associated'] <= len(o.sections) else None
                if parent is not None and parent['comdat'] in placed_comdats and parent['at'] is None \
                        and parent is not s:
                    # Its section went with a duplicate: it goes too, unless
                    # its section is placed later in this walk (checked below).
                    pass
            align = s['align']
            at = (cursor + align - 1) // align * align
            if s['contents'] is None:
                s['at'] = out['rva'] + at
                cursor = at + s['size']
            else:
                mask = bytearray(len(s['contents']))
                for va, _, typ in s['relocs']:
                    n = o.types.get(typ, ('', 4, ''))[1]
                    for k in range(va, min(va + n, len(mask))):
                        mask[k] = 1
                found = None
                while at + len(s['contents']) <= len(out['contents']):
                    if masked_match(out['contents'], at, s, mask):
                        found = at
                        break
                    at += align
                if found is None:
                    problems.append('%s: section %s (#%d) not found in %s' %
                                    (o.path, s['name'], s['number'], g))
                    continue
                s['at'] = out['rva'] + found
                cursor = found + s['size']
            if s['comdat'] is not None and s['selection'] != 5:
                placed_comdats.add(s['comdat'])
    # Associative sections of sections left out are left out.
    for o in objs:
        for s in o.sections:
            if s['selection'] == 5 and s['at'] is not None:
                parent = o.sections[s['associated'] - 1]
                if parent['at'] is None:
                    problems.append('%s: %s placed though its section %s is not' %
                                    (o.path, s['name'], parent['name']))
    return problems


def check(image_path, obj_paths):
    image = Image(image_path)
    objs = [Obj(p, i) for i, p in enumerate(obj_paths)]
    problems = place_sections(image, objs)
    # Global definitions: name -> RVA (absolute symbols: ('abs', value)).
    defs = {}
    for o in objs:
        for sym in o.symbols.values():
            if sym['cls'] not in (2,):
                continue
            n = sym['section']
            if n > 0:
                s = o.sections[n - 1]
                if s['at'] is not None:
                    defs.setdefault(sym['name'], ('rva', s['at'] + sym['value']))
            elif n == -1:
                defs.setdefault(sym['name'], ('abs', sym['value']))
    imports = image.imports()
    text = image.section('.text')

    def stub_of(slot_rva):
        if text is None:
            return None
        c = text['contents']
        at = c.find(b'\xff\x25')
        while at >= 0:
            disp = struct.unpack_from('<i' if image.is64 else '<I', c, at + 2)[0]
            target = text['rva'] + at + 6 + disp if image.is64 else disp - image.base
            if target == slot_rva:
                return text['rva'] + at
            at = c.find(b'\xff\x25', at + 1)
        return None

    def resolve(o, index):
        sym = o.symbols.get(index)
        if sym is None:
            return None
        n = sym['section']
        if n > 0:
            s = o.sections[n - 1]
            if s['at'] is not None:
                return ('rva', s['at'] + sym['value'])
            return defs.get(sym['name']) if sym['cls'] == 2 else None
        if n == -1:
            return ('abs', sym['value'])
        if sym['value'] != 0 and sym['cls'] == 2:
            return None  # a common: placed by the link, not checked here
        if sym['name'] in defs:
            return defs[sym['name']]
        if sym['cls'] == 105 and sym['aux']:
            default = struct.unpack_from('<I', sym['aux'], 0)[0]
            return resolve(o, default)
        name = sym['name']
        if name.startswith('__imp_'):
            key = undecorate(plain_name(name), image.is64)
            if key in imports:
                return ('rva', imports[key])
            return None
        key = undecorate(name, image.is64)
        if key in imports:
            stub = stub_of(imports[key])
            if stub is not None:
                return ('rva', stub)
        return None

    counts = {}
    for o in objs:
        for s in o.sections:
            if s['at'] is None or s['contents'] is None:
                continue
            for va, index, typ in s['relocs']:
                if typ not in o.types:
                    continue
                tname, size, kind = o.types[typ]
                addend = int.from_bytes(s['contents'][va:va + size], 'little', signed=kind.startswith('rel'))
                target = resolve(o, index)
                if target is None:
                    problems.append('%s: %s+0x%x %s: symbol %s not resolved' %
                                    (o.path, s['name'], va, tname, o.symbols.get(index, {}).get('name')))
                    continue
                where, value = target
                place = s['at'] + va
                va_target = value if where == 'abs' else image.base + value
                if kind == 'abs':
                    want = va_target + addend
                elif kind == 'rva':
                    want = (value if where == 'rva' else value - image.base) + addend
                elif kind.startswith('rel'):
                    want = value - (place + 4 + int(kind[3:])) + addend if where == 'rva' else \
                        va_target - (image.base + place + 4 + int(kind[3:])) + addend
                elif kind == 'secrel':
                    home = image.section_of(value) if where == 'rva' else None
                    want = value - home['rva'] + addend if home else addend
                elif kind == 'section':
                    home = image.section_of(value) if where == 'rva' else None
                    want = home['index'] if home else 0
                want &= (1 << (8 * size)) - 1
                got = image.read(place, size)
                got = int.from_bytes(got, 'little') if got is not None else None
                counts[tname] = counts.get(tname, 0) + 1
                if got != want:
                    problems.append('%s: %s+0x%x %s against %s: image has %s, expected 0x%x' %
                                    (o.path, s['name'], va, tname, o.symbols[index]['name'],
                                     'nothing' if got is None else '0x%x' % got, want))
    return problems, counts


if __name__ == '__main__':
    problems, counts = check(sys.argv[1], sys.argv[2:])
    for p in problems:
        print(p)
    print(' '.join('%s=%d' % kv for kv in sorted(counts.items())))
    sys.exit(1 if problems else 0)
