// The constants of the x86 back-end records and their small hooks.

#include <gtest/gtest.h>

#include <cstring>

#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-x86.h"
#include "kel/section.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"

namespace {

// Pins the constants of the x86 ELF back-end records and checks the small hooks that go with them.
// The first test runs one table over the 64-bit, x32, i386 and related records, then looks at
// fields that only some of them set. The others call the hooks directly on hand-built sections,
// symbols and headers, with a null first argument where the hook takes one. Several reuse one
// object between calls, so the order of assignments and checks matters.
TEST(X86Backend, RecordConstants) {
  struct Case {
    const char *what;
    const kel_elf_backend_data *bed;
    uint32_t arch;
    int em;
    int osabi;
    uint64_t maxpage;
    uint32_t flags;
    uint8_t elfclass;
  };
  const Case cases[] = {
      {"x86-64", &elf64_x86_64_bed, kel_arch_i386, EM_X86_64, 0, 0x200000,
       0xef4378, ELFCLASS64},
      {"x86-64 freebsd", &elf64_x86_64_fbsd_bed, kel_arch_i386, EM_X86_64, 9,
       0x200000, 0xef4378, ELFCLASS64},
      {"x86-64 cloudabi", &elf64_x86_64_cloudabi_bed, kel_arch_i386, EM_X86_64,
       17, 0x200000, 0xef4378, ELFCLASS64},
      {"x86-64 solaris", &elf64_x86_64_sol2_bed, kel_arch_i386, EM_X86_64, 0,
       0x200000, 0xef4778, ELFCLASS64},
      {"x86-64 nacl", &elf64_x86_64_nacl_bed, kel_arch_i386, EM_X86_64, 0,
       0x10000, 0xef5378, ELFCLASS64},
      {"x32", &elf32_x86_64_bed, kel_arch_i386, EM_X86_64, 0, 0x200000,
       0xef4378, ELFCLASS32},
      {"x32 nacl", &elf32_x86_64_nacl_bed, kel_arch_i386, EM_X86_64, 0,
       0x10000, 0xef5378, ELFCLASS32},
      {"l1om", &elf64_l1om_bed, kel_arch_l1om, EM_L1OM, 0, 0x200000, 0xef4378,
       ELFCLASS64},
      {"k1om freebsd", &elf64_k1om_fbsd_bed, kel_arch_k1om, EM_K1OM, 9,
       0x200000, 0xef4378, ELFCLASS64},
      {"i386", &elf32_i386_bed, kel_arch_i386, EM_386, 0, 0x1000, 0xef4304,
       ELFCLASS32},
      {"i386 freebsd", &elf32_i386_fbsd_bed, kel_arch_i386, EM_386, 9, 0x1000,
       0xef4304, ELFCLASS32},
      {"i386 solaris", &elf32_i386_sol2_bed, kel_arch_i386, EM_386, 0, 0x1000,
       0xef4704, ELFCLASS32},
      {"i386 nacl", &elf32_i386_nacl_bed, kel_arch_i386, EM_386, 0, 0x10000,
       0xef5304, ELFCLASS32},
      {"i386 vxworks", &elf32_i386_vxworks_bed, kel_arch_i386, EM_386, 0,
       0x10000, 0xef4704, ELFCLASS32},
      {"iamcu", &elf32_iamcu_bed, kel_arch_iamcu, EM_IAMCU, 0, 0x1000,
       0xef4304, ELFCLASS32},
  };
  for (const Case &c : cases) {
    // Adds the record's name to a failure in the loop, since the checks are the same for each row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.bed->arch, c.arch);
    EXPECT_EQ(c.bed->em_machine, c.em);
    EXPECT_EQ(c.bed->ei_osabi, c.osabi);
    EXPECT_EQ(c.bed->maxpagesize, c.maxpage);
    // The flags are compared as one word, so a change to any single flag shows up. The solaris
    // record, for example, differs from the plain x86-64 one only in bit 0x400.
    EXPECT_EQ(kel_elf_backend_flag_word(c.bed), c.flags);
    EXPECT_EQ(c.bed->size_info->elfclass, c.elfclass);
    EXPECT_EQ(c.bed->dynamic_section_flags, 0x104103u);
    // This and the GOT header size go by machine, not by ELF class: the x32 records are ELFCLASS32
    // but still expect 30 and 24.
    EXPECT_EQ(c.bed->target_id, c.em == EM_386 || c.em == EM_IAMCU ? 10u : 30u);
    EXPECT_EQ(c.bed->got_header_size,
              c.em == EM_386 || c.em == EM_IAMCU ? 12u : 24u);
    EXPECT_NE(c.bed->info_to_howto, nullptr);
  }
  // The i386 record has a hook for REL entries in addition to info_to_howto; the x86-64 record
  // leaves it null.
  EXPECT_EQ(elf64_x86_64_bed.info_to_howto_rel, nullptr);
  EXPECT_EQ(elf32_i386_bed.info_to_howto_rel, &elf_i386_info_to_howto_rel);
  EXPECT_EQ(elf64_x86_64_sol2_bed.strtab_flags, SHF_STRINGS);
  EXPECT_EQ(elf32_i386_sol2_bed.static_tls_alignment, 8u);
  EXPECT_EQ(elf32_i386_bed.special_sections, nullptr);
}

TEST(X86Backend, LargeModelSectionsAndCommons) {
  const kel_elf_special_section *rows = elf64_x86_64_bed.special_sections;
  ASSERT_NE(rows, nullptr);
  unsigned n = 0;
  // A null prefix ends the table. The lengths are stored beside the texts, so editing a prefix
  // means updating its length too.
  for (; rows[n].prefix != nullptr; ++n) {
    EXPECT_EQ(rows[n].prefix_length, std::strlen(rows[n].prefix));
    EXPECT_EQ(rows[n].suffix_length, -2);
    EXPECT_NE(rows[n].flags & SHF_X86_64_LARGE, 0u);
  }
  EXPECT_EQ(n, 6u);

  EXPECT_STREQ(_kel_elf_large_com_section.name, "LARGE_COMMON");
  EXPECT_EQ(_kel_elf_large_com_section.flags, KEL_SEC_COMMON);
  EXPECT_EQ(_kel_elf_large_com_section.output_section,
            &_kel_elf_large_com_section);
  unsigned idx = 0;
  EXPECT_TRUE(elf_x86_64_elf_section_from_kel_section(
      nullptr, &_kel_elf_large_com_section, &idx));
  EXPECT_EQ(idx, SHN_X86_64_LCOMMON);
  // A section other than the large common one is declined by returning false.
  kel_section other{};
  EXPECT_FALSE(elf_x86_64_elf_section_from_kel_section(nullptr, &other, &idx));

  elf_sym s{};
  s.st_shndx = SHN_X86_64_LCOMMON;
  EXPECT_TRUE(elf_x86_64_common_definition(&s));
  s.st_shndx = SHN_COMMON;
  EXPECT_TRUE(elf_x86_64_common_definition(&s));
  // The hook takes both common indexes but must refuse 0xff02, so SHN_X86_64_LCOMMON cannot have
  // that value in these symbols.
  s.st_shndx = 0xff02;  // a real section number, not the reserved index
  EXPECT_FALSE(elf_x86_64_common_definition(&s));

  kel_elf_section_data data{};
  kel_section sec{};
  // The hooks find the section header through format_data, so it is attached before the first
  // call. With no flags set they choose the ordinary common section; setting SHF_X86_64_LARGE
  // below switches both answers.
  sec.format_data = &data;
  EXPECT_EQ(elf_x86_64_common_section_index(&sec), SHN_COMMON);
  EXPECT_EQ(elf_x86_64_common_section(&sec), kel_com_section_ptr);
  data.this_hdr.sh_flags = SHF_X86_64_LARGE;
  EXPECT_EQ(elf_x86_64_common_section_index(&sec), SHN_X86_64_LCOMMON);
  EXPECT_EQ(elf_x86_64_common_section(&sec), &_kel_elf_large_com_section);

  kel_elf_symbol sym{};
  sym.symbol.flags = KEL_SYM_GLOBAL;
  // The symbol starts in the ordinary common section, so the move to the large one must come from
  // its st_shndx. Processing also puts the size, 48, in the value and clears the global flag.
  sym.symbol.section = kel_com_section_ptr;
  sym.esym.st_shndx = SHN_X86_64_LCOMMON;
  sym.esym.st_size = 48;
  elf_x86_64_symbol_processing(nullptr, &sym.symbol);
  EXPECT_EQ(sym.symbol.section, &_kel_elf_large_com_section);
  EXPECT_EQ(sym.symbol.value, 48u);
  EXPECT_EQ(sym.symbol.flags & KEL_SYM_GLOBAL, 0u);
}

TEST(X86Backend, I386RelocSectionIsProgramData) {
  kel_section sec{};
  elf_shdr hdr{};
  hdr.sh_type = SHT_REL;
  // The whole name has to match, so ".relocx" keeps its type. This case comes first because the
  // header is reused and the next call changes SHT_REL to SHT_PROGBITS.
  sec.name = ".relocx";
  EXPECT_TRUE(elf_i386_fake_sections(nullptr, &hdr, &sec));
  EXPECT_EQ(hdr.sh_type, SHT_REL);
  sec.name = ".reloc";
  EXPECT_TRUE(elf_i386_fake_sections(nullptr, &hdr, &sec));
  EXPECT_EQ(hdr.sh_type, SHT_PROGBITS);
}

}  // namespace
