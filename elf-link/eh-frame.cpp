// Parsing and editing the call-frame information of input ".eh_frame"
// sections: the table of CIEs and FDEs of each section, the marking of what
// the FDEs of kept code need, the dropping of FDEs of removed code and the
// sharing of identical CIEs across inputs; and the entries of the compact
// scheme (".eh_frame_entry").
#include "elf-link/eh-frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "core/reader.h"
#include "elf-link/gc.h"
#include "kel/support-htab.h"

using namespace kel_elf_link;
using namespace kel_elf_link::eh;

namespace kel_elf_link::eh {

// Reads the call-frame entries of input sections into per-entry records, then uses those records
// to decide which entries survive, which CIEs are shared and where the rest will lie. A parse must
// come first: it hangs the FDEs on the code sections they describe, and garbage collection follows
// those chains to mark what the FDEs refer to. The discard step then clears the removed flag of
// kept FDEs, brings in their CIEs through a hash table shared by the whole link, and assigns new
// offsets. The relocation cookie is a shared forward cursor, so relocations have to be in
// ascending offset order. The compact scheme takes its own path: entry sections are gathered into
// an array, then filtered, sorted by code address and sized at the end.
uint64_t read_value(const kel *obj, const uint8_t *p, unsigned int width,
                    bool is_signed) {
  const kel_target *t = obj->target;
  switch (width) {
    case 2:
      // Sign extension runs to the full 64 bits: the 16-bit value 0xfffe comes back as
      // 0xfffffffffffffffe when signed and as 0xfffe when not.
      return is_signed ? static_cast<uint64_t>(t->get_signed_16(p))
                       : t->get_16(p);
    case 4:
      return is_signed ? static_cast<uint64_t>(t->get_signed_32(p))
                       : t->get_32(p);
    case 8:
      return is_signed ? static_cast<uint64_t>(t->get_signed_64(p))
                       : t->get_64(p);
    default:
      KEL_ASSERT(false);
      return 0;
  }
}

void write_value(const kel *obj, uint8_t *p, uint64_t value,
                 unsigned int width) {
  const kel_target *t = obj->target;
  switch (width) {
    case 2: t->put_16(value, p); break;
    case 4: t->put_32(value, p); break;
    case 8: t->put_64(value, p); break;
    default: KEL_ASSERT(false); break;
  }
}

// The backend hook wins over the default, which goes by the ELF class. Callers treat a result of 0
// as a size that cannot be determined and give up on the section.
unsigned int address_size(kel *obj, const kel_section *sec) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  if (bed->eh_frame_address_size != nullptr)
    return bed->eh_frame_address_size(obj, sec);
  return _kel_elf_eh_frame_address_size(obj, sec);
}

// is_compact selects which half of u holds live pointers, so it has to be tested before either
// half is touched. Pointers are cleared after release, which makes a second call harmless for
// them.
void free_eh_frame_info(kel_elf_eh_frame_hdr_info *hdr_info) {
  if (hdr_info->is_compact) {
    free(hdr_info->u.compact.entry_sections);
    hdr_info->u.compact.entry_sections = nullptr;
    hdr_info->u.compact.entry_capacity = 0;
    return;
  }
  // Deleting the table also frees the CIE copies in it, since merged_cie creates it with free as
  // the delete function.
  if (hdr_info->u.dwarf.cie_table != nullptr)
    htab_delete(hdr_info->u.dwarf.cie_table);
  hdr_info->u.dwarf.cie_table = nullptr;
  free(hdr_info->u.dwarf.table_entries);
  hdr_info->u.dwarf.table_entries = nullptr;
}

}  // namespace kel_elf_link::eh

