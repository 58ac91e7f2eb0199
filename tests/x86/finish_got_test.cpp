// The GOT word, copy relocation and output symbol of one finished symbol:
// GLOB_DAT for preemptible symbols, RELATIVE for locally bound ones in
// position-independent output, IRELATIVE for IFUNCs bound locally, the
// PLT entry's address in the GOT of an executable comparing IFUNC
// addresses, COPY for copied data, nothing for TLS kinds and symbols
// resolved to zero; symbols reached through the PLT become undefined.

#include "finish_support.h"

namespace x86_finish_test {
namespace {

// Sections start at offset 0 of their output section, so an expected address is one of these bases
// plus an offset. The bases all differ, so a value computed from the wrong section fails its
// comparison.
constexpr uint64_t kGot = 0x3000, kPlt = 0x1000, kPltBnd = 0x1800,
                   kGotPlt = 0x4000, kText = 0x2000, kDynbss = 0x5000;

// The order after none must match the rows array in the test, which compares the enumerator minus
// one with the array index.
enum class row_in { none, rela_got, rela_iplt, rela_bss };
// "untouched" means the 0xee fill is still there, which is a different result from a zero written
// on purpose.
enum class slot_is { untouched, zero, plt_entry, plt_bnd_entry };

struct got_case {
  const char *name;
  unsigned int kind;
  bool ifunc, defined, forced_local, hidden, pointer_equality, copy, bnd;
  bool main_plt;         // the link has ".plt" (else ".iplt")
  uint64_t plt_offset;   // -1: none
  // Bit 0 is a flag, not part of the offset: 9 stands for the word at 8 with the flag set.
  uint64_t got_offset;   // -1: none
  int64_t dynindex;
  uint8_t tls_type;
  bool undefweak;
  row_in row;
  // Read only when a row is expected; cases with row_in::none leave it 0.
  uint32_t type;
  bool addend_is_address;  // else 0
  // Checked only when got_offset names a word, so it has no effect for "copy" and "plt_only".
  slot_is slot;
};

class FinishGot : public ::testing::TestWithParam<got_case> {};

// Builds one symbol and its sections from the case, finishes it once, then checks three things in
// turn: which relocation section gained a row, what the GOT word holds, and what became of the
// output symbol.
TEST_P(FinishGot, WritesTheWordAndItsRelocation) {
  const got_case &c = GetParam();
  // The case name goes into the scratch file names, which keeps the files of different cases
  // apart.
  finish_state s("elf64-x86-64", c.kind, std::string("got-") + c.name);
  ASSERT_NE(s.htab, nullptr);
  elf_x86_64_link_hash_table *htab = s.htab;
  kel_section *got = s.section(".got", kGot, 32);
  kel_section *relgot = s.section(".rela.got", 0x600, 48);
  kel_section *reliplt = s.section(".rela.iplt", 0x700, 48);
  kel_section *relbss = s.section(".rela.bss", 0x800, 48);
  kel_section *text = s.section(".text", kText, 16);
  kel_section *dynbss = s.section(".dynbss", kDynbss, 16);
  htab->elf.got_section = got;
  htab->elf.got_reloc_section = relgot;
  htab->bss_reloc_section = relbss;
  kel_section *plt = s.section(c.main_plt ? ".plt" : ".iplt", kPlt, 64);
  kel_section *gotplt = s.section(c.main_plt ? ".got.plt" : ".igot.plt", kGotPlt, 48);
  kel_section *relplt = c.main_plt ? s.section(".rela.plt", 0x900, 48) : reliplt;
  if (c.main_plt) {
    htab->elf.plt_section = plt;
    htab->elf.got_plt_section = gotplt;
    htab->elf.plt_reloc_section = relplt;
  }
  // Only one PLT is offered to the hook: with ".plt" present these two stay null. The ".rela.iplt"
  // section is set either way, so a row landing there by mistake is still counted below.
  htab->elf.ifunc_plt_section = c.main_plt ? nullptr : plt;
  htab->elf.ifunc_got_section = c.main_plt ? nullptr : gotplt;
  htab->elf.ifunc_plt_reloc_section = reliplt;
  if (c.bnd) htab->plt_bnd = s.section(".plt.bnd", kPltBnd, 16);
  htab->next_irelative_index = 1;
  // New sections are zeroed, so without this fill a written zero could not be told from a word
  // left alone.
  std::memset(got->contents, 0xee, 32);

  elf_x86_64_link_hash_entry *eh = s.entry("sym");
  if (c.defined) {
    eh->elf.root.type = kel_link_hash_defined;
    // The value 4 puts the symbol at 0x5004 when copied and at 0x2004 otherwise, so dropping
    // either the section address or the value shows up.
    eh->elf.root.u.def.section = c.copy ? dynbss : text;
    eh->elf.root.u.def.value = 4;
  } else {
    eh->elf.root.type = c.undefweak ? kel_link_hash_undefweak : kel_link_hash_undefined;
  }
  // A copied symbol has its definition in a shared object, so it counts as defined dynamically
  // although its section is now ".dynbss".
  eh->elf.defined_regular = c.defined && !c.copy;
  eh->elf.defined_dynamic = c.copy;
  eh->elf.elf_type = c.ifunc ? STT_GNU_IFUNC : STT_FUNC;
  eh->elf.forced_local = c.forced_local;
  eh->elf.st_other = c.hidden ? STV_HIDDEN : STV_DEFAULT;
  eh->elf.pointer_equality = c.pointer_equality;
  eh->elf.has_copy_reloc = c.copy;
  eh->elf.plt.offset = c.plt_offset;
  eh->elf.got.offset = c.got_offset;
  eh->elf.dynamic_index = c.dynindex;
  eh->tls_type = c.tls_type;
  eh->plt_bnd.offset = c.bnd ? 8 : ~uint64_t{0};
  elf_sym sym{};
  // Neither value is one the hook would store for an undefined symbol, so a later 5 or 0x1234
  // proves the field was kept.
  sym.st_shndx = 5;
  sym.st_value = 0x1234;
  ASSERT_TRUE(elf_x86_64_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, &sym));

