// The format-neutral relocation arithmetic: applying a canonical relocation
// to section contents while reading and in relocatable links
// (kel_perform_relocation), while writing relocatable output
// (kel_install_relocation) and in final links (_kel_final_link_relocate over
// _kel_relocate_contents); the overflow tests; the core's two howtos; the
// relocation lookups through the target slots; and the trivial generic
// fillers of link slots.
//
// All arithmetic is unsigned 64-bit and wraps.  Shift counts of 64 or more
// give 0 instead of undefined behaviour.  Before a field is read or written,
// the place is checked against the section's limit without overflow, so no
// howto or entry can make the code touch bytes outside the contents.

#include <cstdint>
#include <cstring>

#include "core/diag.h"
#include "core/reloc-field.h"
#include "kel/arch.h"
#include "kel/error.h"
#include "kel/reloc.h"
#include "kel/section.h"

namespace {

using kel_reloc_field::ones;
using kel_reloc_field::shl;
using kel_reloc_field::shr;

// The number of bytes a section's contents hold: its size when the object
// is open for writing only, else its raw size when that is known.
std::uint64_t section_limit(const kel *obj, const kel_section *section) {
  if (obj->direction == kel_dir_write) return section->size;
  return section->raw_size != 0 ? section->raw_size : section->size;
}

// Whether a field of FIELD_SIZE bytes at ADDRESS (in bytes of the
// architecture) lies inside the section; stores the place's offset in
// octets.  Neither the octet conversion nor the end of the field may wrap.
bool place_in_section(kel *obj, const kel_section *section, kel_vma address,
                      unsigned field_size, std::uint64_t *octets) {
  std::uint64_t per_byte = kel_octets_per_byte(obj);
  if (__builtin_mul_overflow(address, per_byte, octets)) return false;
  std::uint64_t limit = section_limit(obj, section);
  return *octets <= limit && field_size <= limit - *octets;
}

kel_vma output_vma(const kel_section *section) {
  return section->output_section != nullptr ? section->output_section->vma : 0;
}

unsigned address_bits(kel *obj) {
  return static_cast<unsigned>(kel_arch_bits_per_address(obj));
}

// A COFF target that keeps the addend of an in-place relocation out of the
// entry (every COFF target but the Intel ones).
bool coff_addend_in_contents(const kel *obj) {
  const kel_target *t = obj->target;
  return t->flavour == kel_flavour_coff &&
         std::strcmp(t->name, "coff-Intel-little") != 0 &&
         std::strcmp(t->name, "coff-Intel-big") != 0;
}

// Fields are read and written with the object's data byte order; one byte
// directly.  N is 1, 2, 4 or 8.
std::uint64_t read_field(const kel *obj, unsigned n, const std::uint8_t *p) {
  switch (n) {
    case 1: return *p;
    case 2: return obj->target->get_16(p);
    case 4: return obj->target->get_32(p);
    case 8: return obj->target->get_64(p);
  }
  KEL_ABORT();
}

void write_field(const kel *obj, unsigned n, std::uint64_t x,
                 std::uint8_t *p) {
  switch (n) {
    case 1: *p = static_cast<std::uint8_t>(x); return;
    case 2: obj->target->put_16(x, p); return;
    case 4: obj->target->put_32(x, p); return;
    case 8: obj->target->put_64(x, p); return;
  }
  KEL_ABORT();
}

// Adds (or, for a negative size code, subtracts) VALUE to the addend bits of
// the field at P and stores the result in its destination bits.  Size code 3
// has no field.  Returns false for a size code that cannot be patched:
// sixteen-byte fields, unknown codes, and the subtracted two-byte field
// unless ACCEPT_SUBTRACT16 is set (the writer does not install those).
bool patch_field(const kel *obj, const kel_reloc_howto *howto,
                 std::uint64_t value, std::uint8_t *p, bool accept_subtract16) {
  unsigned n;
  bool subtract = false;
  switch (howto->size) {
    case 0: n = 1; break;
    case 1: n = 2; break;
    case 2: n = 4; break;
    case 4: n = 8; break;
    case -1:
      if (!accept_subtract16) return false;
      n = 2;
      subtract = true;
      break;
    case -2: n = 4; subtract = true; break;
    case 3: return true;
    default: return false;
  }
  std::uint64_t x = read_field(obj, n, p);
  std::uint64_t addend = x & howto->source_mask;
  std::uint64_t sum = subtract ? addend - value : addend + value;
  x = (x & ~howto->dest_mask) | (sum & howto->dest_mask);
  write_field(obj, n, x, p);
  return true;
}

kel_symbol *entry_symbol(const kel_reloc_entry *entry) {
  return entry->symbol_slot != nullptr ? *entry->symbol_slot : nullptr;
}

}  // namespace