namespace {

// The count of FDE-encoding warnings given in this process.
constinit unsigned int fde_encoding_warnings = 0;

// Skips one LEB128 number; false when it runs past END.
bool skip_leb128(const uint8_t *&p, const uint8_t *end) {
  // A byte with its high bit clear ends the number: e5 8e 26 is passed as one three-byte number.
  // The value is not needed, so signed and unsigned numbers are skipped alike.
  while (p < end)
    if ((*p++ & 0x80) == 0) return true;
  return false;
}

// A consumed length of 0 is the failure sign. P moves on success alone, but *value is written in
// both cases, so callers must test the result before using it.
bool read_uleb128(const uint8_t *&p, const uint8_t *end, uint64_t *value) {
  size_t len = 0;
  *value = kel_read_uleb128(std::span<const uint8_t>(p, end), &len);
  if (len == 0) return false;
  p += len;
  return true;
}

bool read_sleb128(const uint8_t *&p, const uint8_t *end, int64_t *value) {
  size_t len = 0;
  *value = kel_read_sleb128(std::span<const uint8_t>(p, end), &len);
  if (len == 0) return false;
  p += len;
  return true;
}

bool skip_bytes(const uint8_t *&p, const uint8_t *end, uint64_t n) {
  // The count is compared with the bytes left instead of forming p + n first, because n may be a
  // 64-bit length read from the input and the sum could overflow. P must not be past END.
  if (n > static_cast<uint64_t>(end - p)) return false;
  p += n;
  return true;
}

// Skips one call-frame instruction whose set_loc operand is WIDTH bytes.
bool skip_cfa_op(const uint8_t *&p, const uint8_t *end, unsigned int width) {
  if (p >= end) return false;
  const uint8_t op = *p++;
  // The top two bits select the three packed instructions, whose first operand sits in the low six
  // bits. For example 0x86 is an offset rule for register 6, and one LEB128 number follows it.
  switch (op & 0xc0) {
    case 0x40:  // advance_loc
    case 0xc0:  // restore
      return true;
    case 0x80:  // offset
      return skip_leb128(p, end);
    default:
      break;
  }
  uint64_t length = 0;
  // From here the opcodes are grouped by the shape of their operands: none, one number, two
  // numbers, a counted block, a number and a counted block, or a fixed count of bytes.
  switch (op) {
    case 0x00: case 0x0a: case 0x0b: case 0x2d:
      return true;
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13:
    case 0x2e:
      return skip_leb128(p, end);
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14:
    case 0x15: case 0x2f:
      return skip_leb128(p, end) && skip_leb128(p, end);
    case 0x0f:
      return read_uleb128(p, end, &length) && skip_bytes(p, end, length);
    case 0x10: case 0x16:
      return skip_leb128(p, end) && read_uleb128(p, end, &length) &&
             skip_bytes(p, end, length);
    case 0x01:
      // A width of 0 means the pointer encoding has no usable size, so the operand cannot be
      // stepped over.
      return width != 0 && skip_bytes(p, end, width);
    case 0x02: return skip_bytes(p, end, 1);
    case 0x03: return skip_bytes(p, end, 2);
    case 0x04: return skip_bytes(p, end, 4);
    case 0x1d: return skip_bytes(p, end, 8);
    default:
      // The length of an unknown instruction cannot be known, so nothing after it can be read and
      // the whole scan has to fail.
      return false;
  }
}

// Scans the instructions from P to END; the end of the last instruction
// that is not a DW_CFA_nop, or null when they cannot be read.
const uint8_t *skip_non_nops(const uint8_t *p, const uint8_t *end,
                             unsigned int width, unsigned int *set_loc_count) {
  // Starting at P makes a run made up wholly of nops return P itself. For 0c 07 08 90 01 00 00 the
  // result is P + 5: the two instructions take three and two bytes, and the last two bytes are
  // padding. A nop between two real instructions is kept, as LAST then moves past it.
  const uint8_t *last = p;
  while (p < end) {
    const uint8_t op = *p;
    if (op == 0x00) {
      ++p;
      continue;
    }
    // The instructions compilers emit most (advance_loc, restore,
    // remember_state and restore_state without operands, offset,
    // def_cfa_register and def_cfa_offset with one number) are skipped
    // here; the others one by one.
    const uint8_t high = op & 0xc0;
    if (high == 0x40 || high == 0xc0 || op == 0x0a || op == 0x0b) {
      last = ++p;
      continue;
    }
    if (high == 0x80 || op == 0x0d || op == 0x0e) {
      ++p;
      if (!skip_leb128(p, end)) return nullptr;
      last = p;
      continue;
    }
    // The count is added to and never reset here, so the caller has to start it at 0.
    if (op == cfa_set_loc) ++*set_loc_count;
    if (!skip_cfa_op(p, end, width)) return nullptr;
    last = p;
  }
  return last;
}

// ---- CIE merging ----

hashval_t cie_hash_of(const kel_elf_eh_cie *c, const kel_section *osec) {
  hashval_t h = iterative_hash(&c->length, sizeof c->length, 0);
  h = iterative_hash(&c->version, sizeof c->version, h);
  h = iterative_hash(c->augmentation, std::strlen(c->augmentation) + 1, h);
  h = iterative_hash(&c->code_align, sizeof c->code_align, h);
  h = iterative_hash(&c->data_align, sizeof c->data_align, h);
  h = iterative_hash(&c->ra_column, sizeof c->ra_column, h);
  h = iterative_hash(&c->augmentation_size, sizeof c->augmentation_size, h);
  h = iterative_hash(c->personality.bytes, sizeof c->personality.bytes, h);
  h = iterative_hash(&osec, sizeof osec, h);
  h = iterative_hash(&c->per_encoding, sizeof c->per_encoding, h);
  h = iterative_hash(&c->lsda_encoding, sizeof c->lsda_encoding, h);
  h = iterative_hash(&c->fde_encoding, sizeof c->fde_encoding, h);
  h = iterative_hash(&c->initial_insn_length, sizeof c->initial_insn_length,
                     h);
  // The stored instructions may be fewer than initial_insn_length says, as the parser copies no
  // more than the buffer holds. The limits keep the hash inside that buffer.
  const size_t n = std::min<size_t>(c->length, sizeof c->initial_instructions);
  return iterative_hash(c->initial_instructions,
                        std::min<size_t>(n, c->initial_insn_length), h);
}

// Valid once merged_cie has stored the section in u.sec. It does so before the table lookup, so
// both sides of a comparison have it set.
kel_section *cie_output_section(const kel_elf_eh_cie *c) {
  const kel_section *sec = c->cie_entry->u.cie.u.sec;
  return sec != nullptr ? sec->output_section : nullptr;
}

hashval_t cie_hash(const void *e) {
  return static_cast<const kel_elf_eh_cie *>(e)->hash;
}

// Two kinds of CIE never compare equal, not even to an identical one. With the augmentation "eh",
// the parser skips a pointer without recording it; with instructions longer than the buffer, the
// bytes beyond it are unknown. Merging either could join CIEs that differ.
int cie_eq(const void *a, const void *b) {
  const auto *c1 = static_cast<const kel_elf_eh_cie *>(a);
  const auto *c2 = static_cast<const kel_elf_eh_cie *>(b);
  return c1->hash == c2->hash && c1->length == c2->length &&
         c1->version == c2->version &&
         c1->local_personality == c2->local_personality &&
         std::strcmp(c1->augmentation, c2->augmentation) == 0 &&
         std::strcmp(c1->augmentation, "eh") != 0 &&
         c1->code_align == c2->code_align &&
         c1->data_align == c2->data_align &&
         c1->ra_column == c2->ra_column &&
         c1->augmentation_size == c2->augmentation_size &&
         std::memcmp(c1->personality.bytes, c2->personality.bytes, 8) == 0 &&
         cie_output_section(c1) == cie_output_section(c2) &&
         c1->per_encoding == c2->per_encoding &&
         c1->lsda_encoding == c2->lsda_encoding &&
         c1->fde_encoding == c2->fde_encoding &&
         c1->initial_insn_length == c2->initial_insn_length &&
         c1->initial_insn_length <= sizeof c1->initial_instructions &&
         std::memcmp(c1->initial_instructions, c2->initial_instructions,
                     c1->initial_insn_length) == 0;
}

// The CIE a kept FDE of SEC uses: CIE_ENTRY itself, the one it was merged
// with, or an equal one kept earlier.
kel_elf_eh_cie_fde *merged_cie(kel *obj, kel_link_info *info,
                               kel_section *sec,
                               kel_elf_eh_frame_hdr_info *hdr_info,
                               kel_elf_reloc_cookie *cookie,
                               kel_elf_eh_cie_fde *cie_entry) {
  // A cleared removed flag means an earlier FDE already brought this CIE in, and a merged one
  // already knows its survivor. The work below is therefore done once per CIE, on the first kept
  // FDE that uses it.
  if (!cie_entry->removed) return cie_entry;
  if (cie_entry->u.cie.merged) return cie_entry->u.cie.u.merged_with;
  // The detail pointer has to be read before sec is stored in the same u two lines on. From here
  // the CIE counts as kept, so the early returns below leave it in the output unmerged.
  kel_elf_eh_cie *cie = cie_entry->u.cie.u.full_cie;
  cie_entry->removed = 0;
  cie_entry->u.cie.u.sec = sec;
  // The parser sets no detail for relocatable output, so there each used CIE is kept as it is.
  if (cie == nullptr) return cie_entry;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);

