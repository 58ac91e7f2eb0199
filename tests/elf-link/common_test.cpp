// Small operations of the ELF linker: the common-symbol and GOT fillers,
// symbol-type copies, the PIE fixup of weak undefined symbols, dynamic
// relocation sections of input sections, merged-section symbols, the
// local-symbol values and output offsets relocations see, and secondary
// relocations placed outside their section.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../common/param-name.h"
#include "../common/reports.h"
#include "kel/targets.h"
#include "support.h"
#include "x86/elf-x86-backend.h"

using namespace elf_link_test;

namespace {

const char *const plain_src = R"(
  .text
  .globl main
main: ret
)";

class SmallOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { assemble("small.o", plain_src); }
};

TEST_F(SmallOps, CommonAndGotFillers) {
  elf_sym sym{};
  sym.st_shndx = SHN_COMMON;
  EXPECT_TRUE(_kel_elf_common_definition(&sym));
  sym.st_shndx = 5;
  EXPECT_FALSE(_kel_elf_common_definition(&sym));
  sym.st_shndx = 0xffffff02u;  // the x86-64 large common index
  EXPECT_FALSE(_kel_elf_common_definition(&sym));
  kel_section any{};
  EXPECT_EQ(_kel_elf_common_section_index(&any), SHN_COMMON);
  EXPECT_EQ(_kel_elf_common_section(&any), kel_com_section_ptr);

  // The entry size follows the ELF class and not the machine: elf32-x86-64 is an x86-64 target but
  // has 4-byte entries like elf32-i386.
  const struct {
    const char *target;
    kel_vma size;
  } cases[] = {{"elf64-x86-64", 8}, {"elf32-x86-64", 4}, {"elf32-i386", 4},
               {"elf64-little", 8}, {"elf32-big", 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    object_ptr out(kel_openw(path("got-size.out").c_str(), c.target));
    ASSERT_NE(out, nullptr);
    // Null stands for the link, the symbol and the input, so the size has to come from the output
    // file alone.
    EXPECT_EQ(_kel_elf_default_got_elt_size(out.get(), nullptr, nullptr,
                                            nullptr, 0),
              c.size);
  }
  // The generic records carry the fillers.
  object_ptr generic(kel_openw(path("generic.out").c_str(), "elf64-little"));
  ASSERT_NE(generic, nullptr);
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(generic.get());
  EXPECT_EQ(bed->common_definition, _kel_elf_common_definition);
  EXPECT_EQ(bed->common_section_index, _kel_elf_common_section_index);
  EXPECT_EQ(bed->common_section, _kel_elf_common_section);
  EXPECT_EQ(bed->got_elt_size, _kel_elf_default_got_elt_size);
}

struct type_case {
  const char *name;
  uint8_t dst_other, src_other, expected_other;
};

class CopySymbolType : public SmallOps,
                       public ::testing::WithParamInterface<type_case> {};

TEST_P(CopySymbolType, TypeAndVisibility) {
  const type_case &c = GetParam();
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel_elf_link_hash_entry *dst = link.lookup("dst", true);
  kel_elf_link_hash_entry *src = link.lookup("src", true);
  ASSERT_TRUE(dst != nullptr && src != nullptr);
  // The two types differ at first, so finding the source's type in dst proves the copy. Visibility
  // is the exception: it is merged, not copied.
  dst->elf_type = STT_OBJECT;
  dst->st_other = c.dst_other;
  src->elf_type = STT_GNU_IFUNC;
  src->target_internal = 5;
  src->st_other = c.src_other;
  _kel_elf_copy_link_hash_symbol_type(link.out.get(), &dst->root, &src->root);
  EXPECT_EQ(dst->elf_type, STT_GNU_IFUNC);
  EXPECT_EQ(dst->target_internal, 5);
  EXPECT_EQ(dst->st_other, c.expected_other);
}

// The more restrictive visibility wins. In ELF numbering default is 0, internal 1, hidden 2 and
// protected 3: default does not replace another value, and among the rest the smaller number
// stays. So 3 against 0 keeps 3, 1 over 2 gives 1, and 2 against 3 keeps 2.
INSTANTIATE_TEST_SUITE_P(
    Table, CopySymbolType,
    ::testing::Values(type_case{"hidden_over_default", STV_DEFAULT, STV_HIDDEN,
                                STV_HIDDEN},
                      type_case{"default_keeps_protected", STV_PROTECTED,
                                STV_DEFAULT, STV_PROTECTED},
                      type_case{"internal_over_hidden", STV_HIDDEN,
                                STV_INTERNAL, STV_INTERNAL},
                      type_case{"protected_keeps_hidden", STV_HIDDEN,
                                STV_PROTECTED, STV_HIDDEN}),
    kel_test::param_name{});

TEST_F(SmallOps, PieMakesWeakUndefinedDynamic) {
  // Just the first row makes the symbol dynamic; the other rows each change one thing in it,
  // either the symbol's type or the kind of output.
  const struct {
    unsigned int kind;
    kel_link_hash_type type;
    bool dynamic;
  } cases[] = {{KEL_LINK_OUTPUT_PIE, kel_link_hash_undefweak, true},
               {KEL_LINK_OUTPUT_PIE, kel_link_hash_undefined, false},
               {KEL_LINK_OUTPUT_PDE, kel_link_hash_undefweak, false},
               {KEL_LINK_OUTPUT_SHARED, kel_link_hash_undefweak, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.type));
    elf_link link("elf64-x86-64", c.kind);
    ASSERT_NE(link.htab, nullptr);
    kel_elf_link_hash_entry *h = link.lookup("weakref", true);
    ASSERT_NE(h, nullptr);
    h->root.type = c.type;
    const uint64_t count = link.htab->dynamic_symbol_count;
    // True means that the fixup did not fail, not that it changed the symbol; the rows that get no
    // dynamic index expect it too.
    EXPECT_TRUE(_kel_elf_link_hash_fixup_symbol(&link.info, h));
    EXPECT_EQ(h->dynamic_index != -1, c.dynamic);
    EXPECT_EQ(link.htab->dynamic_symbol_count, count + (c.dynamic ? 1 : 0));
  }
}

