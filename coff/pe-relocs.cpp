// Relocations of PE images and objects: the record writer, the i386 and
// x86-64 howto tables with their lookups and special handlers, the hooks
// the COFF linker asks for howtos and addends, the base-relocation
// predicates, and the reading of a section's relocations, internal and
// canonical.

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "coff/coff-internal.h"
#include "coff/pe-relocs.h"
#include "core/diag.h"
#include "core/file-range.h"
#include "kel.h"
#include "kel/coff.h"
#include "kel/link.h"
#include "kel/reloc-codes.h"

using kel_coff::backend;

namespace {

// Both howto tables have kMaxType + 1 rows, one for each type number from 0 to 20. A record's
// r_type can therefore index them directly once it has been compared with this bound.
constexpr uint32_t kMaxType = 20;

// Adds DIFF to the relocated field in place, in the byte order of OBJ's target. Bits outside the
// howto's destination mask keep their value. A bad size code or an address outside the section
// sets an error and leaves the data untouched.
kel_reloc_status apply_diff(kel *obj, kel_reloc_entry *reloc, const kel_reloc_howto *h,
                            void *data, kel_section *sec, kel_signed_vma diff) {
  // The size member is a code, not a byte count: 0, 1, 2 and 4 stand for 1, 2, 4 and 8 bytes. Any
  // other code ends as 0 and is refused.
  const int bytes = h->size == 0 ? 1 : h->size == 1 ? 2 : h->size == 2 ? 4 : h->size == 4 ? 8 : 0;
  if (bytes == 0) {
    kel_set_error(kel_error_bad_value);
    return kel_reloc_not_supported;
  }
  // The field must lie within the section's contents.
  const uint64_t limit = sec->raw_size > sec->size ? sec->raw_size : sec->size;
  // The address is tested alone first, so the subtraction after it cannot wrap. With a limit of 10
  // and an address of 8, only 2 bytes are left and a 4-byte field is refused.
  if (reloc->address > limit || limit - reloc->address < static_cast<uint64_t>(bytes)) {
    kel_set_error(kel_error_bad_value);
    return kel_reloc_not_supported;
  }
  auto *p = static_cast<uint8_t *>(data) + reloc->address;
  const kel_target *t = obj->target;
  uint64_t field = 0;
  switch (bytes) {
    case 1: field = p[0]; break;
    case 2: field = t->get_16(p); break;
    case 4: field = t->get_32(p); break;
    default: field = t->get_64(p); break;
  }
  // The sum is cut to the destination mask and no overflow is reported here. An 8-bit field of
  // 0xfe with a DIFF of 3 gives 0x101 and is stored as 0x01.
  field = (field & ~h->dest_mask) |
          (((field & h->source_mask) + static_cast<uint64_t>(diff)) & h->dest_mask);
  switch (bytes) {
    case 1: p[0] = static_cast<uint8_t>(field); break;
    case 2: t->put_16(field & 0xffff, p); break;
    case 4: t->put_32(field & 0xffffffffu, p); break;
    default: t->put_64(field, p); break;
  }
  return kel_reloc_continue;
}

// The handler works out one correction for the field and leaves the patching to apply_diff.
// RvaType is the only thing that differs between the machines: it names the type whose value is
// relative to the image base, 7 for i386 and 3 for x86-64.
template <uint32_t RvaType>
kel_reloc_status special(kel *obj, kel_reloc_entry *reloc, kel_symbol *symbol, void *data,
                         kel_section *sec, kel *out_obj, char **) {
  const kel_reloc_howto *h = reloc->howto;
  kel_signed_vma diff;
  // Common symbols are tested before anything else, so they take the plain addend whether or not
  // there is an output object.
  if (symbol != nullptr && symbol->section != nullptr &&
      (symbol->section->flags & KEL_SEC_COMMON) != 0) {
    diff = static_cast<kel_signed_vma>(reloc->addend);
  } else if (out_obj == nullptr) {
    if (h->pc_relative && h->pc_offset_included)
      diff = -(kel_signed_vma{1} << h->size);
    else if (symbol != nullptr && (symbol->flags & KEL_SYM_WEAK) != 0)
      diff = static_cast<kel_signed_vma>(reloc->addend - symbol->value);
    else
      diff = -static_cast<kel_signed_vma>(reloc->addend);
  } else {
    diff = static_cast<kel_signed_vma>(reloc->addend);
  }
  // The image base comes off only when the output is a COFF object that has PE data. With an
  // ImageBase of 0x400000 and an addend of 0, the correction is -0x400000, which turns an absolute
  // address into an image-relative one.
  if (h->type == RvaType && out_obj != nullptr &&
      out_obj->target->flavour == kel_flavour_coff)
    if (const kel_pe_object_data *pe = kel_pe_data(out_obj))
      diff -= static_cast<kel_signed_vma>(pe->pe_opthdr.ImageBase);
  // A zero correction returns before apply_diff, so in this case the address is not checked and
  // the contents are not touched.
  if (diff == 0) return kel_reloc_continue;
  return apply_diff(obj, reloc, h, data, sec, diff);
}

// The template arguments here and below must match the type numbers of the "rva32" rows in the two
// tables, because the handler compares them with the howto's type.
constexpr kel_reloc_status (*i386_special)(kel *, kel_reloc_entry *, kel_symbol *, void *,
                                           kel_section *, kel *, char **) = special<7>;
constexpr kel_reloc_status (*amd64_special)(kel *, kel_reloc_entry *, kel_symbol *, void *,
                                            kel_section *, kel *, char **) = special<3>;

// Takes the same size codes as apply_diff. Code 4 falls through to the full 64-bit mask, as would
// any code not listed.
constexpr uint64_t mask_of(int size) {
  return size == 0 ? 0xff : size == 1 ? 0xffff : size == 2 ? 0xffffffffu : ~uint64_t{0};
}

// Source and destination masks are both the full width of the field, so the addend is read from
// the field itself and the whole field is rewritten.
constexpr kel_reloc_howto row(uint32_t type, const char *name, int size, uint32_t bits,
                              bool pcrel, kel_overflow_check ov, bool pc_included,
                              kel_reloc_special_fn fn) {
  return kel_reloc_howto{type, 0, size, bits, pcrel ? 1u : 0u, 0, ov, fn, name, 1,
                         mask_of(size), mask_of(size), pc_included ? 1u : 0u};
}

// Keeps the place of an unassigned type number, so that row N still describes type N. The null
// name is what makes name_lookup pass over the row.
constexpr kel_reloc_howto empty(uint32_t type) {
  return kel_reloc_howto{type, 0, 0, 0, 0, 0, kel_overflow_none, nullptr, nullptr, 0, 0, 0, 0};
}

// In both tables the absolute rows use the bitfield check and the pc-relative rows the signed one.
constexpr kel_overflow_check BF = kel_overflow_bitfield;
constexpr kel_overflow_check SG = kel_overflow_signed;

}  // namespace