  if (cie->per_encoding != pe_omit) {
    const uint64_t rel_count =
        static_cast<uint64_t>(cookie->rel_end - cookie->first_rel);
    // The personality still holds a relocation index at this point. Without a valid one the symbol
    // cannot be identified, and equality with another CIE could not be judged.
    if (cookie->first_rel == nullptr || cie->personality.reloc_index >= rel_count)
      return cie_entry;
    const elf_rela *rel = cookie->first_rel + cie->personality.reloc_index;
    // The relocation index is replaced by the identity of the symbol. Clearing first matters
    // because the bytes are hashed and compared raw: any left over from the index would make equal
    // personalities look different.
    std::memset(&cie->personality, 0, sizeof cie->personality);
    const bool is64 = kel_elf_tdata(obj)->ehdr.e_ident[EI_CLASS] == ELFCLASS64;
    // The symbol index sits in the upper 32 bits of r_info in the 64-bit class and above the low 8
    // bits in the 32-bit class: 0x502 there gives symbol 5.
    const unsigned long r_symndx =
        static_cast<unsigned long>(is64 ? rel->r_info >> 32 : rel->r_info >> 8);
    bool binds_local;
    // Symbols at or beyond the local count, or with a binding other than local, are looked up
    // through the hash entries. Those are indexed from first_global, hence the range check before
    // the subtraction.
    if (r_symndx >= cookie->local_count || cookie->local_syms == nullptr ||
        ELF_ST_BIND(cookie->local_syms[r_symndx].st_info) != STB_LOCAL) {
      const unsigned int symsize = bed->size_info->sizeof_sym;
      const uint64_t nsyms =
          symsize != 0 ? kel_elf_tdata(obj)->symtab_header.sh_size / symsize : 0;
      if (cookie->sym_hashes == nullptr || r_symndx < cookie->first_global ||
          r_symndx >= nsyms)
        return cie_entry;
      kel_elf_link_hash_entry *h =
          follow_links(cookie->sym_hashes[r_symndx - cookie->first_global]);
      if (h == nullptr) {
        // A weak definition that lost to an earlier one has no entry of
        // its own: the symbol is the entry of its name.
        elf_sym isym;
        elf_shdr *symtab_hdr = &kel_elf_tdata(obj)->symtab_header;
        if (kel_elf_get_elf_syms(obj, symtab_hdr, 1, r_symndx, &isym, nullptr,
                                 nullptr) != nullptr && info->link_hash != nullptr)
          h = follow_links(elf_entry(kel_link_hash_lookup(
              info->link_hash, kel_elf_sym_name(obj, symtab_hdr, &isym, nullptr),
              false, false, false)));
      }
      if (h == nullptr) return cie_entry;
      cie->personality.h = h;
      binds_local = _kel_elf_symbol_refs_local_p(h, info, false);
    } else {
      const elf_sym *sym = &cookie->local_syms[r_symndx];
      kel_section *sym_sec = kel_section_from_elf_index(obj, sym->st_shndx);
      if (sym_sec == nullptr) return cie_entry;
      // A section dropped in favour of another copy stands for that copy. If the result still has
      // no output section, the CIE stays unmerged.
      if (sym_sec->kept_copy != nullptr) sym_sec = sym_sec->kept_copy;
      if (sym_sec->output_section == nullptr) return cie_entry;
      // A local symbol is identified by object and index, so such CIEs can merge within one input
      // but not across inputs. The flag keeps this pair from being taken for a hash entry pointer
      // with the same bytes.
      cie->local_personality = 1;
      cie->personality.sym.obj_id = obj->id;
      cie->personality.sym.index = static_cast<uint32_t>(r_symndx);
      binds_local = true;
    }
    auto can_make_relative = bed->can_make_relative != nullptr
                                 ? bed->can_make_relative
                                 : _kel_elf_can_make_relative;
    // The mask 0x70 picks how a pointer is applied: 0x1b gives 0x10, relative to its own place,
    // while 0x00 is absolute. An absolute personality pointer is turned relative in
    // position-independent output, if the symbol binds locally and the backend agrees.
    if (binds_local && pic_output(info) &&
        (cie->per_encoding & 0x70) == pe_absptr &&
        can_make_relative(obj, info, sec)) {
      cie_entry->u.cie.make_per_encoding_relative = 1;
      cie_entry->u.cie.per_encoding_relative = 1;
    }
  }

  // This must wait until the personality is settled, and the table callbacks read the stored hash
  // instead of computing it again.
  cie->hash = cie_hash_of(cie, sec->output_section);
  if (hdr_info->u.dwarf.cie_table == nullptr) {
    // The table is made on first use. Its elements are released with free, which is why a malloc
    // copy goes in below and not the detail itself, which comes from the input's pool.
    hdr_info->u.dwarf.cie_table = htab_try_create(1, cie_hash, cie_eq, free);
    if (hdr_info->u.dwarf.cie_table == nullptr) return cie_entry;
  }
  void **loc = htab_find_slot(hdr_info->u.dwarf.cie_table, cie, INSERT);
  if (loc == nullptr) return cie_entry;
  auto *kept = static_cast<kel_elf_eh_cie *>(*loc);
  if (kept == nullptr) {
    kept = static_cast<kel_elf_eh_cie *>(malloc(sizeof *kept));
    if (kept == nullptr) return cie_entry;
    std::memcpy(kept, cie, sizeof *kept);
    *loc = kept;
  } else {
    // An equal CIE was kept earlier, perhaps from another input, so this one is removed again.
    // Later FDEs that point at it take the merged exit at the top.
    cie_entry->removed = 1;
    cie_entry->u.cie.merged = 1;
    cie_entry->u.cie.u.merged_with = kept->cie_entry;
    // The survivor now also serves the FDEs of this CIE, so the need for relative LSDA pointers
    // has to pass on to it.
    if (cie_entry->u.cie.make_lsda_relative)
      kept->cie_entry->u.cie.make_lsda_relative = 1;
  }
  return kept->cie_entry;
}

