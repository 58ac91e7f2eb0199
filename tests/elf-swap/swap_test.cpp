// The class conversions: every record round-trips through its external form
// in both classes and both byte orders with the fields where the file
// layout puts them, section indexes are widened and narrowed at the edges
// of the reserved range, and the file-header counts take their escapes.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "elf/elfcode.h"
#include "tests/common/fake-elf-target.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-external.h"

namespace {

using elf_test::FakeElf;
using elf_test::Order;
using kel_elf::Elf32;
using kel_elf::Elf64;
using kel_elf::elfcode;

// Both little-endian entries stand for the same file bytes but reach them by different code paths,
// so a loop over this array covers each path as well as each byte order.
constexpr Order kOrders[] = {Order::little_direct, Order::little_accessors,
                             Order::big};

// Picks the table of record sizes and swap functions that belongs to the class, so one typed test
// body can serve both classes.
template <class C>
const kel_elf_size_info *size_info() {
  return C::bits == 64 ? &_kel_elf64_size_info : &_kel_elf32_size_info;
}

// A value that fills a field of the class's address width.
template <class C>
constexpr uint64_t wide(uint64_t v64) {
  // A 32-bit field keeps only the low half, so the expected value is cut first: 0x1122334455667788
  // becomes 0x55667788 for Elf32. Without the cut the round-trip comparisons would fail there.
  return C::bits == 64 ? v64 : (v64 & 0xffffffffu);
}

// Holds no state; it only lets each TYPED_TEST below run once with Elf32 and once with Elf64 as
// TypeParam.
template <class C>
class ElfSwap : public ::testing::Test {};
using Classes = ::testing::Types<Elf32, Elf64>;
TYPED_TEST_SUITE(ElfSwap, Classes);

// The field places of the external records are static_asserts in
// elf/elfcode.h.

TEST(ElfLayout, ClassRecords) {
  const kel_elf_size_info &s64 = _kel_elf64_size_info;
  const kel_elf_size_info &s32 = _kel_elf32_size_info;
  // The fields are listed in the same order as the expected bytes in e64 and e32, because memcmp
  // matches them by position. A new field has to go into the same place in all four arrays.
  const uint8_t v64[] = {s64.sizeof_ehdr, s64.sizeof_phdr, s64.sizeof_shdr,
                         s64.sizeof_rel, s64.sizeof_rela, s64.sizeof_sym,
                         s64.sizeof_dyn, s64.sizeof_note,
                         s64.sizeof_hash_entry, s64.int_rels_per_ext_rel,
                         s64.arch_size, s64.log_file_align, s64.elfclass,
                         s64.ev_current};
  const uint8_t v32[] = {s32.sizeof_ehdr, s32.sizeof_phdr, s32.sizeof_shdr,
                         s32.sizeof_rel, s32.sizeof_rela, s32.sizeof_sym,
                         s32.sizeof_dyn, s32.sizeof_note,
                         s32.sizeof_hash_entry, s32.int_rels_per_ext_rel,
                         s32.arch_size, s32.log_file_align, s32.elfclass,
                         s32.ev_current};
  // Some values depend on each other: arch_size 64 goes with log_file_align 3, which is 8-byte
  // alignment, and arch_size 32 with 2, which is 4 bytes.
  const uint8_t e64[] = {64, 56, 64, 16, 24, 24, 16, 13, 4, 1, 64, 3, 2, 1};
  const uint8_t e32[] = {52, 32, 40, 8, 12, 16, 8, 13, 4, 1, 32, 2, 1, 1};
  EXPECT_EQ(0, std::memcmp(v64, e64, sizeof e64));
  EXPECT_EQ(0, std::memcmp(v32, e32, sizeof e32));
  // Samples one function pointer per table to show that the table leads to its own class's
  // conversions.
  EXPECT_EQ(s64.swap_symbol_in, &kel_elf64_swap_symbol_in);
  EXPECT_EQ(s32.swap_reloca_out, &kel_elf32_swap_reloca_out);
}

TYPED_TEST(ElfSwap, FileHeaderRoundTrip) {
  using C = TypeParam;
  for (Order order : kOrders) {
    SCOPED_TRACE(static_cast<int>(order));
    FakeElf f(order, size_info<C>());
    elf_ehdr in{};
    for (int i = 0; i < 16; ++i) in.e_ident[i] = static_cast<uint8_t>(i * 3);
    in.e_type = ET_DYN;
    in.e_machine = EM_X86_64;
    in.e_version = EV_CURRENT;
    in.e_entry = wide<C>(0x1122334455667788);
    in.e_phoff = wide<C>(0x0102030405060708);
    in.e_shoff = wide<C>(0x1112131415161718);
    in.e_flags = 0x89abcdef;
    in.e_ehsize = sizeof(typename C::Ehdr);
    in.e_phentsize = sizeof(typename C::Phdr);
    // The three counts stay just below their escape limits (0xffff for program headers, 0xff00 for
    // the two section values), so they must pass through unchanged.
    in.e_phnum = 0xfffe;
    in.e_shentsize = sizeof(typename C::Shdr);
    in.e_shnum = 0xfeff;
    in.e_shstrndx = 0xfefe;
    typename C::Ehdr ext;
    // The fill makes a field that the writer skips show up as 0xa5 bytes instead of a plausible
    // zero.
    std::memset(&ext, 0xa5, sizeof ext);
    elfcode<C>::swap_ehdr_out(&f.object, &in, &ext);
    // Reading the external bytes through the fake target checks the writer on its own; a round
    // trip alone would also pass if writer and reader made the same mistake.
    EXPECT_EQ(f.field(ext.e_entry), in.e_entry);
    EXPECT_EQ(f.field(ext.e_machine), uint64_t{EM_X86_64});
    EXPECT_EQ(f.field(ext.e_shnum), 0xfeffu);
    elf_ehdr out;
    // A fill unlike the one in ext, so a field the reader leaves alone cannot match by chance.
    std::memset(&out, 0x5a, sizeof out);
    elfcode<C>::swap_ehdr_in(&f.object, &ext, &out);
    EXPECT_EQ(0, std::memcmp(out.e_ident, in.e_ident, 16));
    EXPECT_EQ(out.e_type, in.e_type);
    EXPECT_EQ(out.e_machine, in.e_machine);
    EXPECT_EQ(out.e_version, in.e_version);
    EXPECT_EQ(out.e_entry, in.e_entry);
    EXPECT_EQ(out.e_phoff, in.e_phoff);
    EXPECT_EQ(out.e_shoff, in.e_shoff);
    EXPECT_EQ(out.e_flags, in.e_flags);
    EXPECT_EQ(out.e_ehsize, in.e_ehsize);
    EXPECT_EQ(out.e_phentsize, in.e_phentsize);
    EXPECT_EQ(out.e_phnum, in.e_phnum);
    EXPECT_EQ(out.e_shentsize, in.e_shentsize);
    EXPECT_EQ(out.e_shnum, in.e_shnum);
    EXPECT_EQ(out.e_shstrndx, in.e_shstrndx);
  }
}

// Counts too large for the 16-bit fields go out as their escapes.
TYPED_TEST(ElfSwap, FileHeaderCountEscapes) {
  using C = TypeParam;
  struct Case {
    uint32_t phnum, shnum, shstrndx;
    uint64_t ext_phnum, ext_shnum, ext_shstrndx;
  };
  // Program header counts from 0xffff up go out as 0xffff, section counts from 0xff00 up as 0, and
  // string-section indexes from 0xff00 up as 0xffff. Plain truncation would turn 70000 into 4464,
  // which looks like a real count. The last row holds the largest values that still go out as they
  // are.
  const Case cases[] = {
      {0xffff, 70000, 70001, 0xffff, 0, 0xffff},
      {70000, 0xff00, 0xff00, 0xffff, 0, 0xffff},
      {0xfffe, 0xfeff, 0xfeff, 0xfffe, 0xfeff, 0xfeff},
  };
  FakeElf f(Order::big, size_info<C>());
  for (const Case &c : cases) {
    elf_ehdr in{};
    in.e_phnum = c.phnum;
    in.e_shnum = c.shnum;
    in.e_shstrndx = c.shstrndx;
    typename C::Ehdr ext{};
    elfcode<C>::swap_ehdr_out(&f.object, &in, &ext);
    EXPECT_EQ(f.field(ext.e_phnum), c.ext_phnum);
    EXPECT_EQ(f.field(ext.e_shnum), c.ext_shnum);
    EXPECT_EQ(f.field(ext.e_shstrndx), c.ext_shstrndx);
  }
}

TYPED_TEST(ElfSwap, SectionAndProgramHeaderRoundTrip) {
  using C = TypeParam;
  for (Order order : kOrders) {
    SCOPED_TRACE(static_cast<int>(order));
    FakeElf f(order, size_info<C>());
    elf_shdr sh{};
    sh.sh_name = 0x01020304;
    sh.sh_type = SHT_GNU_versym;
    sh.sh_flags = wide<C>(0x8000000000000402);
    sh.sh_addr = wide<C>(0xfedcba9876543210);
    sh.sh_offset = wide<C>(0x0000123456789abc);
    sh.sh_size = wide<C>(0x0fedcba987654321);
    sh.sh_link = 0xfffffff1;
    sh.sh_info = 0x11223344;
    sh.sh_addralign = 64;
    sh.sh_entsize = wide<C>(0x7766554433221100);
    typename C::Shdr sext{};
    elfcode<C>::swap_shdr_out(&f.object, &sh, &sext);
    EXPECT_EQ(f.field(sext.sh_addr), sh.sh_addr);
    EXPECT_EQ(f.field(sext.sh_link), sh.sh_link);
    elf_shdr sback;
    // The fill is what gives the two nullptr checks below their meaning: section and contents have
    // no place in the file, so the reader itself has to clear them.
    std::memset(&sback, 0x5a, sizeof sback);
    elfcode<C>::swap_shdr_in(&f.object, &sext, &sback);
    EXPECT_EQ(sback.sh_name, sh.sh_name);
    EXPECT_EQ(sback.sh_type, sh.sh_type);
    EXPECT_EQ(sback.sh_flags, sh.sh_flags);
    EXPECT_EQ(sback.sh_addr, sh.sh_addr);
    EXPECT_EQ(sback.sh_offset, sh.sh_offset);
    EXPECT_EQ(sback.sh_size, sh.sh_size);
    EXPECT_EQ(sback.sh_link, sh.sh_link);
    EXPECT_EQ(sback.sh_info, sh.sh_info);
    EXPECT_EQ(sback.sh_addralign, sh.sh_addralign);
    EXPECT_EQ(sback.sh_entsize, sh.sh_entsize);
    EXPECT_EQ(sback.section, nullptr);
    EXPECT_EQ(sback.contents, nullptr);

    // For Elf32 the virtual address is cut to 0x80001000 and has to come back with its upper half
    // clear, which holds only while the back end's sign_extend_vma is off.
    elf_phdr ph{PT_GNU_STACK,
                PF_R | PF_W,
                wide<C>(0x1000200030004000),
                wide<C>(0xffffffff80001000),
                wide<C>(0x0000000080002000),
                wide<C>(0x123456789),
                wide<C>(0x987654321),
                0x200000};
    typename C::Phdr pext{};
    elfcode<C>::swap_phdr_out(&f.object, &ph, &pext);
    EXPECT_EQ(f.field(pext.p_flags), ph.p_flags);
    elf_phdr pback{};
    elfcode<C>::swap_phdr_in(&f.object, &pext, &pback);
    // Comparing the whole record covers the physical address, sizes and alignment without naming
    // them.
    EXPECT_EQ(0, std::memcmp(&pback, &ph, sizeof ph));

    // A back end that writes no physical addresses.
    f.backend.zero_p_paddr = 1;
    // The second write reuses pext, which still holds the nonzero physical address of the first
    // one, so the writer has to store a zero and not just skip the field. The flag is set last and
    // f is rebuilt for each order, so it does not reach the checks above.
    elfcode<C>::swap_phdr_out(&f.object, &ph, &pext);
    EXPECT_EQ(f.field(pext.p_paddr), 0u);
    EXPECT_EQ(f.field(pext.p_vaddr), ph.p_vaddr);
  }
}

TYPED_TEST(ElfSwap, SymbolRoundTrip) {
  using C = TypeParam;
  for (Order order : kOrders) {
    SCOPED_TRACE(static_cast<int>(order));
    FakeElf f(order, size_info<C>());
    elf_sym s{};
    s.st_value = wide<C>(0x0123456789abcdef);
    s.st_size = wide<C>(0x00000000deadbeef);
    s.st_name = 0x00c0ffee;
    s.st_info = ELF_ST_INFO(STB_WEAK, STT_FUNC);
    s.st_other = STV_PROTECTED;
    // This field exists only in the internal record. It is set to 7 here and must read back as 0,
    // which shows that it is not carried through the file.
    s.target_byte = 7;
    s.st_shndx = 0x1234;
    typename C::Sym ext{};
    // No extended-index entry is needed, since 0x1234 is below 0xff00 and fits the 16-bit field.
    elfcode<C>::swap_symbol_out(&f.object, &s, &ext, nullptr);
    EXPECT_EQ(f.field(ext.st_name), s.st_name);
    EXPECT_EQ(f.field(ext.st_value), s.st_value);
    // A single byte has no byte order, so it is compared without the field helper.
    EXPECT_EQ(ext.st_info[0], s.st_info);
    EXPECT_EQ(f.field(ext.st_shndx), 0x1234u);
    elf_sym back;
    std::memset(&back, 0x5a, sizeof back);
    ASSERT_TRUE(elfcode<C>::swap_symbol_in(&f.object, &ext, nullptr, &back));
    EXPECT_EQ(back.st_value, s.st_value);
    EXPECT_EQ(back.st_size, s.st_size);
    EXPECT_EQ(back.st_name, s.st_name);
    EXPECT_EQ(back.st_info, s.st_info);
    EXPECT_EQ(back.st_other, s.st_other);
    EXPECT_EQ(back.target_byte, 0);
    EXPECT_EQ(back.st_shndx, s.st_shndx);
  }
}

// Section indexes read from the file: the reserved range is widened, and
// SHN_XINDEX takes the extended-index entry (or fails without one).
TYPED_TEST(ElfSwap, SymbolSectionIndexIn) {
  using C = TypeParam;
  struct Case {
    uint16_t raw;
    bool with_extended;
    bool ok;
    uint32_t widened;
  };
  // Raw values from 0xff00 to 0xfffe gain 0xffff0000, so 0xfff1 becomes 0xfffffff1, while 0xfeff
  // is still an ordinary index. This keeps reserved values apart from real section numbers such as
  // 0xff00 that arrive through the extended entry. In the failing row the widened value is not
  // looked at.
  const Case cases[] = {
      {0, false, true, SHN_UNDEF},
      {0xfeff, false, true, 0xfeff},
      {0xff00, false, true, 0xffffff00},
      {0xff02, false, true, SHN_X86_64_LCOMMON},
      {0xfff1, false, true, SHN_ABS},
      {0xfff2, false, true, SHN_COMMON},
      {0xfffe, false, true, 0xfffffffe},
      {0xffff, true, true, 70000},
      {0xffff, false, false, 0},
  };
  for (Order order : kOrders) {
    FakeElf f(order, size_info<C>());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.raw);
      typename C::Sym ext{};
      // The raw index is stored directly, because swap_symbol_out would apply its own narrowing
      // and escapes. The byte order is a template argument of put, hence the branch at run time.
      if (f.big())
        elf_test::put<2, true>(c.raw, ext.st_shndx);
      else
        elf_test::put<2, false>(c.raw, ext.st_shndx);
      uint8_t shndx[4];
      if (f.big())
        elf_test::put<4, true>(70000, shndx);
      else
        elf_test::put<4, false>(70000, shndx);
      // The extended entry always holds 70000, but it is passed only where the case asks for it;
      // the null pointer is what makes raw 0xffff fail.
      elf_sym s{};
      const bool ok = elfcode<C>::swap_symbol_in(
          &f.object, &ext, c.with_extended ? shndx : nullptr, &s);
      EXPECT_EQ(ok, c.ok);
      if (c.ok) EXPECT_EQ(s.st_shndx, c.widened);
    }
  }
}