extern "C" {

KEL_API constinit const kel_reloc_howto _kel_reloc_howto_unused = {
    0, 0, 0, 0, 0, 0, kel_overflow_none, nullptr, "unused", 0, 0, 0, 0};

KEL_API constinit const kel_reloc_howto _kel_reloc_howto_vrt32 = {
    0, 0, 2, 32, 0, 0, kel_overflow_none, nullptr, "VRT32", 0,
    0xffffffffu, 0xffffffffu, 1};

KEL_API unsigned int kel_get_reloc_size(const kel_reloc_howto *howto) {
  switch (howto->size) {
    case -2: return 4;
    case -1: return 2;
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 0;
    case 4: return 8;
    case 8: return 16;
  }
  KEL_ABORT();
}

KEL_API kel_reloc_status kel_check_overflow(kel_overflow_check check,
                                            unsigned int bit_size,
                                            unsigned int right_shift,
                                            unsigned int addr_bits,
                                            kel_vma value) {
  std::uint64_t fieldmask = ones(bit_size);
  std::uint64_t addrmask = ones(addr_bits) | shl(fieldmask, right_shift);
  std::uint64_t a = shr(value & addrmask, right_shift);
  std::uint64_t signmask;
  switch (check) {
    case kel_overflow_none:
      return kel_reloc_ok;
    case kel_overflow_signed:
      signmask = ~(fieldmask >> 1);
      break;
    case kel_overflow_bitfield:
      signmask = ~fieldmask;
      break;
    case kel_overflow_unsigned:
      return (a & ~fieldmask) != 0 ? kel_reloc_overflow : kel_reloc_ok;
    default:
      KEL_ABORT();
  }
  // All sign bits set (a negative value within the address width) or none.
  std::uint64_t sign = a & signmask;
  if (sign != 0 && sign != (shr(addrmask, right_shift) & signmask))
    return kel_reloc_overflow;
  return kel_reloc_ok;
}

KEL_API kel_reloc_status kel_perform_relocation(kel *obj,
                                                kel_reloc_entry *entry,
                                                void *data,
                                                kel_section *input_section,
                                                kel *out_obj,
                                                char **error_message) {
  kel_symbol *symbol = entry_symbol(entry);
  if (symbol == nullptr || symbol->section == nullptr)
    return kel_reloc_undefined;
  kel_section *symsec = symbol->section;

  if (kel_is_abs_section(symsec) && out_obj != nullptr) {
    entry->address += input_section->output_offset;
    return kel_reloc_ok;
  }

  const kel_reloc_howto *howto = entry->howto;
  if (howto == nullptr) return kel_reloc_undefined;

  // The place is checked before anything, a special handler included, may
  // touch the contents.
  std::uint64_t octets;
  if (!place_in_section(obj, input_section, entry->address,
                        kel_get_reloc_size(howto), &octets))
    return kel_reloc_out_of_range;

  kel_reloc_status status = kel_reloc_ok;
  if (kel_is_und_section(symsec) && (symbol->flags & KEL_SYM_WEAK) == 0 &&
      out_obj == nullptr)
    status = kel_reloc_undefined;

  if (howto->special_handler != nullptr) {
    kel_reloc_status r =
        howto->special_handler(obj, entry, symbol, data, input_section,
                               out_obj, error_message);
    if (r != kel_reloc_continue) return r;
    // The handler may have moved the place.
    if (!place_in_section(obj, input_section, entry->address,
                          kel_get_reloc_size(howto), &octets))
      return kel_reloc_out_of_range;
  }

  kel_vma value = kel_is_com_section(symsec) ? 0 : symbol->value;
  kel_vma base = 0;
  if (!(out_obj != nullptr && !howto->addend_in_place))
    base = output_vma(symsec);
  value += base + symsec->output_offset + entry->addend;

  if (howto->pc_relative) {
    value -= output_vma(input_section) + input_section->output_offset;
    if (howto->pc_offset_included) value -= entry->address;
  }

  if (out_obj != nullptr) {
    if (!howto->addend_in_place) {
      // The output relocation carries the whole value; the contents stay.
      entry->addend = value;
      entry->address += input_section->output_offset;
      return status;
    }
    entry->address += input_section->output_offset;
    if (coff_addend_in_contents(obj)) {
      value -= entry->addend;
      entry->addend = 0;
    } else {
      entry->addend = value;
    }
  }

  if (howto->overflow_check != kel_overflow_none && status == kel_reloc_ok)
    status = kel_check_overflow(howto->overflow_check, howto->bit_size,
                                howto->right_shift, address_bits(obj), value);

  value = shl(shr(value, howto->right_shift), howto->bit_position);

  // The field lies at the place's offset in the input section, not at the
  // output address the entry now holds.
  if (!patch_field(obj, howto, value, static_cast<std::uint8_t *>(data) + octets,
                   true))
    return kel_reloc_other;
  return status;
}

KEL_API kel_reloc_status kel_install_relocation(kel *obj,
                                                kel_reloc_entry *entry,
                                                void *data_start,
                                                kel_vma data_start_offset,
                                                kel_section *input_section,
                                                char **error_message) {
  kel_symbol *symbol = entry_symbol(entry);
  if (symbol == nullptr || symbol->section == nullptr)
    return kel_reloc_undefined;
  kel_section *symsec = symbol->section;

  if (kel_is_abs_section(symsec)) {
    entry->address += input_section->output_offset;
    return kel_reloc_ok;
  }

  const kel_reloc_howto *howto = entry->howto;
  if (howto == nullptr) return kel_reloc_undefined;

  // DATA_START holds the contents from DATA_START_OFFSET on: the place must
  // lie at or after that offset as well as inside the section.
  std::uint64_t octets;
  if (!place_in_section(obj, input_section, entry->address,
                        kel_get_reloc_size(howto), &octets) ||
      octets < data_start_offset)
    return kel_reloc_out_of_range;

  if (howto->special_handler != nullptr) {
    // The handler receives the address of the section's first byte.
    void *section_data = reinterpret_cast<void *>(
        reinterpret_cast<std::uintptr_t>(data_start) - data_start_offset);
    kel_reloc_status r = howto->special_handler(
        obj, entry, symbol, section_data, input_section, obj, error_message);
    if (r != kel_reloc_continue) return r;
    if (!place_in_section(obj, input_section, entry->address,
                          kel_get_reloc_size(howto), &octets) ||
        octets < data_start_offset)
      return kel_reloc_out_of_range;
  }

  kel_vma value = kel_is_com_section(symsec) ? 0 : symbol->value;
  kel_vma base = howto->addend_in_place ? output_vma(symsec) : 0;
  value += base + symsec->output_offset + entry->addend;

  if (howto->pc_relative) {
    value -= output_vma(input_section) + input_section->output_offset;
    if (howto->pc_offset_included && howto->addend_in_place)
      value -= entry->address;
  }

  if (!howto->addend_in_place) {
    entry->addend = value;
    entry->address += input_section->output_offset;
    return kel_reloc_ok;
  }

  entry->address += input_section->output_offset;
  if (coff_addend_in_contents(obj)) {
    value -= entry->addend;
    if (std::strcmp(obj->target->name, "coff-z8k") != 0) entry->addend = 0;
  } else {
    entry->addend = value;
  }

  kel_reloc_status status = kel_reloc_ok;
  if (howto->overflow_check != kel_overflow_none)
    status = kel_check_overflow(howto->overflow_check, howto->bit_size,
                                howto->right_shift, address_bits(obj), value);

  value = shl(shr(value, howto->right_shift), howto->bit_position);

  if (!patch_field(obj, howto, value,
                   static_cast<std::uint8_t *>(data_start) +
                       (octets - data_start_offset),
                   false))
    return kel_reloc_other;
  return status;
}

KEL_API kel_reloc_status _kel_relocate_contents(const kel_reloc_howto *howto,
                                                kel *in_obj, kel_vma value,
                                                uint8_t *location) {
  if (howto->size < 0) value = -value;

  unsigned n = kel_get_reloc_size(howto);
  if (n == 0) return kel_reloc_ok;
  std::uint64_t x = read_field(in_obj, n, location);
  kel_reloc_status status = kel_reloc_ok;
  x = kel_reloc_field::relocate(howto, x, value, ones(address_bits(in_obj)),
                                &status);
  write_field(in_obj, n, x, location);
  return status;
}

KEL_API kel_reloc_status _kel_final_link_relocate(
    const kel_reloc_howto *howto, kel *in_obj, kel_section *input_section,
    uint8_t *contents, kel_vma address, kel_vma value, kel_vma addend) {
  std::uint64_t octets;
  if (!place_in_section(in_obj, input_section, address,
                        kel_get_reloc_size(howto), &octets))
    return kel_reloc_out_of_range;

  value += addend;
  if (howto->pc_relative) {
    value -= output_vma(input_section) + input_section->output_offset;
    if (howto->pc_offset_included) value -= address;
  }
  return _kel_relocate_contents(howto, in_obj, value, contents + octets);
}

KEL_API void _kel_clear_contents(const kel_reloc_howto *howto, kel *in_obj,
                                 kel_section *input_section,
                                 uint8_t *location) {
  unsigned n = kel_get_reloc_size(howto);
  if (n == 0) return;
  std::uint64_t x = read_field(in_obj, n, location);
  x &= ~howto->dest_mask;
  // A zero pair would end a range list early: keep such a field non-zero.
  if (input_section != nullptr && input_section->name != nullptr &&
      std::strcmp(input_section->name, ".debug_ranges") == 0 &&
      (howto->dest_mask & 1u) != 0)
    x |= 1u;
  write_field(in_obj, n, x, location);
}

KEL_API const kel_reloc_howto *kel_reloc_type_lookup(kel *obj,
                                                     kel_reloc_code code) {
  return obj->target->reloc_type_lookup(obj, code);
}

KEL_API const kel_reloc_howto *kel_reloc_name_lookup(kel *obj,
                                                     const char *name) {
  return obj->target->reloc_name_lookup(obj, name);
}

KEL_API const kel_reloc_howto *kel_default_reloc_type_lookup(
    kel *obj, kel_reloc_code code) {
  if (code == KEL_RELOC_CTOR) {
    switch (kel_arch_bits_per_address(obj)) {
      case 64:
        // Constructor tables of 64-bit targets want a 64-bit field.
        kel_assert(KEL_SOURCE_NAME, __LINE__);
        [[fallthrough]];
      case 32:
        return &_kel_reloc_howto_vrt32;
      case 16:
        kel_assert(KEL_SOURCE_NAME, __LINE__);
        [[fallthrough]];
      default:
        kel_assert(KEL_SOURCE_NAME, __LINE__);
        break;
    }
  }
  kel_assert(KEL_SOURCE_NAME, __LINE__);
  return nullptr;
}

KEL_API bool kel_generic_gc_sections(kel *, kel_link_info *) { return true; }

KEL_API bool kel_generic_merge_sections(kel *, kel_link_info *) {
  return true;
}

KEL_API bool kel_generic_lookup_section_flags(kel_link_info *,
                                              kel_flag_info *flag_info,
                                              kel_section *) {
  if (flag_info == nullptr) return true;
  _kel_report("INPUT_SECTION_FLAGS are not supported.\n");
  return false;
}

}  // extern "C"