// ---- Dynamic relocation sections ----

struct reloc_section_case {
  const char *name;
  const char *section;
  uint32_t flags;
  // Chooses between RELA and REL, and with it the .rela or .rel prefix of the section's name.
  bool rela;
  const char *expected_name;
  uint32_t expected_type;
  uint32_t expected_flags;
};

class DynamicRelocSections
    : public SmallOps,
      public ::testing::WithParamInterface<reloc_section_case> {};

TEST_P(DynamicRelocSections, NamedTypedAndRemembered) {
  const reloc_section_case &c = GetParam();
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel *dynobj = link.add_input("small.o");
  ASSERT_NE(dynobj, nullptr);
  kel_section *sec = kel_make_section_with_flags(link.out.get(), c.section,
                                                 c.flags);
  ASSERT_NE(sec, nullptr);
  // The new section belongs to dynobj although sec lives in the output. The 3 is a power of two,
  // so the section is aligned to 8 bytes.
  kel_section *rel = _kel_elf_make_dynamic_reloc_section(sec, dynobj, 3,
                                                         link.out.get(), c.rela);
  ASSERT_NE(rel, nullptr);
  EXPECT_STREQ(rel->name, c.expected_name);
  EXPECT_EQ(rel->owner, dynobj);
  EXPECT_EQ(rel->flags, c.expected_flags);
  EXPECT_EQ(rel->alignment_power, 3u);
  EXPECT_EQ(kel_elf_section_data_of(rel)->this_hdr.sh_type, c.expected_type);
  EXPECT_EQ(kel_elf_section_data_of(sec)->dynamic_reloc_section, rel);
  // Asked again: the remembered section.
  EXPECT_EQ(_kel_elf_make_dynamic_reloc_section(sec, dynobj, 2, link.out.get(),
                                                c.rela),
            rel);
  EXPECT_EQ(rel->alignment_power, 3u);

  // Another section of the same name finds it among the linker's sections.
  kel_section *other = kel_make_section_anyway_with_flags(link.out.get(),
                                                          c.section, c.flags);
  ASSERT_NE(other, nullptr);
  // Nothing is remembered for other yet, so this lookup goes by the name built from the prefix and
  // the section's name, then stores what it found in other's section data.
  EXPECT_EQ(_kel_elf_get_dynamic_reloc_section(dynobj, other, c.rela), rel);
  EXPECT_EQ(kel_elf_section_data_of(other)->dynamic_reloc_section, rel);
  kel_section *third = kel_make_section_anyway_with_flags(link.out.get(),
                                                          "elsewhere", c.flags);
  ASSERT_NE(third, nullptr);
  // The lookup does not create: with no relocation section named after elsewhere it returns null
  // and remembers nothing.
  EXPECT_EQ(_kel_elf_get_dynamic_reloc_section(dynobj, third, c.rela), nullptr);
  EXPECT_EQ(kel_elf_section_data_of(third)->dynamic_reloc_section, nullptr);
}