namespace kel_coff {

// The position of a row must equal its type number, because every lookup indexes by type. The
// table is not const: the linker hook hands out pointers to modifiable howtos.
constinit kel_reloc_howto i386_howtos[kMaxType + 1] = {
    empty(0), empty(1), empty(2), empty(3), empty(4), empty(5),
    row(6, "dir32", 2, 32, false, BF, true, i386_special),
    row(7, "rva32", 2, 32, false, BF, false, i386_special),
    empty(8), empty(9), empty(10),
    row(11, "secrel32", 2, 32, false, BF, true, i386_special),
    empty(12), empty(13), empty(14),
    row(15, "8", 0, 8, false, BF, true, i386_special),
    row(16, "16", 1, 16, false, BF, true, i386_special),
    row(17, "32", 2, 32, false, BF, true, i386_special),
    row(18, "DISP8", 0, 8, true, SG, true, i386_special),
    row(19, "DISP16", 1, 16, true, SG, true, i386_special),
    row(20, "DISP32", 2, 32, true, SG, true, i386_special),
};

// Types 5 to 9 are 32-bit pc-relative fields followed by 1 to 5 more bytes of the instruction;
// rtype_to_howto turns that distance into an addend. Types 4 and 20 share one name, so the order
// of the rows decides which of them a search by name finds.
constinit kel_reloc_howto amd64_howtos[kMaxType + 1] = {
    empty(0),
    row(1, "R_X86_64_64", 4, 64, false, BF, true, amd64_special),
    row(2, "R_X86_64_32", 2, 32, false, BF, true, amd64_special),
    row(3, "rva32", 2, 32, false, BF, false, amd64_special),
    row(4, "R_X86_64_PC32", 2, 32, true, SG, true, amd64_special),
    row(5, "DISP32+1", 2, 32, true, SG, true, amd64_special),
    row(6, "DISP32+2", 2, 32, true, SG, true, amd64_special),
    row(7, "DISP32+3", 2, 32, true, SG, true, amd64_special),
    row(8, "DISP32+4", 2, 32, true, SG, true, amd64_special),
    row(9, "DISP32+5", 2, 32, true, SG, true, amd64_special),
    empty(10),
    row(11, "secrel32", 2, 32, false, BF, true, amd64_special),
    empty(12), empty(13),
    row(14, "R_X86_64_PC64", 4, 64, true, SG, true, amd64_special),
    row(15, "R_X86_64_8", 0, 8, false, BF, true, amd64_special),
    row(16, "R_X86_64_16", 1, 16, false, BF, true, amd64_special),
    row(17, "R_X86_64_32S", 2, 32, false, BF, true, amd64_special),
    row(18, "R_X86_64_PC8", 0, 8, true, SG, true, amd64_special),
    row(19, "R_X86_64_PC16", 1, 16, true, SG, true, amd64_special),
    row(20, "R_X86_64_PC32", 2, 32, true, SG, true, amd64_special),
};

// A base relocation is needed only where the stored value changes when the image is loaded
// elsewhere. Pc-relative distances, image-relative values (7) and section-relative values (11)
// stay the same, so they are left out.
bool i386_in_reloc_p(kel *, const kel_reloc_howto *h) {
  return !h->pc_relative && h->type != 7 && h->type != 11;
}

// Follows the i386 rule, except that the image-relative type is 3 here. Type 7 is pc-relative on
// this machine and is already excluded by the first test.
bool amd64_in_reloc_p(kel *, const kel_reloc_howto *h) {
  return !h->pc_relative && h->type != 3 && h->type != 11;
}

}  // namespace kel_coff