bool mark_entry(kel_link_info *info, kel_section *sec, kel_elf_eh_cie_fde *ent,
                kel_elf_gc_mark_hook_fn hook, kel_elf_reloc_cookie *cookie) {
  if (cookie->first_rel == nullptr) return true;
  const uint64_t count = static_cast<uint64_t>(cookie->rel_end - cookie->first_rel);
  // An index equal to the count is valid: it belongs to an entry after the last relocation, and
  // the loop below then does nothing.
  if (ent->reloc_index > count) return true;
  const uint64_t end = uint64_t{ent->offset} + ent->size;
  // The shared cursor is moved to this entry's first relocation and runs while offsets lie inside
  // the entry. An entry at 0x40 of size 0x1c covers offsets 0x40 to 0x5b, so one at 0x5c belongs
  // to the next.
  for (cookie->rel = cookie->first_rel + ent->reloc_index;
       cookie->rel < cookie->rel_end && cookie->rel->r_offset < end;
       ++cookie->rel)
    if (!_kel_elf_gc_mark_reloc(info, sec, hook, cookie)) return false;
  return true;
}

// The state of one parse; REQUIRE-style checks return false.
struct parser {
  kel *obj;
  kel_link_info *info;
  kel_section *sec;
  kel_elf_reloc_cookie *cookie;
  const uint8_t *ehbuf;

  uint64_t at(const uint8_t *p) const { return static_cast<uint64_t>(p - ehbuf); }
  // Looks only at the relocation under the cursor. Callers must first move past the earlier ones
  // with skip_relocs or ensure_no_relocs.
  const elf_rela *reloc_at(const uint8_t *p) const {
    return cookie->rel < cookie->rel_end && cookie->rel->r_offset == at(p)
               ? cookie->rel
               : nullptr;
  }
  void skip_relocs(const uint8_t *p) const {
    while (cookie->rel < cookie->rel_end && cookie->rel->r_offset < at(p))
      ++cookie->rel;
  }
  // Unlike skip_relocs, this refuses to pass a relocation that does something. One with r_info 0
  // has neither type nor symbol and is passed over. It guards fields whose bytes the parser takes
  // at face value, such as lengths, strings and encodings.
  bool ensure_no_relocs(const uint8_t *p) const {
    while (cookie->rel < cookie->rel_end && cookie->rel->r_offset < at(p)) {
      if (cookie->rel->r_info != 0) return false;
      ++cookie->rel;
    }
    return true;
  }
};

}  // namespace