// The name is the prefix joined to the section's name, so .rel and a.data give .rela.data; the
// section type must therefore come from the rela argument and not from the name. Allocation
// decides the expected flags: a.data is allocated but not loaded and still expects the same flags
// as auto, while notes, not allocated, expects the two lowest bits clear.
INSTANTIATE_TEST_SUITE_P(
    Table, DynamicRelocSections,
    ::testing::Values(
        reloc_section_case{"rela", "auto", KEL_SEC_ALLOC | KEL_SEC_LOAD, true,
                           ".relaauto", SHT_RELA, 0x10410bu},
        reloc_section_case{"rel", "auto", KEL_SEC_ALLOC | KEL_SEC_LOAD, false,
                           ".relauto", SHT_REL, 0x10410bu},
        // The name alone would make a RELA section.
        reloc_section_case{"rel_named_like_rela", "a.data", KEL_SEC_ALLOC,
                           false, ".rela.data", SHT_REL, 0x10410bu},
        reloc_section_case{"not_allocated", "notes", KEL_SEC_READONLY, true,
                           ".relanotes", SHT_RELA, 0x104108u}),
    kel_test::param_name{});

// ---- Offsets and local symbols ----

TEST_F(SmallOps, SectionOffsets) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel_section *sec = kel_make_section_with_flags(link.out.get(), ".ctors",
                                                 KEL_SEC_ALLOC);
  ASSERT_NE(sec, nullptr);
  sec->size = 16;
  EXPECT_EQ(_kel_elf_section_offset(link.out.get(), &link.info, sec, 9), 9u);
  // Words copied in reverse order: each place maps to its mirror, and a
  // place outside the last whole word has none.
  sec->flags |= KEL_SEC_ELF_REVERSE_COPY;
  // With 8-byte words the result is size - 8 - offset: for size 16, 0 gives 8, 8 gives 0 and 4
  // gives 4. Offset 9 exceeds 16 - 8 and yields all ones. A section of 4 bytes holds no whole
  // word, so even offset 0 has no mirror, and an unchecked 4 - 8 would wrap.
  const struct {
    uint64_t size, offset, expected;
  } cases[] = {{16, 0, 8}, {16, 8, 0}, {16, 4, 4},      {16, 9, ~0ull},
               {16, 16, ~0ull}, {16, ~0ull, ~0ull}, {4, 0, ~0ull}, {8, 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.offset));
    sec->size = c.size;
    EXPECT_EQ(_kel_elf_section_offset(link.out.get(), &link.info, sec, c.offset),
              c.expected);
  }
  // Stabs without editing information keep their offsets.
  sec->flags &= ~KEL_SEC_ELF_REVERSE_COPY;
  // The size is still 8 from the last row, so offset 12 lies past the end and would have no mirror
  // if the flag were still set.
  sec->info_kind = 1;
  EXPECT_EQ(_kel_elf_section_offset(link.out.get(), &link.info, sec, 12), 12u);
}

