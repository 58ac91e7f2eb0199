// The arithmetic of a final-link relocation on a field already read:
// adding the value to the field's addend bits, the overflow test of the
// howto, and the field to store.  _kel_relocate_contents reads and writes
// the field around it in the object's byte order; back ends whose fields
// are all little-endian bytes (the x86 ones) call it on fields they read
// themselves.  Internal to the library.
#ifndef KEL_CORE_RELOC_FIELD_H
#define KEL_CORE_RELOC_FIELD_H

#include <cstdint>

#include "kel/error.h"
#include "kel/reloc.h"

namespace kel_reloc_field {

// The mask of the N low bits; ones(0) is all 64 bits.
constexpr std::uint64_t ones(unsigned n) {
  return ((std::uint64_t{1} << ((n - 1u) & 63u)) * 2u - 2u) | 1u;
}
static_assert(ones(0) == ~std::uint64_t{0});
static_assert(ones(1) == 1 && ones(8) == 0xff && ones(64) == ~std::uint64_t{0});

// Shifts by 64 or more give 0 instead of undefined behaviour.
constexpr std::uint64_t shr(std::uint64_t v, unsigned n) {
  return n >= 64 ? 0 : v >> n;
}
constexpr std::uint64_t shl(std::uint64_t v, unsigned n) {
  return n >= 64 ? 0 : v << n;
}

// The field X with VALUE (already negated for a subtracting size code)
// added to its addend bits.  ADDRESS_ONES is ones() of the input's address
// width.  Sets *STATUS to kel_reloc_overflow when the howto's check fails
// and leaves it alone otherwise.  SHIFTS false is the form for a howto
// whose right shift and bit position are both 0.
template <bool SHIFTS = true>
[[gnu::always_inline]] inline std::uint64_t relocate(
    const kel_reloc_howto *howto, std::uint64_t x, kel_vma value,
    std::uint64_t address_ones, kel_reloc_status *status) {
  const auto right = [howto](std::uint64_t v) {
    return SHIFTS ? shr(v, howto->right_shift) : v;
  };
  const auto from_field = [howto](std::uint64_t v) {
    return SHIFTS ? shr(v, howto->bit_position) : v;
  };
  const auto to_field = [howto](std::uint64_t v) {
    return SHIFTS ? shl(v, howto->bit_position) : v;
  };
  if (howto->overflow_check != kel_overflow_none) {
    const std::uint64_t fieldmask = ones(howto->bit_size);
    const std::uint64_t addrmask =
        address_ones | (SHIFTS ? shl(fieldmask, howto->right_shift) : fieldmask);
    const std::uint64_t a = right(value & addrmask);
    std::uint64_t b = from_field(x & howto->source_mask & addrmask);
    const std::uint64_t amask = right(addrmask);
    if (howto->overflow_check == kel_overflow_unsigned) {
      const std::uint64_t signmask = ~fieldmask;
      const std::uint64_t sum = (a + b) & amask;
      if ((a | b | sum) & signmask) *status = kel_reloc_overflow;
    } else {
      if (howto->overflow_check != kel_overflow_signed &&
          howto->overflow_check != kel_overflow_bitfield)
        KEL_ABORT();
      const std::uint64_t signmask =
          howto->overflow_check == kel_overflow_signed ? ~(fieldmask >> 1)
                                                       : ~fieldmask;
      const std::uint64_t sign = a & signmask;
      if (sign != 0 && sign != (amask & signmask)) *status = kel_reloc_overflow;
      // Sign-extend the addend from the top bit of the source mask.
      const std::uint64_t ss =
          from_field(((~howto->source_mask) >> 1) & howto->source_mask);
      b = (b ^ ss) - ss;
      const std::uint64_t sum = a + b;
      // Both inputs of one sign and the sum of the other.
      if ((~(a ^ b)) & (a ^ sum) & signmask & amask)
        *status = kel_reloc_overflow;
    }
  }
  const std::uint64_t placed = to_field(right(value));
  return (x & ~howto->dest_mask) |
         (((x & howto->source_mask) + placed) & howto->dest_mask);
}

}  // namespace kel_reloc_field

#endif  // KEL_CORE_RELOC_FIELD_H