namespace {

// Compares without regard to case and returns the first match, so "r_x86_64_pc32" yields row 4 and
// never row 20. Rows without a name are skipped because strcasecmp must not be given a null
// pointer. An unknown name gives null, with no error set.
const kel_reloc_howto *name_lookup(const kel_reloc_howto (&table)[kMaxType + 1],
                                   const char *name) {
  for (const kel_reloc_howto &h : table)
    if (h.name != nullptr && strcasecmp(h.name, name) == 0) return &h;
  return nullptr;
}

// The howto and addend for the COFF linker.
template <bool Amd64>
kel_reloc_howto *rtype_to_howto(kel *obj, kel_section *sec, coff_reloc *rel,
                                kel_coff_link_hash_entry *h, coff_syment *sym,
                                kel_vma *addend) {
  // The type comes from the record, so it is checked before it is used as an index. *ADDEND is not
  // written on this path.
  if (rel->r_type > kMaxType) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  kel_reloc_howto *howto =
      Amd64 ? &kel_coff::amd64_howtos[rel->r_type] : &kel_coff::i386_howtos[rel->r_type];
  *addend = 0;
  // The bytes that follow the field become a negative addend: type 7 gives -(7 - 4) = -3.
  if (Amd64 && rel->r_type >= 5 && rel->r_type <= 9) {
    *addend = static_cast<kel_vma>(-(static_cast<kel_signed_vma>(rel->r_type) - 4));
    // This changes the caller's record to the plain 32-bit pc-relative type. HOWTO was chosen
    // beforehand, so the row returned is still that of the original type.
    rel->r_type = 4;
  }
  if (howto->pc_relative) *addend += sec->vma;
  // In COFF, section number 0 with a nonzero value marks a common symbol, which is expected to
  // have a hash entry. Without one the assertion is reported and the work goes on.
  if (sym != nullptr && sym->section_number == 0 && sym->value != 0 && h == nullptr)
    kel_assert(KEL_SOURCE_NAME, __LINE__);
  // The processor counts from the end of a 4-byte field, hence the 4. For type 7 in a section at
  // 0x1000 with a symbol value of 0x20, the addend becomes -3 + 0x1000 - 4 - 0x20 = 0xfd9.
  if (howto->pc_relative) {
    *addend -= 4;
    // An undefined or common symbol has section number 0, and its value is not taken off.
    if (sym != nullptr && sym->section_number != 0) *addend -= sym->value;
  }
  const uint32_t rva = Amd64 ? 3 : 7;
  // The chain of tests allows for a section that has no output section or owner yet; the image
  // base then stays in the addend.
  if (howto->type == rva && sec->output_section != nullptr &&
      sec->output_section->owner != nullptr &&
      sec->output_section->owner->target->flavour == kel_flavour_coff)
    if (const kel_pe_object_data *pe = kel_pe_data(sec->output_section->owner))
      *addend -= pe->pe_opthdr.ImageBase;
  // This return must stay ahead of the section-relative case, which reads SYM. On i386 only type
  // 20 is expected without a symbol, and it takes off the record's own address; x86-64 returns the
  // addend as it stands.
  if (sym == nullptr) {
    if (!Amd64) {
      if (howto->type == 20)
        *addend -= rel->r_vaddr;
      else
        kel_assert(KEL_SOURCE_NAME, __LINE__);
    }
    return howto;
  }
  // A section-relative value counts from the start of the output section, so that section's
  // address is taken off the addend. The section comes from the hash entry when there is one,
  // otherwise from the symbol's section number.
  if (howto->type == 11) {
    kel_section *s = nullptr;
    if (h != nullptr) {
      auto *lh = reinterpret_cast<kel_link_hash_entry *>(h);
      // The def member of the union holds a section only for these two kinds of entry. For other
      // kinds S stays null and nothing is subtracted.
      if (lh->type == kel_link_hash_defined || lh->type == kel_link_hash_defweak)
        s = lh->u.def.section;
    } else if (sym->section_number > 0) {
      // The section of the number, found by number.
      s = coff_section_from_kel_index(obj, sym->section_number);
      // The undefined section is what marks a failed lookup here, so it is turned into null for
      // the tests below.
      if (kel_is_und_section(s)) s = nullptr;
    }
    if (s != nullptr && s->output_section != nullptr)
      *addend -= s->output_section->vma;
    else if (s == nullptr && h == nullptr && sym->section_number > 0)
      // A section number that names no section: nothing to subtract.
      kel_set_error(kel_error_bad_value);
  }
  return howto;
}

}  // namespace