TEST_F(SmallOps, LocalSymbolsOfPlainSections) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel_section *osec = kel_make_section_with_flags(link.out.get(), ".text",
                                                  KEL_SEC_ALLOC);
  kel_section *sec = kel_make_section_with_flags(link.out.get(), ".in",
                                                 KEL_SEC_ALLOC);
  ASSERT_TRUE(osec != nullptr && sec != nullptr);
  osec->vma = 0x1000;
  sec->output_section = osec;
  sec->output_offset = 0x20;
  elf_sym sym{};
  sym.st_value = 8;
  sym.st_info = STT_OBJECT;
  elf_rela rel{};
  rel.r_addend = 4;
  // psec is both input and output: the calls may point it at another section, as merged strings
  // need, and leave it alone for a plain one.
  kel_section *psec = sec;
  // Output address 0x1000, plus the section's offset 0x20, plus the symbol's value 8. The addend
  // is left for the caller to add.
  EXPECT_EQ(_kel_elf_rela_local_sym(link.out.get(), &sym, &psec, &rel), 0x1028u);
  EXPECT_EQ(rel.r_addend, 4);
  EXPECT_EQ(psec, sec);
  // The REL variant takes the addend and returns an offset within the section: 8 + 4 = 12, without
  // the output address.
  EXPECT_EQ(_kel_elf_rel_local_sym(link.out.get(), &sym, &psec, 4), 12u);
  EXPECT_EQ(psec, sec);
}

// Two inputs whose string sections share "hello": the second input's copy
// (at offset 12) is merged into the first input's.
const char *const merge1_src = R"(
  .section .rodata.str1.1,"aMS",@progbits,1
  .asciz "abc"
  .asciz "hello"
)";
// The first string takes 11 characters and a terminator, which puts hello2 at 12. In the first
// input abc takes 4 bytes, so the kept hello lies at 4.
const char *const merge2_src = R"(
  .section .rodata.str1.1,"aMS",@progbits,1
  .asciz "xyzxyzxyzxy"
  .globl hello2
hello2:
  .asciz "hello"
)";

TEST_F(SmallOps, SymbolsOfMergedSectionsMoveToTheKeptCopy) {
  assemble("merge1.o", merge1_src);
  assemble("merge2.o", merge2_src);
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel *in1 = link.add_input("merge1.o");
  kel *in2 = link.add_input("merge2.o");
  ASSERT_TRUE(in1 != nullptr && in2 != nullptr);
  kel_section *ostr = kel_make_section_with_flags(
      link.out.get(), ".rodata", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  ASSERT_NE(ostr, nullptr);
  ostr->vma = 0x2000;
  // Starts as null and is filled in by the adding calls; both sections go through the same pointer
  // so that they can be merged with each other.
  void *groups = nullptr;
  kel_section *s1 = kel_get_section_by_name(in1, ".rodata.str1.1");
  kel_section *s2 = kel_get_section_by_name(in2, ".rodata.str1.1");
  ASSERT_TRUE(s1 != nullptr && s2 != nullptr);
  for (kel_section *s : {s1, s2}) {
    s->output_section = ostr;
    ASSERT_TRUE(_kel_add_merge_section(s->owner, &groups, s,
                                       &kel_elf_section_data_of(s)->section_info));
    // Kind 2 marks the section as merged, so that the lookups below turn to its section_info for
    // the new place.
    s->info_kind = 2;
  }
  ASSERT_TRUE(_kel_merge_sections(link.out.get(), &link.info, groups, nullptr));
  s1->output_offset = 0;
  // Set after the merge because merging can change the size of s1, on which this offset depends.
  s2->output_offset = s1->size;

  kel_elf_link_hash_entry *h = link.lookup("hello2", true);
  ASSERT_NE(h, nullptr);
  h->root.type = kel_link_hash_defined;
  h->root.u.def.section = s2;
  h->root.u.def.value = 12;
  EXPECT_TRUE(_kel_elf_link_sec_merge_syms(h, link.out.get()));
  EXPECT_EQ(h->root.u.def.section, s1);
  EXPECT_EQ(h->root.u.def.value, 4u);
  // An entry outside merged sections stays.
  kel_elf_link_hash_entry *u = link.lookup("other", true);
  u->root.type = kel_link_hash_undefined;
  EXPECT_TRUE(_kel_elf_link_sec_merge_syms(u, link.out.get()));

  // A REL relocation on the section symbol of the second copy, addend 12.
  elf_sym secsym{};
  // A section symbol has value 0 here and the addend alone picks the string, so the addend has to
  // take part in the lookup.
  secsym.st_info = STT_SECTION;
  kel_section *psec = s2;
  EXPECT_EQ(_kel_elf_rel_local_sym(link.out.get(), &secsym, &psec, 12), 4u);
  EXPECT_EQ(psec, s1);
  // The same as RELA: value + addend addresses the kept "hello".
  psec = s2;
  elf_rela rel{};
  rel.r_addend = 12;
  const kel_vma value =
      _kel_elf_rela_local_sym(link.out.get(), &secsym, &psec, &rel);
  EXPECT_EQ(psec, s1);
  // The address may be split between the result and a rewritten addend, so the sum is what counts:
  // 0x2000 + 0 + 4 = 0x2004.
  EXPECT_EQ(value + static_cast<kel_vma>(rel.r_addend),
            ostr->vma + s1->output_offset + 4);
  if ((s2->flags & KEL_SEC_EXCLUDE) != 0) EXPECT_EQ(s2->kept_copy, s1);
  _kel_merge_sections_free(groups);
}

// ---- Secondary relocations outside their section ----

const char *const secondary_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_X86_64
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 16
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: foo
        Type: R_X86_64_64
  - Name: .rela.second
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 8
        Symbol: foo
        Type: R_X86_64_32
      - Offset: OFFSET
        Symbol: foo
        Type: R_X86_64_32
Symbols:
  - Name: foo
    Binding: STB_GLOBAL
)";