  const kel_elf_size_info *si = kel_elf_get_backend_data(s.out.get())->size_info;
  const kel_vma address = (c.copy ? kDynbss : kText) + 4;
  // Clears the flag bit: 9 becomes 8, giving the word at 0x3008.
  const uint64_t off = c.got_offset & ~uint64_t{1};
  kel_section *rows[] = {relgot, reliplt, relbss};
  for (int i = 0; i < 3; ++i) {
    const bool want = static_cast<int>(c.row) == i + 1;
    SCOPED_TRACE(rows[i]->name);
    // The two sections not expected must stay empty, so a row of the right kind in the wrong place
    // fails too.
    ASSERT_EQ(rows[i]->reloc_count, want ? 1u : 0u);
    if (!want) continue;
    elf_rela r{};
    si->swap_reloca_in(s.out.get(), rows[i]->contents, &r);
    EXPECT_EQ(r.r_info & 0xffffffff, c.type);
    // These two kinds carry the address in the addend and name no symbol, so the index is 0 even
    // where dynindex is -1.
    const uint64_t index = c.type == R_X86_64_RELATIVE || c.type == R_X86_64_IRELATIVE
                               ? 0
                               : static_cast<uint64_t>(c.dynindex);
    EXPECT_EQ(r.r_info >> 32, index);
    // A COPY row points at the symbol's own place in ".dynbss"; the others point at the GOT word.
    EXPECT_EQ(r.r_offset, c.copy ? address : kGot + off);
    EXPECT_EQ(static_cast<uint64_t>(r.r_addend), c.addend_is_address ? address : 0);
  }
  if (c.got_offset != ~uint64_t{0}) {
    const uint64_t word = kel_getl64(got->contents + off);
    switch (c.slot) {
      case slot_is::untouched: EXPECT_EQ(word, 0xeeeeeeeeeeeeeeeeu); break;
      case slot_is::zero: EXPECT_EQ(word, 0u); break;
      // For "ifunc_plt_equality" this is 0x1000 + 16 = 0x1010; with a BND entry the next case
      // expects 0x1800 + 8 = 0x1808 instead.
      case slot_is::plt_entry: EXPECT_EQ(word, kPlt + c.plt_offset); break;
      case slot_is::plt_bnd_entry: EXPECT_EQ(word, kPltBnd + 8); break;
    }
  }
  // A symbol reached through the PLT and defined elsewhere is undefined
  // in the output, valued 0 unless its address is compared.
  if (c.plt_offset != ~uint64_t{0} && !eh->elf.defined_regular && !c.undefweak) {
    EXPECT_EQ(sym.st_shndx, SHN_UNDEF);
    // "plt_address_taken" keeps 0x1234, while "plt_only" drops to 0.
    EXPECT_EQ(sym.st_value, c.pointer_equality ? 0x1234u : 0u);
  } else {
    EXPECT_EQ(sym.st_shndx, 5u);
  }
}

constexpr uint64_t none = ~uint64_t{0};
constexpr unsigned PDE = KEL_LINK_OUTPUT_PDE, PIE = KEL_LINK_OUTPUT_PIE,
                   SO = KEL_LINK_OUTPUT_SHARED;

// The fields are positional and eight adjacent ones are bool, so swapping two of them still
// compiles. Keep to the column order given below. "ifunc_local" and "ifunc_exported" differ in
// binding and dynindex, which turns IRELATIVE into GLOB_DAT.
INSTANTIATE_TEST_SUITE_P(
    Symbols, FinishGot,
    ::testing::Values(
        // name kind ifunc defined forced hidden ptr_eq copy bnd main_plt
        // plt got dynindex tls undefweak row type addend slot
        got_case{"glob_dat", SO, false, false, false, false, false, false, false, true,
                 none, 8, 4, GOT_NORMAL, false, row_in::rela_got, R_X86_64_GLOB_DAT,
                 false, slot_is::zero},
        got_case{"relative", SO, false, true, false, true, false, false, false, true,
                 none, 9, -1, GOT_NORMAL, false, row_in::rela_got, R_X86_64_RELATIVE,
                 true, slot_is::untouched},
        got_case{"ifunc_local", SO, true, true, true, false, false, false, false, true,
                 none, 8, -1, GOT_NORMAL, false, row_in::rela_got, R_X86_64_IRELATIVE,
                 true, slot_is::untouched},
        got_case{"ifunc_static", PDE, true, true, true, false, false, false, false,
                 false, none, 8, -1, GOT_NORMAL, false, row_in::rela_iplt,
                 R_X86_64_IRELATIVE, true, slot_is::untouched},
        got_case{"ifunc_exported", SO, true, true, false, false, false, false, false,
                 true, none, 8, 6, GOT_NORMAL, false, row_in::rela_got,
                 R_X86_64_GLOB_DAT, false, slot_is::zero},
        got_case{"ifunc_plt_pic", SO, true, true, false, false, false, false, false,
                 true, 16, 8, 6, GOT_NORMAL, false, row_in::rela_got,
                 R_X86_64_GLOB_DAT, false, slot_is::zero},
        got_case{"ifunc_plt_equality", PDE, true, true, false, false, true, false,
                 false, true, 16, 8, 6, GOT_NORMAL, false, row_in::none, 0, false,
                 slot_is::plt_entry},
        got_case{"ifunc_plt_equality_bnd", PDE, true, true, false, false, true, false,
                 true, true, 16, 8, 6, GOT_NORMAL, false, row_in::none, 0, false,
                 slot_is::plt_bnd_entry},
        got_case{"copy", PDE, false, true, false, false, false, true, false, true, none,
                 none, 3, GOT_UNKNOWN, false, row_in::rela_bss, R_X86_64_COPY, false,
                 slot_is::untouched},
        got_case{"tls_ie", SO, false, false, false, false, false, false, false, true,
                 none, 8, 4, GOT_TLS_IE, false, row_in::none, 0, false,
                 slot_is::untouched},
        got_case{"tls_gd", SO, false, false, false, false, false, false, false, true,
                 none, 8, 4, GOT_TLS_GD, false, row_in::none, 0, false,
                 slot_is::untouched},
        got_case{"resolved_to_zero", PDE, false, false, false, false, false, false,
                 false, true, none, 8, 4, GOT_NORMAL, true, row_in::none, 0, false,
                 slot_is::untouched},
        got_case{"plt_only", PDE, false, false, false, false, false, false, false, true,
                 16, none, 2, GOT_UNKNOWN, false, row_in::none, 0, false,
                 slot_is::untouched},
        got_case{"plt_address_taken", PIE, false, false, false, false, true, false,
                 false, true, 16, none, 2, GOT_UNKNOWN, false, row_in::none, 0, false,
                 slot_is::untouched}),
    [](const ::testing::TestParamInfo<got_case> &info) {
      // googletest needs these names to be unique and made of letters, digits and underscores.
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace x86_finish_test