// Section indexes written to the file: real numbers that do not fit go to
// the extended entry; the widened reserved values go out as 16 bits.
TYPED_TEST(ElfSwap, SymbolSectionIndexOut) {
  using C = TypeParam;
  struct Case {
    uint32_t index;
    uint64_t raw;
    bool extended;
  };
  // Everything from 0xff00 to 0xfffffeff is a real section number that needs the escape. From
  // 0xffffff00 up the values are reserved and only their low 16 bits are written, so SHN_XINDEX
  // itself gives 0xffff without an extended entry.
  const Case cases[] = {
      {0xfeff, 0xfeff, false},     {0xff00, 0xffff, true},
      {70000, 0xffff, true},       {0xfffffeff, 0xffff, true},
      {0xffffff00, 0xff00, false}, {SHN_ABS, 0xfff1, false},
      {SHN_COMMON, 0xfff2, false}, {SHN_XINDEX, 0xffff, false},
  };
  for (Order order : kOrders) {
    FakeElf f(order, size_info<C>());
    for (const Case &c : cases) {
      SCOPED_TRACE(c.index);
      elf_sym s{};
      s.st_shndx = c.index;
      typename C::Sym ext{};
      // The pattern reveals whether the writer touched the entry; when no escape is used it must
      // still read 0xa5a5a5a5.
      uint8_t shndx[4] = {0xa5, 0xa5, 0xa5, 0xa5};
      elfcode<C>::swap_symbol_out(&f.object, &s, &ext, shndx);
      EXPECT_EQ(f.field(ext.st_shndx), c.raw);
      const uint64_t entry = f.big() ? elf_test::get<4, true>(shndx)
                                     : elf_test::get<4, false>(shndx);
      EXPECT_EQ(entry, c.extended ? c.index : 0xa5a5a5a5u);
      // Only escaped indexes are read back here, to show that the pair of 0xffff and the extended
      // entry restores the full number.
      if (c.extended) {
        elf_sym back{};
        ASSERT_TRUE(
            elfcode<C>::swap_symbol_in(&f.object, &ext, shndx, &back));
        EXPECT_EQ(back.st_shndx, c.index);
      }
    }
  }
}

