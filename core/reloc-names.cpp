// The printable names of the generic relocation codes.  A code is the row of
// one constant table of KEL_RELOC_CODE_COUNT texts; the rows are never
// renumbered.  The rows of the codes this library's targets map (and of the
// few foreign codes the a.out reader maps) carry their real names; every
// other row stands for another processor's code that nothing here maps and
// carries a generated placeholder "KEL_RELOC_UNNAMED_<row>", so that the
// numbering holds.  The whole table, placeholders included, is built at
// compile time into one string pool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kel/reloc.h"

namespace {

// Turns a relocation code into its printable name by indexing a table that is finished before the
// program runs. Blocks of consecutive names, each tied to a first row, are the only hand-written
// input; a row outside them gets a text made from its number. One pass over the rows measures the
// texts, which fixes the pool's size, and a second pass writes them and notes where each starts.
// Both passes ask the same lookup for a row's name, so their lengths must agree. At run time only
// a bounds check and an addition remain.
struct Block {
  std::uint32_t first;
  std::span<const char *const> names;
};

constexpr const char *kRow0[] = {"@@uninitialized@@"};

// Position decides the code: the 37 names fill rows 1 to 37, so inserting or removing one in the
// middle would shift every later name of the block to a wrong row. The same holds for the other
// name arrays.
constexpr const char *kGeneric[] = {
    "KEL_RELOC_64",           "KEL_RELOC_32",
    "KEL_RELOC_26",           "KEL_RELOC_24",
    "KEL_RELOC_16",           "KEL_RELOC_14",
    "KEL_RELOC_8",            "KEL_RELOC_64_PCREL",
    "KEL_RELOC_32_PCREL",     "KEL_RELOC_24_PCREL",
    "KEL_RELOC_16_PCREL",     "KEL_RELOC_12_PCREL",
    "KEL_RELOC_8_PCREL",      "KEL_RELOC_32_SECREL",
    "KEL_RELOC_32_GOT_PCREL", "KEL_RELOC_16_GOT_PCREL",
    "KEL_RELOC_8_GOT_PCREL",  "KEL_RELOC_32_GOTOFF",
    "KEL_RELOC_16_GOTOFF",    "KEL_RELOC_LO16_GOTOFF",
    "KEL_RELOC_HI16_GOTOFF",  "KEL_RELOC_HI16_S_GOTOFF",
    "KEL_RELOC_8_GOTOFF",     "KEL_RELOC_64_PLT_PCREL",
    "KEL_RELOC_32_PLT_PCREL", "KEL_RELOC_24_PLT_PCREL",
    "KEL_RELOC_16_PLT_PCREL", "KEL_RELOC_8_PLT_PCREL",
    "KEL_RELOC_64_PLTOFF",    "KEL_RELOC_32_PLTOFF",
    "KEL_RELOC_16_PLTOFF",    "KEL_RELOC_LO16_PLTOFF",
    "KEL_RELOC_HI16_PLTOFF",  "KEL_RELOC_HI16_S_PLTOFF",
    "KEL_RELOC_8_PLTOFF",     "KEL_RELOC_SIZE32",
    "KEL_RELOC_SIZE64",
};

constexpr const char *kBaseRel[] = {
    "KEL_RELOC_32_BASEREL",   "KEL_RELOC_16_BASEREL",
    "KEL_RELOC_LO16_BASEREL", "KEL_RELOC_HI16_BASEREL",
    "KEL_RELOC_HI16_S_BASEREL", "KEL_RELOC_8_BASEREL",
    "KEL_RELOC_RVA",          "KEL_RELOC_8_FFnn",
    "KEL_RELOC_32_PCREL_S2",  "KEL_RELOC_16_PCREL_S2",
    "KEL_RELOC_23_PCREL_S2",  "KEL_RELOC_HI22",
    "KEL_RELOC_LO10",         "KEL_RELOC_GPREL16",
    "KEL_RELOC_GPREL32",      "KEL_RELOC_I960_CALLJ",
    "KEL_RELOC_NONE",
};

constexpr const char *kSparc[] = {
    "KEL_RELOC_SPARC_WDISP22", "KEL_RELOC_SPARC22",
    "KEL_RELOC_SPARC13",       "KEL_RELOC_SPARC_GOT10",
    "KEL_RELOC_SPARC_GOT13",   "KEL_RELOC_SPARC_GOT22",
    "KEL_RELOC_SPARC_PC10",    "KEL_RELOC_SPARC_PC22",
    "KEL_RELOC_SPARC_WPLT30",
};
constexpr const char *kSparcBase13[] = {"KEL_RELOC_SPARC_BASE13"};
constexpr const char *kSparcRev32[] = {"KEL_RELOC_SPARC_REV32"};

// These 25 names fill rows 352 to 376, and the next block starts at 377, so a name appended here
// would collide with it and fail the overlap check below.
constexpr const char *kI386[] = {
    "KEL_RELOC_386_GOT32",         "KEL_RELOC_386_PLT32",
    "KEL_RELOC_386_COPY",          "KEL_RELOC_386_GLOB_DAT",
    "KEL_RELOC_386_JUMP_SLOT",     "KEL_RELOC_386_RELATIVE",
    "KEL_RELOC_386_GOTOFF",        "KEL_RELOC_386_GOTPC",
    "KEL_RELOC_386_TLS_TPOFF",     "KEL_RELOC_386_TLS_IE",
    "KEL_RELOC_386_TLS_GOTIE",     "KEL_RELOC_386_TLS_LE",
    "KEL_RELOC_386_TLS_GD",        "KEL_RELOC_386_TLS_LDM",
    "KEL_RELOC_386_TLS_LDO_32",    "KEL_RELOC_386_TLS_IE_32",
    "KEL_RELOC_386_TLS_LE_32",     "KEL_RELOC_386_TLS_DTPMOD32",
    "KEL_RELOC_386_TLS_DTPOFF32",  "KEL_RELOC_386_TLS_TPOFF32",
    "KEL_RELOC_386_TLS_GOTDESC",   "KEL_RELOC_386_TLS_DESC_CALL",
    "KEL_RELOC_386_TLS_DESC",      "KEL_RELOC_386_IRELATIVE",
    "KEL_RELOC_386_GOT32X",
};

constexpr const char *kX86_64[] = {
    "KEL_RELOC_X86_64_GOT32",          "KEL_RELOC_X86_64_PLT32",
    "KEL_RELOC_X86_64_COPY",           "KEL_RELOC_X86_64_GLOB_DAT",
    "KEL_RELOC_X86_64_JUMP_SLOT",      "KEL_RELOC_X86_64_RELATIVE",
    "KEL_RELOC_X86_64_GOTPCREL",       "KEL_RELOC_X86_64_32S",
    "KEL_RELOC_X86_64_DTPMOD64",       "KEL_RELOC_X86_64_DTPOFF64",
    "KEL_RELOC_X86_64_TPOFF64",        "KEL_RELOC_X86_64_TLSGD",
    "KEL_RELOC_X86_64_TLSLD",          "KEL_RELOC_X86_64_DTPOFF32",
    "KEL_RELOC_X86_64_GOTTPOFF",       "KEL_RELOC_X86_64_TPOFF32",
    "KEL_RELOC_X86_64_GOTOFF64",       "KEL_RELOC_X86_64_GOTPC32",
    "KEL_RELOC_X86_64_GOT64",          "KEL_RELOC_X86_64_GOTPCREL64",
    "KEL_RELOC_X86_64_GOTPC64",        "KEL_RELOC_X86_64_GOTPLT64",
    "KEL_RELOC_X86_64_PLTOFF64",       "KEL_RELOC_X86_64_GOTPC32_TLSDESC",
    "KEL_RELOC_X86_64_TLSDESC_CALL",   "KEL_RELOC_X86_64_TLSDESC",
    "KEL_RELOC_X86_64_IRELATIVE",      "KEL_RELOC_X86_64_PC32_BND",
    "KEL_RELOC_X86_64_PLT32_BND",      "KEL_RELOC_X86_64_GOTPCRELX",
    "KEL_RELOC_X86_64_REX_GOTPCRELX",
};

constexpr const char *kCtor[] = {"KEL_RELOC_CTOR"};
constexpr const char *kVtable[] = {"KEL_RELOC_VTABLE_INHERIT",
                                   "KEL_RELOC_VTABLE_ENTRY"};
constexpr const char *kOverflow[] = {"@@overflow: KEL_RELOC_UNUSED@@"};

// Each number is the row of the array's first name, and its length comes from the array itself.
// Gaps are allowed: nine names from 73 end at row 81, so rows 82 to 95 become placeholders.
constexpr Block kBlocks[] = {
    {0, kRow0},     {1, kGeneric},      {56, kBaseRel},
    {73, kSparc},   {96, kSparcBase13}, {124, kSparcRev32},
    {352, kI386},   {377, kX86_64},     {KEL_RELOC_CTOR, kCtor},
    {1381, kVtable}, {KEL_RELOC_UNUSED, kOverflow},
};

constexpr std::uint32_t kRows = KEL_RELOC_CODE_COUNT;
constexpr char kPlaceholder[] = "KEL_RELOC_UNNAMED_";
// Leaves out the terminating NUL, since the row's digits follow the prefix directly.
constexpr std::size_t kPlaceholderLength = sizeof kPlaceholder - 1;

// The real name of a row, or null for a placeholder row.
consteval const char *known_name(std::uint32_t row) {
  // Testing row >= b.first first keeps the unsigned subtraction from wrapping. Row 75 in the block
  // at 73 gives index 2, the third name.
  for (const Block &b : kBlocks)
    if (row >= b.first && row - b.first < b.names.size())
      return b.names[row - b.first];
  return nullptr;
}

consteval std::size_t length(const char *s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Starts at 1 so that 0 still counts as one digit; 408 is divided twice and gives 3.
consteval std::size_t decimal_digits(std::uint32_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Must match what build_table writes for the row, without the NUL. Row 38 has no name, so it takes
// 18 prefix characters plus 2 digits, 20 in all.
consteval std::size_t text_length(std::uint32_t row) {
  const char *name = known_name(row);
  return name != nullptr ? length(name)
                         : kPlaceholderLength + decimal_digits(row);
}

// The size has to be a constant before NameTable can be declared, hence a measuring pass separate
// from the writing one. The added 1 is each text's NUL.
consteval std::size_t pool_size() {
  std::size_t total = 0;
  for (std::uint32_t row = 0; row < kRows; ++row) total += text_length(row) + 1;
  return total;
}

constexpr std::size_t kPoolSize = pool_size();

// The texts lie back to back in pool, each ending in NUL, and offset gives the start of each row's
// text. Row 0 takes 17 characters and a NUL, so row 1 starts at 18.
struct NameTable {
  std::array<char, kPoolSize> pool;
  std::array<std::uint32_t, kRows> offset;
};

// Runs only during compilation, where a write past the end of the pool is a compile error; a pool
// measured too small therefore cannot go unnoticed.
consteval NameTable build_table() {
  NameTable t{};
  std::size_t at = 0;
  for (std::uint32_t row = 0; row < kRows; ++row) {
    t.offset[row] = static_cast<std::uint32_t>(at);
    if (const char *name = known_name(row)) {
      for (std::size_t i = 0; name[i] != '\0'; ++i) t.pool[at++] = name[i];
    } else {
      for (std::size_t i = 0; i < kPlaceholderLength; ++i)
        t.pool[at++] = kPlaceholder[i];
      std::size_t digits = decimal_digits(row);
      std::uint32_t v = row;
      // Digits come out lowest first, so they are stored from the right: for row 38, '8' goes to
      // at + 1, then '3' to at. The position moves on only after the loop.
      for (std::size_t i = digits; i-- > 0;) {
        t.pool[at + i] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      at += digits;
    }
    t.pool[at++] = '\0';
  }
  return t;
}

constinit const NameTable kNames = build_table();

// The blocks must not overlap and must lie inside the table.
consteval bool blocks_are_sound() {
  for (const Block &a : kBlocks) {
    if (a.first + a.names.size() > kRows) return false;
    // Ranges are half-open, so blocks that merely touch, such as 352 to 376 and 377 onwards, pass.
    // Comparing addresses skips a block's test against itself.
    for (const Block &b : kBlocks)
      if (&a != &b && a.first < b.first + b.names.size() &&
          b.first < a.first + a.names.size())
        return false;
  }
  return true;
}
static_assert(blocks_are_sound());
static_assert(known_name(KEL_RELOC_CTOR) != nullptr);
// Pins the end of the x86-64 block: 31 names from 377 end at row 407. Adding or dropping a name
// there breaks the build until this line is changed too.
static_assert(known_name(407) != nullptr && known_name(408) == nullptr);

}  // namespace

extern "C" KEL_API const char *kel_get_reloc_code_name(kel_reloc_code code) {
  // Codes past the table give null, so callers must be ready for it; a row without a real name
  // still returns its placeholder. The text is static storage and must not be freed.
  if (code >= kRows) return nullptr;
  return kNames.pool.data() + kNames.offset[code];
}
