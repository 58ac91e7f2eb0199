// The prime sizes of htab tables, each with the data for an exact remainder
// by the prime and by the prime less 2 through a multiplication, so that
// probing never divides.
#ifndef KEL_SUPPORT_HTAB_PRIMES_H
#define KEL_SUPPORT_HTAB_PRIMES_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace kel::support {

struct prime_row {
  std::uint32_t prime;
  std::uint32_t inv;     // reciprocal of prime
  std::uint32_t inv_m2;  // reciprocal of prime - 2
  std::uint32_t shift;   // shared by both divisors
};

// Reciprocal of an odd divisor d > 2 for 32-bit dividends: with
// l = ceil(log2 d), m = floor(2^32 (2^l - d) / d) + 1, the quotient of every
// 32-bit x is (t + ((x - t) >> 1)) >> (l - 1) where t = (m x) >> 32.
constexpr std::uint32_t ceil_log2(std::uint32_t d) {
  std::uint32_t l = 0;
  while ((std::uint64_t{1} << l) < d) ++l;
  return l;
}

constexpr std::uint32_t reciprocal(std::uint32_t d) {
  std::uint64_t l = ceil_log2(d);
  return static_cast<std::uint32_t>((((std::uint64_t{1} << l) - d) << 32) / d + 1);
}

constexpr prime_row make_row(std::uint32_t p) {
  return prime_row{p, reciprocal(p), reciprocal(p - 2), ceil_log2(p) - 1};
}

inline constexpr std::array<prime_row, 30> kPrimes = {
    make_row(7),          make_row(13),         make_row(31),         make_row(61),
    make_row(127),        make_row(251),        make_row(509),        make_row(1021),
    make_row(2039),       make_row(4093),       make_row(8191),       make_row(16381),
    make_row(32749),      make_row(65521),      make_row(131071),     make_row(262139),
    make_row(524287),     make_row(1048573),    make_row(2097143),    make_row(4194301),
    make_row(8388593),    make_row(16777213),   make_row(33554393),   make_row(67108859),
    make_row(134217689),  make_row(268435399),  make_row(536870909),  make_row(1073741789),
    make_row(2147483647), make_row(4294967291u),
};

constexpr bool shifts_agree() {
  for (const prime_row &r : kPrimes)
    if (ceil_log2(r.prime) != ceil_log2(r.prime - 2)) return false;
  return true;
}
static_assert(shifts_agree(), "a prime and the prime less 2 share one shift");

constexpr std::uint32_t mod_by(std::uint32_t x, std::uint32_t d, std::uint32_t inv,
                               std::uint32_t shift) {
  std::uint32_t t = static_cast<std::uint32_t>((std::uint64_t{x} * inv) >> 32);
  std::uint32_t q = (t + ((x - t) >> 1)) >> shift;
  return x - q * d;
}

constexpr std::uint32_t htab_mod(std::uint32_t hash, std::uint32_t index) {
  const prime_row &r = kPrimes[index];
  return mod_by(hash, r.prime, r.inv, r.shift);
}

constexpr std::uint32_t htab_mod_m2(std::uint32_t hash, std::uint32_t index) {
  const prime_row &r = kPrimes[index];
  return 1 + mod_by(hash, r.prime - 2, r.inv_m2, r.shift);
}

static_assert(htab_mod(0xffffffffu, 29) == 0xffffffffu % 4294967291u);
static_assert(htab_mod_m2(0xffffffffu, 29) == 1 + 0xffffffffu % 4294967289u);
static_assert(htab_mod(1000, 0) == 1000 % 7 && htab_mod_m2(1000, 0) == 1 + 1000 % 5);

}  // namespace kel::support

#endif  // KEL_SUPPORT_HTAB_PRIMES_H