// A large index with no extended-index entry to write it to cannot be
// represented: the library stops with an internal error.
TYPED_TEST(ElfSwap, SymbolOutWithoutExtendedEntryAborts) {
  using C = TypeParam;
  FakeElf f(Order::little_direct, size_info<C>());
  elf_sym s{};
  s.st_shndx = 70000;
  typename C::Sym ext{};
  // The call ends the process, so it runs in a child process, which must exit with status 1 and
  // print the message to stderr.
  EXPECT_EXIT(elfcode<C>::swap_symbol_out(&f.object, &s, &ext, nullptr),
              ::testing::ExitedWithCode(1), "internal error");
}

TEST(ElfSwap32, AddressesSignExtendOnlyWhenAsked) {
  for (Order order : kOrders) {
    FakeElf f(order, &_kel_elf32_size_info);
    elf_sym s{};
    s.st_value = 0x80000000;
    s.st_size = 0x80000000;
    Elf32_External_Sym ext{};
    kel_elf32_swap_symbol_out(&f.object, &s, &ext, nullptr);
    elf_sym back{};
    // The same external bytes are read twice with only the back-end flag changed between the
    // reads: 0x80000000 first stays as it is, then becomes 0xffffffff80000000. The extension thus
    // happens on reading and is not stored in the file.
    ASSERT_TRUE(kel_elf32_swap_symbol_in(&f.object, &ext, nullptr, &back));
    EXPECT_EQ(back.st_value, 0x80000000u);
    f.backend.sign_extend_vma = 1;
    ASSERT_TRUE(kel_elf32_swap_symbol_in(&f.object, &ext, nullptr, &back));
    EXPECT_EQ(back.st_value, 0xffffffff80000000u);
    EXPECT_EQ(back.st_size, 0x80000000u);  // sizes never are

    elf_phdr ph{};
    ph.p_vaddr = 0x80001000;
    ph.p_offset = 0x80000000;
    Elf32_External_Phdr pext{};
    // sign_extend_vma is still set here, so the virtual address comes back extended while the file
    // offset, which is not an address, does not.
    kel_elf32_swap_phdr_out(&f.object, &ph, &pext);
    elf_phdr pback{};
    kel_elf32_swap_phdr_in(&f.object, &pext, &pback);
    EXPECT_EQ(pback.p_vaddr, 0xffffffff80001000u);
    EXPECT_EQ(pback.p_offset, 0x80000000u);
  }
}

