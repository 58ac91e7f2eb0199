// The i386-family architecture records (i386, x86-64, x64-32, i8086 and
// their Intel-syntax and Native Client forms, IAMCU, L1OM, K1OM), the i386
// compatibility rule and the x86 NOP fills.
#include <array>
#include <cstring>

#include "kel.h"

namespace {

// The x86 NOP patterns by length (index = length - 1).
constexpr std::array<std::array<uint8_t, 10>, 10> nop_patterns = {{
    {0x90},
    {0x66, 0x90},
    {0x0f, 0x1f, 0x00},
    {0x0f, 0x1f, 0x40, 0x00},
    {0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
    {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
}};

using fill_fn = void *(*)(uint64_t, bool, bool);
using compat_fn = const kel_arch_info *(*)(const kel_arch_info *,
                                           const kel_arch_info *);

// word_bits fills the first two fields alike, so the x64-32 records also carry 64 there despite
// their 32-bit pointers. Being constexpr, this lets the records be constinit, so no start-up code
// runs and their addresses can be used in other static tables.
constexpr kel_arch_info rec(int word_bits, const char *arch_name,
                            const char *printable, kel_architecture arch,
                            uint64_t mach, bool is_default, compat_fn compat,
                            fill_fn fill, const kel_arch_info *next) {
  return kel_arch_info{word_bits, word_bits, 8,         arch,
                       mach,      arch_name, printable, 3,
                       is_default, compat,   kel_default_scan, fill,
                       next};
}

// Chains are defined tail first so that each record can point to the one
// after it.
constinit const kel_arch_info x64_32_nacl_arch =
    rec(64, "i386", "i386:x64-32:nacl", kel_arch_i386, kel_mach_x64_32_nacl,
        false, kel_i386_compatible, kel_arch_i386_onebyte_nop_fill, nullptr);
// Native Client code may not let an instruction cross a bundle boundary. One-byte NOPs cannot do
// so wherever the padding starts, which is why these records avoid the longer patterns.
constinit const kel_arch_info x86_64_nacl_arch =
    rec(64, "i386", "i386:x86-64:nacl", kel_arch_i386, kel_mach_x86_64_nacl,
        false, kel_i386_compatible, kel_arch_i386_onebyte_nop_fill,
        &x64_32_nacl_arch);

}  // namespace

extern "C" {

// This record sits in the middle of the i386 chain, after the Intel-syntax records. It shares the
// name "i386" and the default mark with kel_i386_arch, which wins a search for "i386" only because
// it comes earlier.
KEL_API constinit const kel_arch_info kel_i386_nacl_arch =
    rec(32, "i386", "i386:nacl", kel_arch_i386, kel_mach_i386_nacl, true,
        kel_i386_compatible, kel_arch_i386_onebyte_nop_fill, &x86_64_nacl_arch);

}  // extern "C"

namespace {

// This links the Intel-syntax group to the Native Client group; a null here would hide the latter
// from every chain walk.
constinit const kel_arch_info x64_32_intel_arch =
    rec(64, "i386:intel", "i386:x64-32:intel", kel_arch_i386,
        kel_mach_x64_32_intel_syntax, false, kel_i386_compatible,
        kel_arch_i386_long_nop_fill, &kel_i386_nacl_arch);
constinit const kel_arch_info x86_64_intel_arch =
    rec(64, "i386:intel", "i386:x86-64:intel", kel_arch_i386,
        kel_mach_x86_64_intel_syntax, false, kel_i386_compatible,
        kel_arch_i386_long_nop_fill, &x64_32_intel_arch);
// This is the default under its own name, "i386:intel". A lookup by number with machine 0 still
// ends at kel_i386_arch, the first default in the chain.
constinit const kel_arch_info i386_intel_arch =
    rec(32, "i386:intel", "i386:intel", kel_arch_i386,
        kel_mach_i386_i386_intel_syntax, true, kel_i386_compatible,
        kel_arch_i386_short_nop_fill, &x86_64_intel_arch);
// The name is its own, but the architecture number is that of i386. As the record is not a
// default, "i8086" finds it through the printable name.
constinit const kel_arch_info i8086_arch =
    rec(32, "i8086", "i8086", kel_arch_i386, kel_mach_i8086, false,
        kel_i386_compatible, kel_arch_i386_short_nop_fill, &i386_intel_arch);
constinit const kel_arch_info x64_32_arch =
    rec(64, "i386", "i386:x64-32", kel_arch_i386, kel_mach_x64_32, false,
        kel_i386_compatible, kel_arch_i386_long_nop_fill, &i8086_arch);
// The 64-bit records here use the long fill, as x86-64 processors have the multi-byte NOP
// instruction.
constinit const kel_arch_info x86_64_arch =
    rec(64, "i386", "i386:x86-64", kel_arch_i386, kel_mach_x86_64, false,
        kel_i386_compatible, kel_arch_i386_long_nop_fill, &x64_32_arch);

// With an architecture number of its own, this record can never match an i386 one, so the default
// compatibility rule is enough.
constinit const kel_arch_info iamcu_intel_arch =
    rec(32, "iamcu:intel", "iamcu:intel", kel_arch_iamcu,
        kel_mach_i386_iamcu_intel_syntax, true, kel_default_compatible,
        kel_arch_i386_short_nop_fill, nullptr);
// The words are 64 bits wide, yet the fill is the short one: the NOP set does not follow from the
// word size.
constinit const kel_arch_info l1om_intel_arch =
    rec(64, "l1om:intel", "l1om:intel", kel_arch_l1om,
        kel_mach_l1om_intel_syntax, true, kel_default_compatible,
        kel_arch_i386_short_nop_fill, nullptr);
constinit const kel_arch_info k1om_intel_arch =
    rec(64, "k1om:intel", "k1om:intel", kel_arch_k1om,
        kel_mach_k1om_intel_syntax, true, kel_default_compatible,
        kel_arch_i386_short_nop_fill, nullptr);

}  // namespace

extern "C" {

// Head of the i386 chain: i386, x86-64, x64-32 and i8086, then the three Intel-syntax records,
// then the three Native Client ones. Searches take the first match, so reordering changes which
// record an ambiguous name or machine 0 selects.
KEL_API constinit const kel_arch_info kel_i386_arch =
    rec(32, "i386", "i386", kel_arch_i386, kel_mach_i386_i386, true,
        kel_i386_compatible, kel_arch_i386_short_nop_fill, &x86_64_arch);

// The head and its Intel-syntax tail are both defaults. Head position makes machine 0 select this
// one; the L1OM and K1OM chains below work the same way.
KEL_API constinit const kel_arch_info kel_iamcu_arch =
    rec(32, "iamcu", "iamcu", kel_arch_iamcu, kel_mach_i386_iamcu, true,
        kel_default_compatible, kel_arch_i386_short_nop_fill,
        &iamcu_intel_arch);

KEL_API constinit const kel_arch_info kel_l1om_arch =
    rec(64, "l1om", "l1om", kel_arch_l1om, kel_mach_l1om, true,
        kel_default_compatible, kel_arch_i386_short_nop_fill,
        &l1om_intel_arch);

KEL_API constinit const kel_arch_info kel_k1om_arch =
    rec(64, "k1om", "k1om", kel_arch_k1om, kel_mach_k1om, true,
        kel_default_compatible, kel_arch_i386_short_nop_fill,
        &k1om_intel_arch);

// The default rule has already turned away different word sizes, such as i386 with x86-64. x86-64
// and x64-32 are both 64 bits wide and would pass it, so the exclusive or rejects a pair whose
// machines differ in the x64-32 bit.
KEL_API const kel_arch_info *kel_i386_compatible(const kel_arch_info *a,
                                                 const kel_arch_info *b) {
  const kel_arch_info *compat = kel_default_compatible(a, b);
  // x64-32 code (32-bit pointers) never mixes with the other machines.
  if (compat != nullptr && ((a->mach ^ b->mach) & kel_mach_x64_32) != 0)
    return nullptr;
  return compat;
}

// Code is padded with as many patterns of max_pattern bytes as fit, then one shorter pattern for
// the rest. For 23 bytes and a limit of 10 that gives 10 + 10 + 3; for 5 bytes and a limit of 2 it
// gives 2 + 2 + 1. Data is padded with zeros. The result is null when memory runs out.
KEL_API void *kel_arch_i386_fill(uint64_t count, bool code,
                                 unsigned int max_pattern) {
  auto *fill = static_cast<uint8_t *>(kel_malloc(count));
  if (fill == nullptr) return nullptr;
  if (!code) {
    if (count != 0) std::memset(fill, 0, count);
    return fill;
  }
  // Zero or too large a limit means the longest pattern. This also keeps the table index in range,
  // and with a limit of 0 the loop below would never end.
  if (max_pattern == 0 || max_pattern > nop_patterns.size())
    max_pattern = nop_patterns.size();
  uint8_t *p = fill;
  uint64_t left = count;
  while (left >= max_pattern) {
    std::memcpy(p, nop_patterns[max_pattern - 1].data(), max_pattern);
    p += max_pattern;
    left -= max_pattern;
  }
  // left is now smaller than max_pattern, so a single table entry covers it; the test keeps 0 from
  // indexing before the table.
  if (left != 0) std::memcpy(p, nop_patterns[left - 1].data(), left);
  return fill;
}

// A limit of 2 leaves only 0x90 and 0x66 0x90, avoiding the 0x0f 0x1f instruction that early
// 32-bit processors lack.
KEL_API void *kel_arch_i386_short_nop_fill(uint64_t count, bool is_bigendian,
                                           bool code) {
  (void)is_bigendian;
  return kel_arch_i386_fill(count, code, 2);
}

KEL_API void *kel_arch_i386_long_nop_fill(uint64_t count, bool is_bigendian,
                                          bool code) {
  (void)is_bigendian;
  return kel_arch_i386_fill(count, code, 10);
}

// Every byte is a complete instruction, so execution may enter the padding at any offset.
KEL_API void *kel_arch_i386_onebyte_nop_fill(uint64_t count,
                                             bool is_bigendian, bool code) {
  (void)is_bigendian;
  auto *fill = static_cast<uint8_t *>(kel_malloc(count));
  if (fill != nullptr && count != 0) std::memset(fill, code ? 0x90 : 0, count);
  return fill;
}

}  // extern "C"