extern "C" {

// Writes one external record through the byte order of OBJ and returns the size of a record, so a
// caller can step RAW forward by the result. RAW must have room for COFF_RELSZ bytes.
KEL_API unsigned coff_swap_reloc_out(kel *obj, const void *internal, void *raw) {
  const kel_record_io io(obj);
  const auto *in = static_cast<const coff_reloc *>(internal);
  auto *ext = kel_record_at<coff_external_reloc>(raw);
  io.put(in->r_vaddr, ext->VirtualAddress);
  // The index is signed, and -1 means "no symbol" to the canonical reader. The cast turns it into
  // all one bits.
  io.put(static_cast<uint64_t>(in->r_symndx), ext->SymbolTableIndex);
  io.put(in->r_type, ext->Type);
  return COFF_RELSZ;
}

// Maps a generic code to a type number, which is also the row. A code with no i386 counterpart,
// such as a 64-bit one, reports an assertion and returns null, so the result must be tested.
KEL_API const kel_reloc_howto *coff_i386_reloc_type_lookup(kel *, kel_reloc_code code) {
  int t;
  switch (code) {
    case KEL_RELOC_32: t = 6; break;
    case KEL_RELOC_16: t = 16; break;
    case KEL_RELOC_8: t = 15; break;
    case KEL_RELOC_32_PCREL: t = 20; break;
    case KEL_RELOC_16_PCREL: t = 19; break;
    case KEL_RELOC_8_PCREL: t = 18; break;
    case KEL_RELOC_32_SECREL: t = 11; break;
    case KEL_RELOC_RVA: t = 7; break;
    default:
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      return nullptr;
  }
  return &kel_coff::i386_howtos[t];
}

KEL_API const kel_reloc_howto *coff_amd64_reloc_type_lookup(kel *, kel_reloc_code code) {
  int t;
  switch (code) {
    case KEL_RELOC_64: t = 1; break;
    case KEL_RELOC_32: t = 2; break;
    case KEL_RELOC_16: t = 16; break;
    case KEL_RELOC_8: t = 15; break;
    case KEL_RELOC_64_PCREL: t = 14; break;
    // The 32-bit pc-relative code yields type 4; the 16-bit and 8-bit ones yield 19 and 18. Type
    // 20 is not reached from any code here.
    case KEL_RELOC_32_PCREL: t = 4; break;
    case KEL_RELOC_16_PCREL: t = 19; break;
    case KEL_RELOC_8_PCREL: t = 18; break;
    case KEL_RELOC_32_SECREL: t = 11; break;
    case KEL_RELOC_RVA: t = 3; break;
    case KEL_RELOC_X86_64_32S: t = 17; break;
    default:
      kel_assert(KEL_SOURCE_NAME, __LINE__);
      return nullptr;
  }
  return &kel_coff::amd64_howtos[t];
}

KEL_API const kel_reloc_howto *coff_i386_reloc_name_lookup(kel *, const char *name) {
  return name_lookup(kel_coff::i386_howtos, name);
}

KEL_API const kel_reloc_howto *coff_amd64_reloc_name_lookup(kel *, const char *name) {
  return name_lookup(kel_coff::amd64_howtos, name);
}

KEL_API kel_reloc_howto *coff_i386_rtype_to_howto(kel *obj, kel_section *sec,
                                                  coff_reloc *rel,
                                                  kel_coff_link_hash_entry *h,
                                                  coff_syment *sym, kel_vma *addend) {
  return rtype_to_howto<false>(obj, sec, rel, h, sym, addend);
}

KEL_API kel_reloc_howto *coff_amd64_rtype_to_howto(kel *obj, kel_section *sec,
                                                   coff_reloc *rel,
                                                   kel_coff_link_hash_entry *h,
                                                   coff_syment *sym, kel_vma *addend) {
  return rtype_to_howto<true>(obj, sec, rel, h, sym, addend);
}

// Returns the bytes needed for the pointer array that canonicalize_reloc fills, including the slot
// for its closing null. With 8-byte pointers, 3 relocations need (3 + 1) * 8 = 32 bytes. The
// result is -1 on failure.
KEL_API long coff_get_reloc_upper_bound(kel *obj, kel_section *sec) {
  if (obj->format != kel_format_object) {
    kel_set_error(kel_error_invalid_operation);
    return -1;
  }
  // The count comes from the file: its records must be there.
  if (sec->reloc_count != 0 &&
      !kel_file_range_exists(obj, static_cast<uint64_t>(sec->reloc_file_offset),
                             uint64_t{sec->reloc_count} * backend(obj)->relsz,
                             kel_error_file_truncated))
    return -1;
  return static_cast<long>((uint64_t{sec->reloc_count} + 1) * sizeof(kel_reloc_entry *));
}

// Who owns the result depends on the path taken. It is the caller's INTERNAL_RELOCS, or an array
// kept by the object that must not be freed, or, when neither a buffer nor CACHE was given, a heap
// array that the caller must free. EXTERNAL_RELOCS, if given, is scratch space for the raw records
// and must hold all of them.
KEL_API coff_reloc *_kel_coff_read_internal_relocs(kel *obj, kel_section *sec, bool cache,
                                                   uint8_t *external_relocs,
                                                   bool require_internal,
                                                   coff_reloc *internal_relocs) {
  // With no relocations the caller's pointer comes straight back. A null result here therefore
  // does not mean failure.
  if (sec->reloc_count == 0) return internal_relocs;
  auto *data = static_cast<kel_coff_section_data *>(sec->format_data);
  // The cached array is shared with later callers. A copy is made only when the caller both asks
  // for one and supplies a buffer.
  if (data != nullptr && data->relocs != nullptr) {
    // Without a buffer of the caller's there is nowhere to copy them.
    if (!require_internal || internal_relocs == nullptr) return data->relocs;
    std::memcpy(internal_relocs, data->relocs, sec->reloc_count * sizeof(coff_reloc));
    return internal_relocs;
  }
  const kel_coff_backend_data *bd = backend(obj);
  const uint64_t bytes = uint64_t{sec->reloc_count} * bd->relsz;
  if (!kel_file_range_exists(obj, static_cast<uint64_t>(sec->reloc_file_offset), bytes,
                             kel_error_file_truncated))
    return nullptr;
  uint8_t *raw = external_relocs;
  uint8_t *own_raw = nullptr;
  if (raw == nullptr) {
    raw = own_raw = static_cast<uint8_t *>(kel_malloc(bytes));
    if (raw == nullptr) return nullptr;
  }
  if (!kel_read_exact_at(obj, static_cast<uint64_t>(sec->reloc_file_offset), raw, bytes,
                         kel_error_file_truncated)) {
    std::free(own_raw);
    return nullptr;
  }
  coff_reloc *out = internal_relocs;
  coff_reloc *own_out = nullptr;
  if (out == nullptr) {
    out = own_out = static_cast<coff_reloc *>(
        kel_malloc(uint64_t{sec->reloc_count} * sizeof(coff_reloc)));
    if (out == nullptr) {
      std::free(own_raw);
      return nullptr;
    }
  }
  for (uint32_t i = 0; i < sec->reloc_count; ++i)
    bd->swap_reloc_in(obj, raw + uint64_t{i} * bd->relsz, &out[i]);
  // OWN_RAW is null when the caller lent a buffer, so that buffer is never freed here.
  std::free(own_raw);
  // CACHE has no effect when the caller supplied the output buffer, because the object must not
  // keep a pointer to memory it does not own.
  if (cache && own_out != nullptr) {
    // Cached relocations live as long as the object: move them to its pool.
    if (data == nullptr) {
      data = static_cast<kel_coff_section_data *>(
          kel_zalloc(obj, sizeof(kel_coff_section_data)));
      if (data == nullptr) {
        std::free(own_out);
        return nullptr;
      }
      sec->format_data = data;
    }
    auto *kept = static_cast<coff_reloc *>(
        kel_alloc(obj, uint64_t{sec->reloc_count} * sizeof(coff_reloc)));
    if (kept == nullptr) {
      std::free(own_out);
      return nullptr;
    }
    std::memcpy(kept, own_out, sec->reloc_count * sizeof(coff_reloc));
    std::free(own_out);
    // The cache pointer is set only after the copy is complete, so a failed allocation leaves no
    // half-made cache behind.
    data->relocs = kept;
    return kept;
  }
  return out;
}

}  // extern "C"