TYPED_TEST(ElfSwap, RelocationsAndDynamicEntries) {
  using C = TypeParam;
  const kel_elf_size_info *si = size_info<C>();
  for (Order order : kOrders) {
    SCOPED_TRACE(static_cast<int>(order));
    FakeElf f(order, si);
    // The symbol index sits above the type: Elf32 shifts it by 8 bits and gives 0x1234562a, Elf64
    // shifts it by 32 and gives 0x1234560000002a.
    elf_rela r{wide<C>(0x1020304050607080),
               C::r_info(0x123456, C::bits == 64 ? 0x2a : 0x2a), -16};
    // Shared by all three record kinds below; 24 bytes is the size of the largest, the 64-bit
    // relocation with addend.
    uint8_t buf[24];
    si->swap_reloca_out(&f.object, &r, buf);
    const auto *ext = reinterpret_cast<const typename C::Rela *>(buf);
    EXPECT_EQ(f.field(ext->r_info), r.r_info);
    elf_rela back{};
    si->swap_reloca_in(&f.object, buf, &back);
    EXPECT_EQ(back.r_offset, r.r_offset);
    EXPECT_EQ(back.r_info, r.r_info);
    EXPECT_EQ(back.r_addend, -16);  // read signed in both classes
    EXPECT_EQ(C::r_sym(back.r_info), 0x123456u);

    si->swap_reloc_out(&f.object, &r, buf);
    // The short relocation form has no addend, so the reader must replace this stale 99 with 0.
    back.r_addend = 99;
    si->swap_reloc_in(&f.object, buf, &back);
    EXPECT_EQ(back.r_offset, r.r_offset);
    EXPECT_EQ(back.r_info, r.r_info);
    EXPECT_EQ(back.r_addend, 0);

    elf_dyn d{DT_GNU_HASH, wide<C>(0xfedcba9876543210)};
    si->swap_dyn_out(&f.object, &d, buf);
    elf_dyn dback{};
    si->swap_dyn_in(&f.object, buf, &dback);
    EXPECT_EQ(dback.d_tag, d.d_tag);
    EXPECT_EQ(dback.d_val, d.d_val);
  }
}

