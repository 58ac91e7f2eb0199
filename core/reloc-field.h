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

// What the arithmetic needs of a howto and the input's address width
// (ADDRESS_ONES, ones() of the width), worked out once for every field
// the howto is applied to.
struct plan {
  const kel_reloc_howto *howto;
  kel_overflow_check check;
  unsigned right_shift;
  unsigned bit_position;
  std::uint64_t source_mask;
  std::uint64_t dest_mask;
  std::uint64_t addrmask;  // the value bits the check looks at
  std::uint64_t amask;     // the same, shifted right
  std::uint64_t signmask;  // the bits that must all be 0 or all be 1
  std::uint64_t sign_bit;  // the top bit of the source mask, in place
};

inline plan plan_of(const kel_reloc_howto *howto, std::uint64_t address_ones) {
  plan p{};
  p.howto = howto;
  p.check = howto->overflow_check;
  p.right_shift = howto->right_shift;
  p.bit_position = howto->bit_position;
  p.source_mask = howto->source_mask;
  p.dest_mask = howto->dest_mask;
  const std::uint64_t fieldmask = ones(howto->bit_size);
  p.addrmask = address_ones | shl(fieldmask, howto->right_shift);
  p.amask = shr(p.addrmask, howto->right_shift);
  switch (p.check) {
    case kel_overflow_none:
      break;
    case kel_overflow_signed:
      p.signmask = ~(fieldmask >> 1);
      break;
    case kel_overflow_bitfield:
    case kel_overflow_unsigned:
      p.signmask = ~fieldmask;
      break;
    default:
      KEL_ABORT();
  }
  p.sign_bit = shr(((~howto->source_mask) >> 1) & howto->source_mask,
                   howto->bit_position);
  // A field as wide as the addresses cannot overflow: both tests only
  // look at value bits of signmask within amask (and, unshifted, so are
  // the addend's bits).
  if (p.check != kel_overflow_none && (p.signmask & p.amask) == 0 &&
      (p.check != kel_overflow_unsigned ||
       (p.right_shift == 0 && p.bit_position == 0)))
    p.check = kel_overflow_none;
  return p;
}

// The field X with VALUE (already negated for a subtracting size code)
// added to its addend bits by plan P.  Sets *STATUS to kel_reloc_overflow
// when the howto's check fails and leaves it alone otherwise.  SHIFTS
// false is the form for a plan whose right shift and bit position are
// both 0.
template <bool SHIFTS = true>
[[gnu::always_inline]] inline std::uint64_t relocate(
    const plan &p, std::uint64_t x, kel_vma value, kel_reloc_status *status) {
  const auto right = [&p](std::uint64_t v) {
    return SHIFTS ? shr(v, p.right_shift) : v;
  };
  const auto from_field = [&p](std::uint64_t v) {
    return SHIFTS ? shr(v, p.bit_position) : v;
  };
  const auto to_field = [&p](std::uint64_t v) {
    return SHIFTS ? shl(v, p.bit_position) : v;
  };
  if (p.check != kel_overflow_none) {
    const std::uint64_t a = right(value & p.addrmask);
    std::uint64_t b = from_field(x & p.source_mask & p.addrmask);
    if (p.check == kel_overflow_unsigned) {
      const std::uint64_t sum = (a + b) & p.amask;
      if ((a | b | sum) & p.signmask) *status = kel_reloc_overflow;
    } else {
      // Signed or bitfield.
      const std::uint64_t sign = a & p.signmask;
      if (sign != 0 && sign != (p.amask & p.signmask))
        *status = kel_reloc_overflow;
      // Sign-extend the addend from the top bit of the source mask.
      b = (b ^ p.sign_bit) - p.sign_bit;
      const std::uint64_t sum = a + b;
      // Both inputs of one sign and the sum of the other.
      if ((~(a ^ b)) & (a ^ sum) & p.signmask & p.amask)
        *status = kel_reloc_overflow;
    }
  }
  const std::uint64_t placed = to_field(right(value));
  return (x & ~p.dest_mask) |
         (((x & p.source_mask) + placed) & p.dest_mask);
}

}  // namespace kel_reloc_field

#endif  // KEL_CORE_RELOC_FIELD_H