TEST_F(SmallOps, SecondaryRelocationsOutsideTheirSectionFail) {
  // The section has 16 bytes: 12 is inside, 16 is the first place past the end, and the last
  // offset is so large that adding 16 to it wraps round to 0.
  const struct {
    const char *offset;
    bool ok;
  } cases[] = {{"12", true}, {"16", false}, {"0xfffffffffffffff0", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.offset);
    std::string yaml = secondary_yaml;
    // The search is case-sensitive, so it passes over the Offset keys and finds the one
    // placeholder, which is 6 characters long.
    yaml.replace(yaml.find("OFFSET"), 6, c.offset);
    ASSERT_FALSE(kel_test::write_text("secondary.yaml", yaml).empty());
    run_ok("yaml2obj secondary.yaml -o secondary.o");
    // Private copies take the two secondary hooks, so the shared x86-64 records stay as they are
    // for other tests. The copies are declared before obj and so outlive it, which matters because
    // raw points to target and target to bed.
    kel_elf_backend_data bed = elf64_x86_64_bed;
    bed.init_secondary_reloc_section = _kel_elf_init_secondary_reloc_section;
    bed.slurp_secondary_reloc_section = _kel_elf_slurp_secondary_reloc_section;
    kel_target target = x86_64_elf64_vec;
    target.backend_data = &bed;
    kel *raw = kel_openr(path("secondary.o").c_str(), nullptr);
    ASSERT_NE(raw, nullptr);
    object_ptr obj(raw);
    // The private target is not one that opening the file could pick, so target and format are set
    // by hand before the target's own check reads the file.
    raw->target = &target;
    raw->format = kel_format_object;
    ASSERT_NE(target.check_format[kel_format_object](raw), nullptr);
    const long bound = raw->target->get_symtab_upper_bound(raw);
    ASSERT_GT(bound, 0);
    std::vector<kel_symbol *> syms(static_cast<size_t>(bound) / sizeof(kel_symbol *));
    ASSERT_GT(raw->target->canonicalize_symtab(raw, syms.data()), 0);
    kel_section *text = kel_get_section_by_name(raw, ".text");
    ASSERT_NE(text, nullptr);
    std::vector<kel_reloc_entry *> relocs(text->reloc_count + 1);
    kel_test::captured_reports reports;
    // Reading the relocations of .text is what also loads the secondary section; a bad offset
    // there makes the whole call negative.
    const long n = raw->target->canonicalize_reloc(raw, text, relocs.data(),
                                                   syms.data());
    EXPECT_EQ(n >= 0, c.ok);
    if (c.ok) {
      EXPECT_TRUE(reports.lines().empty());
    } else {
      ASSERT_EQ(reports.lines().size(), 1u);
      EXPECT_NE(reports.lines()[0].find("invalid offset"), std::string::npos);
    }
  }
}

}  // namespace