extern "C" {

KEL_API unsigned int _kel_elf_eh_frame_address_size(kel *obj,
                                                    const kel_section *) {
  return kel_elf_tdata(obj)->ehdr.e_ident[EI_CLASS] == ELFCLASS64 ? 8 : 4;
}

// Stands in for the backend hook when there is none, both in the parser and in merged_cie, and
// permits the change for any section.
KEL_API bool _kel_elf_can_make_relative(kel *, kel_link_info *, kel_section *) {
  return true;
}

// Works in two passes: the first checks lengths and counts entries so the records can be allocated
// in one piece, the second fills them. The cursor in cookie->rel is not reset here, so it must
// stand at the section's first relocation on entry. On failure no records are attached and the
// search table is given up for the whole link.
KEL_API void _kel_elf_parse_eh_frame(kel *obj, kel_link_info *info,
                                     kel_section *sec,
                                     kel_elf_reloc_cookie *cookie) {
  // A nonzero info_kind means the section already has information of some kind, so a second call
  // does nothing.
  if (sec->size == 0 || sec->info_kind != 0) return;
  if (sec->output_section != nullptr && kel_is_abs_section(sec->output_section))
    return;
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  if (d == nullptr) return;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  kel_elf_gc_mark_hook_fn hook = gc_mark_hook_of(bed);

  uint8_t *raw = nullptr;
  if (!kel_malloc_and_get_section(obj, sec, &raw)) {
    free(raw);
    goto fail_no_record;
  }
  {
    // The records hold offsets and copied bytes, not pointers into this buffer, so they do not
    // depend on its lifetime.
    kel_heap_ptr<uint8_t> ehbuf(raw);
    const uint64_t size = sec->size;
    // A section that starts with a terminator and has no relocations describes no code. It gets no
    // records, and this does not count as an error.
    if (size >= 4 && obj->target->get_32(ehbuf.get()) == 0 &&
        cookie->first_rel == cookie->rel_end)
      return;
    // Offsets and sizes are recorded in 32 bits, so a larger section is refused.
    if (size != static_cast<uint32_t>(size)) goto fail_no_record;
    const unsigned int ptr_size = address_size(obj, sec);
    if (ptr_size == 0) goto fail_no_record;

    // Count the entries and CIEs.
    uint32_t num_entries = 0;
    uint32_t num_cies = 0;
    {
      const uint8_t *buf = ehbuf.get();
      const uint8_t *end = buf + size;
      while (buf != end) {
        // A terminator counts as an entry too, as the second pass gives it a record.
        ++num_entries;
        if (!skip_bytes(buf, end, 4)) goto fail_no_record;
        const uint32_t length = static_cast<uint32_t>(obj->target->get_32(buf - 4));
        // This value announces a 64-bit length field, a form that is not handled.
        if (length == 0xffffffffu) goto fail_no_record;
        if (length == 0) break;
        if (!skip_bytes(buf, end, 4)) goto fail_no_record;
        if (obj->target->get_32(buf - 4) == 0) ++num_cies;
        // The length covers the four identifier bytes already passed, so it must be at least 4 and
        // just the remainder is skipped.
        if (length < 4 || !skip_bytes(buf, end, length - 4)) goto fail_no_record;
      }
    }

    // The records live as long as the input: in its pool.
    auto *sec_info = static_cast<kel_elf_eh_frame_sec_info *>(kel_zalloc(
        obj, sizeof(kel_elf_eh_frame_sec_info) +
                 uint64_t{num_entries > 0 ? num_entries - 1 : 0} *
                     sizeof(kel_elf_eh_cie_fde)));
    if (sec_info == nullptr) goto fail_no_record;
    auto *cies = static_cast<kel_elf_eh_cie *>(kel_zalloc(
        obj, uint64_t{num_cies ? num_cies : 1} * sizeof(kel_elf_eh_cie)));
    if (cies == nullptr) goto fail_no_record;
    uint32_t cie_count = 0;
    parser ps{obj, info, sec, cookie, ehbuf.get()};
    const uint8_t *buf = ehbuf.get();
    const uint8_t *const sec_end = buf + size;
    bool ok = true;

// A failed check jumps to parse_end instead of returning, because FDEs may already hang on code
// sections and have to be unhooked there.
#define REQUIRE(cond)  \
  do {                 \
    if (!(cond)) {     \
      ok = false;      \
      goto parse_end;  \
    }                  \
  } while (0)

    while (buf != sec_end) {
      REQUIRE(sec_info->entry_count < num_entries);
      kel_elf_eh_cie_fde *this_inf = &sec_info->entry[sec_info->entry_count];
      const uint8_t *const entry_start = buf;
      this_inf->offset = static_cast<uint32_t>(ps.at(buf));
      // The index of the first relocation not yet consumed. Marking and discarding start from it
      // later instead of searching.
      this_inf->reloc_index =
          static_cast<uint32_t>(cookie->rel - cookie->first_rel);
      REQUIRE(skip_bytes(buf, sec_end, 4));
      const uint32_t hdr_length = static_cast<uint32_t>(obj->target->get_32(buf - 4));
      REQUIRE(hdr_length <= static_cast<uint64_t>(sec_end - buf));
      const uint8_t *const end = buf + hdr_length;
      this_inf->size = 4 + hdr_length;

      if (hdr_length == 0) {
        // The terminator ends the section.
        REQUIRE(buf == sec_end);
        REQUIRE(ps.ensure_no_relocs(buf));
        ++sec_info->entry_count;
        break;
      }
      REQUIRE(skip_bytes(buf, end, 4));
      const uint32_t hdr_id = static_cast<uint32_t>(obj->target->get_32(buf - 4));
      kel_elf_eh_cie *cie = nullptr;
      const uint8_t *insns = nullptr;
      const uint8_t *start = nullptr;

      if (hdr_id == 0) {
        this_inf->is_cie = 1;
        REQUIRE(cie_count < num_cies);
        cie = &cies[cie_count++];
        cie->cie_entry = this_inf;
        cie->length = hdr_length;
        // Offsets kept for later use count from here, just after the length and identifier words.
        // FDEs use the same base.
        start = buf;
        REQUIRE(buf < end);
        cie->version = *buf++;
        REQUIRE(cie->version == 1 || cie->version == 3 || cie->version == 4);
        const void *nul = std::memchr(buf, 0, static_cast<size_t>(end - buf));
        REQUIRE(nul != nullptr);
        const size_t aug_len = static_cast<const uint8_t *>(nul) - buf;
        REQUIRE(aug_len < sizeof cie->augmentation);
        std::memcpy(cie->augmentation, buf, aug_len + 1);
        buf += aug_len + 1;
        REQUIRE(ps.ensure_no_relocs(buf));
        const bool eh_aug =
            cie->augmentation[0] == 'e' && cie->augmentation[1] == 'h';
        // The old "eh" form has a pointer-sized field straight after the string. It is passed over
        // with its relocations, and not recorded.
        if (eh_aug) {
          REQUIRE(skip_bytes(buf, end, ptr_size));
          ps.skip_relocs(buf);
        }
        if (cie->version >= 4) {
          REQUIRE(end - buf >= 2);
          REQUIRE(buf[0] == ptr_size);
          REQUIRE(buf[1] == 0);
          buf += 2;
        }
        REQUIRE(read_uleb128(buf, end, &cie->code_align));
        REQUIRE(read_sleb128(buf, end, &cie->data_align));
        // Version 1 stores the return-address column as a single byte, later versions as a LEB128
        // number.
        if (cie->version == 1) {
          REQUIRE(buf < end);
          cie->ra_column = *buf++;
        } else {
          REQUIRE(read_uleb128(buf, end, &cie->ra_column));
        }
        REQUIRE(ps.ensure_no_relocs(buf));
        cie->lsda_encoding = pe_omit;
        cie->fde_encoding = pe_omit;
        cie->per_encoding = pe_omit;
        const char *aug = cie->augmentation;
        if (!eh_aug) {
          if (*aug == 'z') {
            ++aug;
            REQUIRE(read_uleb128(buf, end, &cie->augmentation_size));
            REQUIRE(ps.ensure_no_relocs(buf));
          }
          // The letters are read in step with the data, each taking its own bytes in turn. An
          // unknown letter fails the parse, since the size of its data, and so the place of what
          // follows, is unknown.
          while (*aug != '\0') {
            switch (*aug++) {
              case 'L':
                REQUIRE(buf < end);
                cie->lsda_encoding = *buf++;
                REQUIRE(ps.ensure_no_relocs(buf));
                REQUIRE(encoding_width(cie->lsda_encoding, ptr_size) != 0);
                break;
              case 'R':
                REQUIRE(buf < end);
                cie->fde_encoding = *buf++;
                REQUIRE(ps.ensure_no_relocs(buf));
                REQUIRE(encoding_width(cie->fde_encoding, ptr_size) != 0);
                break;
              case 'S':
                break;
              case 'P': {
                // One personality per CIE, at an offset its 8-bit field
                // can hold.
                REQUIRE(cie->per_encoding == pe_omit);
                REQUIRE(buf < end);
                cie->per_encoding = *buf++;
                const unsigned int per_width =
                    encoding_width(cie->per_encoding, ptr_size);
                REQUIRE(per_width != 0);
                if ((cie->per_encoding & 0x70) == pe_aligned) {
                  // Pads to the next multiple of the pointer width, counted from the section
                  // start: at offset 0x1d with width 8 this gives 3, and the pointer lies at 0x20.
                  const uint64_t pad = (0 - ps.at(buf)) & (per_width - 1);
                  REQUIRE(skip_bytes(buf, end, pad));
                }
                REQUIRE(buf - start <= 255);
                // For version 1 with "zPLR" and one-byte numbers, this is 11: version 1, string 5,
                // two alignment factors, column, augmentation size and encoding.
                this_inf->u.cie.personality_offset =
                    static_cast<uint8_t>(buf - start);
                REQUIRE(ps.ensure_no_relocs(buf));
                REQUIRE(ps.reloc_at(buf) != nullptr);
                cie->personality.reloc_index =
                    static_cast<uint64_t>(cookie->rel - cookie->first_rel);
                // Some targets put several relocations on one field, so all at this offset are
                // consumed. The recorded index keeps pointing at the first.
                do
                  ++cookie->rel;
                while (ps.reloc_at(buf) != nullptr);
                REQUIRE(skip_bytes(buf, end, per_width));
                break;
              }
              default:
                REQUIRE(false);
            }
          }
        }
        auto can_make_relative = bed->can_make_relative != nullptr
                                     ? bed->can_make_relative
                                     : _kel_elf_can_make_relative;
        if (pic_output(info) && can_make_relative(obj, info, sec)) {
          // Position-independent output wants relative code pointers. An absolute encoding is
          // marked for change. Where none is stated, an encoding has to be added, and an
          // augmentation size too if the string is empty. Added bytes would shift an aligned
          // personality pointer, so such a CIE is left alone.
          if ((cie->fde_encoding & 0x70) == pe_absptr) {
            this_inf->make_relative = 1;
          } else if (cie->fde_encoding == pe_omit &&
                     (cie->per_encoding & 0x70) != pe_aligned) {
            if (cie->augmentation[0] == '\0')
              this_inf->add_augmentation_size = 1;
            this_inf->u.cie.add_fde_encoding = 1;
            this_inf->make_relative = 1;
          }
          if ((cie->lsda_encoding & 0x70) == pe_absptr)
            cie->can_make_lsda_relative = 1;
        }
        // The default is filled in only now, because the test above must tell an omitted encoding
        // from an absolute one.
        if (cie->fde_encoding == pe_omit) cie->fde_encoding = pe_absptr;
        const uint64_t insn_length = static_cast<uint64_t>(end - buf);
        // The length is kept in 8 bits. It still includes trailing nops, which are taken off
        // further down.
        REQUIRE(insn_length <= 255);
        cie->initial_insn_length = static_cast<uint8_t>(insn_length);
        std::memcpy(cie->initial_instructions, buf,
                    std::min<uint64_t>(insn_length,
                                       sizeof cie->initial_instructions));
        insns = buf;
        buf += insn_length;
        REQUIRE(ps.ensure_no_relocs(buf));
        if (!relocatable_output(info)) {
          this_inf->u.cie.u.full_cie = cie;
          this_inf->u.cie.per_encoding_relative =
              (cie->per_encoding & 0x70) == pe_pcrel;
        }
      } else {
        // Find the CIE among this section's.
        const uint64_t cie_offset = uint64_t{this_inf->offset} + 4 - hdr_id;
        for (uint32_t i = 0; i < cie_count; ++i)
          if (cies[i].cie_entry->offset == cie_offset) {
            cie = &cies[i];
            break;
          }
        REQUIRE(cie != nullptr);
        this_inf->u.fde.cie_entry = cie->cie_entry;
        this_inf->make_relative = cie->cie_entry->make_relative;
        this_inf->add_augmentation_size = cie->cie_entry->add_augmentation_size;
        REQUIRE(ps.ensure_no_relocs(buf));
        // A linker-created section without relocations holds plain values, so there is no symbol
        // to lead to the code, and its FDEs are not chained to a section.
        if ((sec->flags & KEL_SEC_LINKER_CREATED) == 0 ||
            cookie->first_rel != nullptr) {
          REQUIRE(ps.reloc_at(buf) != nullptr);
          kel_section *rsec =
              _kel_elf_gc_mark_rsec(info, sec, hook, cookie, nullptr);
          if (rsec != nullptr) {
            // The code must belong to the same input. The cleanup after a failed parse walks this
            // object's sections alone and would miss a chain elsewhere.
            REQUIRE(rsec->owner == obj);
            kel_elf_section_data *rd = kel_elf_section_data_of(rsec);
            REQUIRE(rd != nullptr);
            this_inf->u.fde.next_for_section = rd->fde_list;
            rd->fde_list = this_inf;
          }
        }
        start = buf;
        const unsigned int width = encoding_width(cie->fde_encoding, ptr_size);
        REQUIRE(width != 0);
        REQUIRE(skip_bytes(buf, end, 2 * width));
        // Moves to the second of the two fields, the address range. A zero there counts as an
        // empty range only if no relocation will fill it in.
        ps.skip_relocs(buf - width);
        if (ps.reloc_at(buf - width) == nullptr &&
            read_value(obj, buf - width, width, false) == 0) {
          if (info->callbacks != nullptr &&
              info->callbacks->note_message != nullptr)
            info->callbacks->note_message(
                _("discarding zero address range FDE in %B(%A).\n"), obj, sec);
          // An FDE without a CIE is the sign for "drop": marking skips its missing CIE, and the
          // discard step leaves its removed flag set.
          this_inf->u.fde.cie_entry = nullptr;
        }
        uint64_t aug_length = 0;
        if (cie->augmentation[0] == 'z')
          REQUIRE(read_uleb128(buf, end, &aug_length));
        if (cie->lsda_encoding != pe_omit) {
          ps.skip_relocs(buf);
          if (cie->can_make_lsda_relative && ps.reloc_at(buf) != nullptr)
            cie->cie_entry->u.cie.make_lsda_relative = 1;
          REQUIRE(buf - start <= 255);
          this_inf->lsda_offset = static_cast<uint8_t>(buf - start);
          // Without a stated augmentation size, the LSDA pointer cannot be told apart from the
          // instructions, so the whole rest is taken as augmentation data and no instructions are
          // scanned.
          if (cie->augmentation[0] != 'z')
            aug_length = static_cast<uint64_t>(end - buf);
        }
        REQUIRE(skip_bytes(buf, end, aug_length));
        insns = buf;
        buf = end;
        ps.skip_relocs(buf);
      }

      {
        // Cut trailing DW_CFA_nop padding off the entry.
        const unsigned int width = encoding_width(cie->fde_encoding, ptr_size);
        unsigned int set_loc_count = 0;
        const uint8_t *insns_end =
            skip_non_nops(insns, end, width, &set_loc_count);
        REQUIRE(insns_end != nullptr);
        // A CIE's instructions are shared by many FDEs, so a set_loc with one fixed address is
        // refused there.
        REQUIRE(!(set_loc_count != 0 && this_inf->is_cie));
        const uint32_t pad = static_cast<uint32_t>(end - insns_end);
        this_inf->size -= pad;
        if (pad != 0 && this_inf->is_cie) {
          // Both lengths of the CIE shrink with it, so CIEs that differ only in padding can still
          // be merged.
          cie->initial_insn_length =
              static_cast<uint8_t>(cie->initial_insn_length - pad);
          cie->length -= pad;
        }
        // Operands that are, or will become, relative to their place need adjusting when the entry
        // moves. Their positions are recorded with the count in element 0, then one offset per
        // operand, counted from START.
        if (set_loc_count != 0 && ((cie->fde_encoding & 0x70) == pe_pcrel ||
                                   this_inf->make_relative)) {
          this_inf->set_loc = static_cast<uint32_t *>(
              kel_alloc(obj, (uint64_t{set_loc_count} + 1) * sizeof(uint32_t)));
          REQUIRE(this_inf->set_loc != nullptr);
          this_inf->set_loc[0] = set_loc_count;
          uint32_t cnt = 0;
          for (const uint8_t *p = insns; p < end;) {
            if (*p == cfa_set_loc && cnt < set_loc_count)
              this_inf->set_loc[++cnt] = static_cast<uint32_t>(p + 1 - start);
            REQUIRE(skip_cfa_op(p, end, width));
          }
        }
      }
      // Entries start out removed, and the discard step clears this for what is needed. A CIE that
      // no kept FDE uses thus disappears by itself.
      this_inf->removed = 1;
      this_inf->fde_encoding = cie->fde_encoding;
      this_inf->lsda_encoding = cie->lsda_encoding;
      ++sec_info->entry_count;
      (void)entry_start;
    }
#undef REQUIRE
  parse_end:
    if (!ok) {
      // Undo what the parse hung on the code sections.
      const kel_elf_eh_cie_fde *first = &sec_info->entry[0];
      // The records form one block, so an address within it identifies the FDEs of this parse.
      // Those of other frame sections stay in the chains.
      const kel_elf_eh_cie_fde *last = first + num_entries;
      for (kel_section *s = obj->first_section; s != nullptr; s = s->next) {
        kel_elf_section_data *sd = kel_elf_section_data_of(s);
        if (sd == nullptr) continue;
        for (kel_elf_eh_cie_fde **pp = &sd->fde_list; *pp != nullptr;) {
          if (*pp >= first && *pp < last)
            *pp = (*pp)->u.fde.next_for_section;
          else
            pp = &(*pp)->u.fde.next_for_section;
        }
      }
      goto fail_no_record;
    }
    KEL_ASSERT(sec_info->entry_count == num_entries);
    KEL_ASSERT(cie_count == num_cies);
    d->section_info = sec_info;
    sec->info_kind = 3;
    // The link to the CIE details is needed only where CIEs can be merged, which relocatable
    // output does not do.
    sec_info->cies = relocatable_output(info) ? nullptr : cies;
    return;
  }
fail_no_record:
  if (info->callbacks != nullptr && info->callbacks->einfo != nullptr)
    info->callbacks->einfo(
        _("%P: error in %B(%A); no .eh_frame_hdr table will be created.\n"),
        obj, sec);
  if (htab != nullptr) htab->eh_info.u.dwarf.search_table = false;
}

KEL_API bool _kel_elf_gc_mark_fdes(kel_link_info *info, kel_section *sec,
                                   kel_section *eh_frame,
                                   kel_elf_gc_mark_hook_fn hook,
                                   kel_elf_reloc_cookie *cookie) {
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  // The cookie must belong to EH_FRAME, not to SEC, because the chained records index the
  // relocations of the frame section.
  for (kel_elf_eh_cie_fde *fde = d->fde_list; fde != nullptr;
       fde = fde->u.fde.next_for_section) {
    if (!mark_entry(info, eh_frame, fde, hook, cookie)) return false;
    kel_elf_eh_cie_fde *cie = fde->u.fde.cie_entry;
    if (cie != nullptr && !cie->u.cie.gc_mark) {
      // Several FDEs share a CIE, so the flag keeps its relocations, such as the one for the
      // personality, from being marked again.
      cie->u.cie.gc_mark = 1;
      if (!mark_entry(info, eh_frame, cie, hook, cookie)) return false;
    }
  }
  return true;
}

// Relies on the removed flags set by the parser, so it has to follow a successful parse. The
// result says whether the section's size changed; it is also false when there are no records.
KEL_API bool _kel_elf_discard_section_eh_frame(
    kel *obj, kel_link_info *info, kel_section *sec,
    kel_elf_reloc_deleted_fn reloc_symbol_deleted_p,
    kel_elf_reloc_cookie *cookie) {
  kel_elf_eh_frame_sec_info *sec_info = sec_info_of(sec);
  if (sec_info == nullptr) return false;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  kel_elf_eh_frame_hdr_info *hdr_info = &htab->eh_info;
  const unsigned int ptr_size = address_size(obj, sec);
  if (ptr_size == 0) return false;

  // Only the last input section of the output ".eh_frame" keeps its
  // terminator: a terminator in the middle would hide what follows.
  bool last_input = sec->link_orders_first == nullptr;
  if (kel_section *osec = sec->output_section;
      osec != nullptr && !kel_is_abs_section(osec) &&
      osec->link_orders_last != nullptr)
    last_input = osec->link_orders_last->type == kel_link_order_indirect &&
                 osec->link_orders_last->u.indirect.section == sec;

  for (uint32_t i = 0; i < sec_info->entry_count; ++i) {
    kel_elf_eh_cie_fde *ent = &sec_info->entry[i];
    // A size of 4 is a length word alone, hence a terminator; other entries hold at least an
    // identifier as well.
    if (ent->size == 4) {
      ent->removed = !last_input;
      continue;
    }
    // CIEs are not judged here: merged_cie decides about them when a kept FDE asks for one.
    if (ent->is_cie || ent->u.fde.cie_entry == nullptr) continue;
    bool keep;
    if ((sec->flags & KEL_SEC_LINKER_CREATED) != 0 &&
        cookie->first_rel == nullptr) {
      const unsigned int width = encoding_width(ent->fde_encoding, ptr_size);
      // The address range follows the length word, the identifier and the start address: for an
      // FDE at 0x20 with width 4 it is at 0x2c. With no relocation to ask about, a nonzero range
      // is what keeps the entry.
      const uint64_t at = uint64_t{ent->offset} + 8 + width;
      keep = false;
      if (width != 0 && sec->contents != nullptr &&
          kel_range_ok(at, width, sec->raw_size != 0 ? sec->raw_size : sec->size))
        keep = read_value(obj, sec->contents + at, width,
                          encoding_signed(ent->fde_encoding)) != 0;
    } else {
      const uint64_t count =
          static_cast<uint64_t>(cookie->rel_end - cookie->first_rel);
      if (cookie->first_rel == nullptr || ent->reloc_index >= count) {
        KEL_ASSERT(false);
        keep = true;
      } else {
        // The first relocation of an FDE has to be the one on its start address, 8 bytes in. The
        // callback tells whether the symbol it names was removed.
        cookie->rel = cookie->first_rel + ent->reloc_index;
        KEL_ASSERT(cookie->rel->r_offset == uint64_t{ent->offset} + 8);
        keep = !reloc_symbol_deleted_p(uint64_t{ent->offset} + 8, cookie);
      }
    }
    if (!keep) continue;
    // Absolute or aligned start addresses are not final in position-independent output, so no
    // sorted search table can be built from them.
    if (pic_output(info) &&
        (((ent->fde_encoding & 0x70) == pe_absptr && !ent->make_relative) ||
         (ent->fde_encoding & 0x70) == pe_aligned)) {
      hdr_info->u.dwarf.search_table = false;
      if (info->callbacks != nullptr && info->callbacks->einfo != nullptr) {
        // Counts 0 to 9 give one full message each, count 10 gives the closing notice, and at 11
        // the counter stops and nothing more is printed.
        if (fde_encoding_warnings < 10)
          info->callbacks->einfo(_("%P: FDE encoding in %B(%A) prevents "
                                   ".eh_frame_hdr table being created.\n"),
                                 obj, sec);
        else if (fde_encoding_warnings == 10)
          info->callbacks->einfo(
              _("%P: Further warnings about FDE encoding preventing "
                ".eh_frame_hdr generation dropped.\n"));
      }
      if (fde_encoding_warnings <= 10) ++fde_encoding_warnings;
    }
    ent->removed = 0;
    ++hdr_info->u.dwarf.fde_count;
    // The FDE now points at the CIE that will really be written, which may belong to another input
    // section.
    ent->u.fde.cie_entry =
        merged_cie(obj, info, sec, hdr_info, cookie, ent->u.fde.cie_entry);
  }
  sec_info->cies = nullptr;
  // Entries still pointing at a detail would now dangle.
  for (uint32_t i = 0; i < sec_info->entry_count; ++i) {
    kel_elf_eh_cie_fde *ent = &sec_info->entry[i];
    if (ent->is_cie && ent->removed && !ent->u.cie.merged)
      ent->u.cie.u.full_cie = nullptr;
  }

  // Offsets are packed without gaps for removed entries, and this must come after the loop above,
  // when all removed flags are final. A kept entry may be larger than before, since output_size
  // decides how much room it takes.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < sec_info->entry_count; ++i) {
    kel_elf_eh_cie_fde *ent = &sec_info->entry[i];
    if (ent->removed) continue;
    ent->new_offset = static_cast<uint32_t>(offset);
    offset += output_size(ent, ptr_size);
  }
  const uint64_t old = sec->size;
  // The input size has to survive in raw_size, as the original contents are still laid out by it.
  sec->raw_size = old;
  sec->size = offset;
  return offset != old;
}