namespace kel_coff {

// Converts the records once, keeps the entries in sec->input_relocs and then fills RELOCS with
// pointers to them. Later calls only list the same entries again. Their symbol slots point into
// the SYMBOLS array of the first call, so that array must stay alive as long as the entries do.
long canonicalize_reloc(kel *obj, kel_section *sec, kel_reloc_entry **relocs,
                        kel_symbol **symbols, const kel_reloc_howto *table) {
  if ((sec->flags & KEL_SEC_CONSTRUCTOR) != 0) {
    // Constructor chains are made only by writers of other formats.
    relocs[0] = nullptr;
    return 0;
  }
  if (sec->input_relocs == nullptr && sec->reloc_count != 0) {
    kel_coff_object_data *c = kel_coff_data(obj);
    const kel_coff_backend_data *bd = backend(obj);
    if (c->canonical_symbols == nullptr && !bd->slurp_symbol_table(obj)) {
      // The symbols are installed even when some were bad.
      if (c->canonical_symbols == nullptr) return -1;
    }
    const uint64_t count = sec->reloc_count;
    const uint64_t bytes = count * bd->relsz;
    if (!kel_file_range_exists(obj, static_cast<uint64_t>(sec->reloc_file_offset), bytes,
                               kel_error_file_truncated))
      return -1;
    // The raw records are temporary and live on the heap, while the entries belong to the object's
    // pool. Each exit below therefore frees only RAW.
    auto *raw = static_cast<uint8_t *>(kel_malloc(bytes));
    auto *out = static_cast<kel_reloc_entry *>(kel_alloc(obj, count * sizeof(kel_reloc_entry)));
    if (raw == nullptr || out == nullptr) {
      std::free(raw);
      return -1;
    }
    if (!kel_read_exact_at(obj, static_cast<uint64_t>(sec->reloc_file_offset), raw, bytes,
                           kel_error_file_truncated)) {
      std::free(raw);
      return -1;
    }
    for (uint64_t i = 0; i < count; ++i) {
      coff_reloc dst{};
      bd->swap_reloc_in(obj, raw + i * bd->relsz, &dst);
      kel_reloc_entry &r = out[i];
      // The record's address becomes an offset into the section: 0x1010 in a section at 0x1000
      // gives 0x10.
      r.address = dst.r_vaddr - sec->vma;
      r.addend = 0;
      kel_symbol *sym = nullptr;
      // An index of -1 is tied to the absolute section's symbol without a message; one out of
      // range gets a warning and the same symbol. In both cases SYM stays null and the addend
      // starts from 0.
      if (dst.r_symndx == -1) {
        r.symbol_slot = kel_abs_section_ptr->symbol_slot;
      } else if (dst.r_symndx < 0 || dst.r_symndx >= c->raw_index_count) {
        _kel_report("%B: warning: illegal symbol index %ld in relocs", kel_diag_object(obj),
                    static_cast<long>(dst.r_symndx));
        r.symbol_slot = kel_abs_section_ptr->symbol_slot;
      } else {
        // File indices count auxiliary records as well, so the map is needed to find the position
        // in the canonical symbol array.
        r.symbol_slot = symbols + c->raw_index_map[dst.r_symndx];
        sym = *r.symbol_slot;
      }
      if (sym != nullptr) {
        const kel_coff_symbol *own = reinterpret_cast<const kel_coff_symbol *>(sym);
        // The slot may hold a symbol of another object. The native record is then read from this
        // object's own symbol for the same index, since the cast above is not valid for a foreign
        // one.
        if (sym->owner != obj)
          own = &c->canonical_symbols[c->raw_index_map[dst.r_symndx]];
        // For an undefined or common symbol the native value is taken off. For a defined symbol of
        // this object it is value plus section address: 0x20 in a section at 0x1000 gives -0x1020.
        // A defined symbol of another object leaves the addend at 0.
        if (own->native != nullptr && own->native->u.syment.section_number == 0)
          r.addend = -own->native->u.syment.value;
        else if (sym->owner == obj && sym->section != nullptr)
          r.addend = -(sym->value + sym->section->vma);
      }
      // A bad type fails the whole call, unlike a bad symbol index, because there is no row to
      // describe the field.
      if (dst.r_type > kMaxType) {
        _kel_report("%B: illegal relocation type %d at address 0x%lx", kel_diag_object(obj),
                    static_cast<int>(dst.r_type), static_cast<unsigned long>(dst.r_vaddr));
        kel_set_error(kel_error_bad_value);
        std::free(raw);
        return -1;
      }
      r.howto = &table[dst.r_type];
      if (r.howto->pc_relative) r.addend += sec->vma;
    }
    std::free(raw);
    // The entries are published only when every record has been converted. After a failure the
    // pointer is still null and the next call starts afresh.
    sec->input_relocs = out;
  }
  uint32_t i = 0;
  for (; sec->input_relocs != nullptr && i < sec->reloc_count; ++i)
    relocs[i] = &sec->input_relocs[i];
  // RELOCS must have one slot more than there are relocations, as coff_get_reloc_upper_bound
  // allows for.
  relocs[i] = nullptr;
  return static_cast<long>(i);
}

}  // namespace kel_coff

extern "C" KEL_API long coff_canonicalize_reloc(kel *obj, kel_section *sec,
                                                kel_reloc_entry **relocs,
                                                kel_symbol **symbols) {
  // The back end's address decides the table: x86_64_pei_backend_data selects the x86-64 rows, and
  // any other back end gets the i386 ones.
  const bool amd64 = backend(obj) == &x86_64_pei_backend_data;
  return kel_coff::canonicalize_reloc(obj, sec, relocs, symbols,
                                      amd64 ? kel_coff::amd64_howtos : kel_coff::i386_howtos);
}