// The three byte orders give the same internal records from the same
// values, and the two little-endian ones the same bytes.
TYPED_TEST(ElfSwap, DirectAndAccessorPathsAgree) {
  using C = TypeParam;
  FakeElf direct(Order::little_direct, size_info<C>());
  FakeElf slow(Order::little_accessors, size_info<C>());
  uint8_t bytes[sizeof(typename C::Sym)];
  // The pattern has to avoid raw section index 0xffff, since no extended entry is passed.
  // Little-endian, the index bytes give 0xe9e2 for Elf32 (offsets 14 and 15) and 0xb1aa for Elf64
  // (offsets 6 and 7), both below the reserved range.
  for (unsigned i = 0; i < sizeof bytes; ++i)
    bytes[i] = static_cast<uint8_t>(0x80 + i * 7);
  // Both records start zeroed so that memcmp sees no leftover differences in bytes the reader does
  // not set.
  elf_sym a{}, b{};
  elfcode<C>::swap_symbol_in(&direct.object, bytes, nullptr, &a);
  elfcode<C>::swap_symbol_in(&slow.object, bytes, nullptr, &b);
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
  uint8_t out_a[sizeof bytes], out_b[sizeof bytes];
  elfcode<C>::swap_symbol_out(&direct.object, &a, out_a, nullptr);
  elfcode<C>::swap_symbol_out(&slow.object, &b, out_b, nullptr);
  EXPECT_EQ(0, std::memcmp(out_a, out_b, sizeof out_a));
}

TEST(ElfRelocInfo, Packing) {
  // The 32-bit form has 8 bits for the type, so 0x1ff is cut to 0xff and does not spill into the
  // symbol index: 5 shifted by 8, plus 0xff, is 0x5ff.
  EXPECT_EQ(elf32_r_info(5, 0x1ff), 0x5ffu);
  EXPECT_EQ(elf32_r_sym(0x5ff), 5u);
  // The largest symbol index that fits in the remaining 24 bits.
  EXPECT_EQ(elf32_r_info(0xffffff, 0xfa), 0xfffffffau);
  EXPECT_EQ(elf64_r_info(5, 7), 0x500000007u);
  EXPECT_EQ(elf64_r_sym(0x500000007), 5u);
  // Both halves are full, so a shift done in 32 bits would lose the symbol index.
  EXPECT_EQ(elf64_r_info(0xffffffff, 0xffffffff), 0xffffffffffffffffu);
}

}  // namespace