KEL_API bool _kel_elf_parse_eh_frame_entry(kel_link_info *info,
                                           kel_section *sec,
                                           kel_elf_reloc_cookie *cookie) {
  if (sec->size == 0 || sec->info_kind != 0 || discarded_section(sec))
    return true;
  // The code an entry describes is known through its first relocation alone, so an entry section
  // without relocations is an error.
  if (cookie->first_rel == nullptr || cookie->first_rel == cookie->rel_end)
    return false;
  const unsigned long r_symndx = static_cast<unsigned long>(
      cookie->first_rel->r_info >> cookie->r_sym_shift);
  if (r_symndx == 0) return false;
  kel_section *text = _kel_elf_section_for_symbol(cookie, r_symndx, true);
  if (text == nullptr || text->format_data == nullptr) return false;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  kel_elf_eh_frame_hdr_info *hdr_info = &htab->eh_info;
  // The array grows when full, through capacities 2, 4, 8 and so on. The first growth is also what
  // switches the link to the compact scheme, as both count and capacity start out equal.
  if (hdr_info->array_count == hdr_info->u.compact.entry_capacity) {
    const uint32_t cap = hdr_info->u.compact.entry_sections == nullptr
                             ? 2
                             : hdr_info->u.compact.entry_capacity * 2;
    void *p = kel_realloc(hdr_info->u.compact.entry_sections,
                          uint64_t{cap} * sizeof(kel_section *));
    if (p == nullptr) return false;
    hdr_info->is_compact = true;
    hdr_info->u.compact.entry_sections = static_cast<kel_section **>(p);
    hdr_info->u.compact.entry_capacity = cap;
  }
  kel_elf_section_data_of(text)->eh_frame_entry = sec;
  // An entry for discarded code is still recorded but flagged, and the final step filters it out.
  if (discarded_section(text)) sec->flags |= KEL_SEC_EXCLUDE;
  sec->info_kind = 6;
  // Here section_info is the code section itself, not a table of records as for ".eh_frame". The
  // sorting step reads it back in that sense.
  kel_elf_section_data_of(sec)->section_info = text;
  hdr_info->u.compact.entry_sections[hdr_info->array_count++] = sec;
  return true;
}

