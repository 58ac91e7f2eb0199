// The field arithmetic of the x86 section relocators: what
// _kel_final_link_relocate does, for inputs whose fields are little-endian
// and one octet per byte (every x86 input), with what the relocations of
// one section share worked out once for the section.  An input of another
// shape, or a howto of a size the fast form does not know, goes through
// _kel_final_link_relocate itself.
#ifndef KEL_X86_ELF_X86_APPLY_H
#define KEL_X86_ELF_X86_APPLY_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/reloc-field.h"
#include "kel/arch.h"
#include "kel/reloc.h"
#include "kel/section.h"
#include "kel/target.h"

struct elf_x86_apply_context {
  kel *in_obj;
  kel_section *sec;
  uint64_t limit;         // the bytes a field may reach
  kel_vma place_base;     // the output address of the section's byte 0
  uint64_t address_ones;  // the input's address width as a mask
  bool fast;              // little-endian fields of one octet per byte
};

inline elf_x86_apply_context elf_x86_apply_context_of(kel *in_obj,
                                                      kel_section *sec) {
  elf_x86_apply_context c{};
  c.in_obj = in_obj;
  c.sec = sec;
  // The rule of _kel_final_link_relocate: an object open only for
  // writing has its size, others their raw size when it is known.
  c.limit = in_obj->direction == kel_dir_write ? sec->size
            : sec->raw_size != 0               ? sec->raw_size
                                               : sec->size;
  c.place_base =
      (sec->output_section != nullptr ? sec->output_section->vma : 0) +
      sec->output_offset;
  c.address_ones = kel_reloc_field::ones(kel_arch_bits_per_address(in_obj));
  c.fast = in_obj->target->data_byte_order == kel_endian_little &&
           kel_octets_per_byte(in_obj) == 1;
  return c;
}

template <unsigned N>
[[gnu::always_inline]] inline uint64_t elf_x86_load_field(const uint8_t *p) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (N == 1) return *p;
    if constexpr (N == 2) { uint16_t v; std::memcpy(&v, p, 2); return v; }
    if constexpr (N == 4) { uint32_t v; std::memcpy(&v, p, 4); return v; }
    if constexpr (N == 8) { uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
  uint64_t x = 0;
  for (unsigned i = N; i-- > 0;) x = (x << 8) | p[i];
  return x;
}

template <unsigned N>
[[gnu::always_inline]] inline void elf_x86_store_field(uint8_t *p,
                                                       uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (N == 1) { *p = static_cast<uint8_t>(x); return; }
    if constexpr (N == 2) {
      const auto v = static_cast<uint16_t>(x);
      std::memcpy(p, &v, 2);
      return;
    }
    if constexpr (N == 4) {
      const auto v = static_cast<uint32_t>(x);
      std::memcpy(p, &v, 4);
      return;
    }
    if constexpr (N == 8) { std::memcpy(p, &x, 8); return; }
  }
  for (unsigned i = 0; i < N; ++i, x >>= 8) p[i] = static_cast<uint8_t>(x);
}

template <unsigned N>
[[gnu::always_inline]] inline kel_reloc_status elf_x86_patch_field(
    const elf_x86_apply_context &c, const kel_reloc_howto *howto, uint8_t *p,
    kel_vma value) {
  kel_reloc_status status = kel_reloc_ok;
  const uint64_t x = kel_reloc_field::relocate<false>(
      howto, elf_x86_load_field<N>(p), value, c.address_ones, &status);
  elf_x86_store_field<N>(p, x);
  return status;
}

// Applies HOWTO with VALUE + ADDEND at ADDRESS of the section's CONTENTS,
// exactly as _kel_final_link_relocate does.
[[gnu::always_inline]] inline kel_reloc_status elf_x86_final_link_relocate(
    const elf_x86_apply_context &c, const kel_reloc_howto *howto,
    uint8_t *contents, kel_vma address, kel_vma value, kel_vma addend) {
  unsigned n;
  switch (howto->size) {
    case 0: n = 1; break;
    case 1: n = 2; break;
    case 2: n = 4; break;
    case 4: n = 8; break;
    case 3: n = 0; break;
    default: n = ~0u; break;
  }
  if (!c.fast || n == ~0u || howto->right_shift != 0 ||
      howto->bit_position != 0)
    return _kel_final_link_relocate(howto, c.in_obj, c.sec, contents, address,
                                    value, addend);
  if (address > c.limit || n > c.limit - address)
    return kel_reloc_out_of_range;
  value += addend;
  if (howto->pc_relative) {
    value -= c.place_base;
    if (howto->pc_offset_included) value -= address;
  }
  uint8_t *p = contents + address;
  switch (n) {
    case 1: return elf_x86_patch_field<1>(c, howto, p, value);
    case 2: return elf_x86_patch_field<2>(c, howto, p, value);
    case 4: return elf_x86_patch_field<4>(c, howto, p, value);
    case 8: return elf_x86_patch_field<8>(c, howto, p, value);
  }
  return kel_reloc_ok;
}

#endif  // KEL_X86_ELF_X86_APPLY_H