// Sorts by output addresses, so it has to run after the code sections have been placed. Each run
// adds to the sizes, so it should run once per layout.
KEL_API bool _kel_elf_end_eh_frame_parsing(kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  kel_elf_eh_frame_hdr_info *hdr_info = &htab->eh_info;
  if (info->eh_frame_hdr_kind != 2 || !hdr_info->is_compact ||
      hdr_info->array_count == 0)
    return false;
  kel_section **list = hdr_info->u.compact.entry_sections;
  uint32_t n = 0;
  // Compacts in place and keeps the order. N never passes I, so no element is overwritten before
  // it is read.
  for (uint32_t i = 0; i < hdr_info->array_count; ++i)
    if ((list[i]->flags & KEL_SEC_EXCLUDE) == 0) list[n++] = list[i];
  hdr_info->array_count = n;
  auto text_of = [](kel_section *e) {
    return static_cast<kel_section *>(kel_elf_section_data_of(e)->section_info);
  };
  auto address = [](kel_section *s) {
    return (s->output_section != nullptr ? s->output_section->vma : 0) +
           s->output_offset;
  };
  std::stable_sort(list, list + n, [&](kel_section *a, kel_section *b) {
    return address(text_of(a)) < address(text_of(b));
  });
  for (uint32_t i = 0; i < n; ++i) {
    kel_section *e = list[i];
    kel_section *text = text_of(e);
    // Code at 0x1000 of size 0x40 followed by code at 0x1040 leaves no gap, and the entry keeps
    // its size. If the next code starts at 0x1050, or there is none, the entry grows by 8 bytes.
    const bool contiguous =
        i + 1 < n && address(text) + text->size == address(text_of(list[i + 1]));
    e->raw_size = e->size;
    if (!contiguous) e->size += 8;
  }
  return true;
}

}  // extern "C"
