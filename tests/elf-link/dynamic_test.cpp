// Dynamic sections: which object holds them, what is made for each kind of
// output, the linkage symbols, dynamic symbols and ".dynamic" entries.
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

using namespace elf_link_test;

namespace {

// Neither symbol needs a relocation and nothing here depends on pointer size, so the same text
// assembles for x86-64 and for x32.
const char *const regular_src = R"(
  .text
  .globl main
main: ret
  .data
  .globl counter
counter: .long 1
)";
const char *const lib_src = R"(
  .text
  .globl libfunc
  .type libfunc,@function
libfunc: ret
)";

class DynamicSections : public ::testing::Test {
 protected:
  // Googletest runs this once per suite. DynamicSectionKinds inherits it and is a suite of its
  // own, so the files are made again there under the same names. lib.o has to exist before ld.lld
  // turns it into libdyn.so.
  static void SetUpTestSuite() {
    assemble("regular.o", regular_src);
    assemble("lib.o", lib_src);
    run_ok("ld.lld -shared -soname libdyn.so lib.o -o libdyn.so");
    assemble("regular32.o", regular_src, "x86_64-linux-gnux32");
  }
};

// Keeps the order of the object's section list and any repeated name, so a comparison with an
// expected list checks creation order and duplicates too. The input's own ".text" and ".data" lack
// the linker-created flag and are left out.
std::vector<std::string> section_names(kel *obj) {
  std::vector<std::string> names;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if ((s->flags & KEL_SEC_LINKER_CREATED) != 0) names.push_back(s->name);
  return names;
}

struct kind_case {
  const char *name;
  unsigned int kind;
  // Copied into link.info before the sections are made; they decide on ".interp", ".hash" and
  // ".gnu.hash".
  bool no_interpreter, sysv, gnu;
  std::vector<std::string> sections;
};

class DynamicSectionKinds : public DynamicSections,
                            public ::testing::WithParamInterface<kind_case> {};

TEST_P(DynamicSectionKinds, MadeOnceWithTheirFlags) {
  const kind_case &c = GetParam();
  elf_link link("elf64-x86-64", c.kind);
  ASSERT_NE(link.htab, nullptr);
  link.info.no_interpreter = c.no_interpreter;
  link.info.emit_sysv_hash = c.sysv;
  link.info.emit_bloom_hash = c.gnu;
  kel *in = link.add_input("regular.o");
  ASSERT_NE(in, nullptr);
  // Has to come before the creation call, which returns false without a back-end hook;
  // WithoutTheBackEndHookNothingIsCreated holds that case.
  link.with_dynamic_hook(in);
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(in, &link.info));
  EXPECT_TRUE(link.htab->dynamic_sections_created);
  EXPECT_EQ(link.htab->dynamic_object, in);
  EXPECT_EQ(section_names(in), c.sections);
  // A second call makes nothing more.
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(in, &link.info));
  // The list is compared whole, so a section made twice would show up as an extra name.
  EXPECT_EQ(section_names(in), c.sections);

  kel_section *gotplt = kel_get_linker_section(in, ".got.plt");
  ASSERT_NE(gotplt, nullptr);
  // Three 8-byte words, which the x86-64 ABI reserves at the start of ".got.plt" ahead of the
  // function slots.
  EXPECT_EQ(gotplt->size, 24u);
  EXPECT_EQ(link.htab->got_plt_section, gotplt);
  kel_elf_link_hash_entry *got = link.htab->got_symbol;
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->root.root.string, "_GLOBAL_OFFSET_TABLE_");
  EXPECT_EQ(got->root.type, kel_link_hash_defined);
  EXPECT_EQ(got->root.u.def.section, gotplt);
  EXPECT_EQ(got->root.u.def.value, 0u);
  // Visibility takes up just the low bits of st_other, so it is extracted before the comparison.
  EXPECT_EQ(KEL_ELF_VISIBILITY(got->st_other), STV_HIDDEN);
  EXPECT_TRUE(got->forced_local && got->defined_regular && !got->non_elf);
  ASSERT_NE(link.htab->dynamic_symbol, nullptr);
  EXPECT_EQ(link.htab->dynamic_symbol->root.u.def.section,
            kel_get_linker_section(in, ".dynamic"));
  kel_section *plt = kel_get_linker_section(in, ".plt");
  ASSERT_NE(plt, nullptr);
  // Alignments are powers of two: 4 means 16 bytes.
  EXPECT_EQ(plt->alignment_power, 4u);
  EXPECT_NE(plt->flags & KEL_SEC_CODE, 0u);
  EXPECT_NE(plt->flags & KEL_SEC_READONLY, 0u);
  kel_section *dynbss = kel_get_linker_section(in, ".dynbss");
  ASSERT_NE(dynbss, nullptr);
  // An exact comparison: neither KEL_SEC_LOAD nor KEL_SEC_HAS_CONTENTS may be set, because the
  // section reserves memory at run time and has no bytes in the file.
  EXPECT_EQ(dynbss->flags, KEL_SEC_ALLOC | KEL_SEC_LINKER_CREATED);
  // Not each kind has a hash section, so these checks apply where one was made. ".hash" is an
  // array of 4-byte words; ".gnu.hash" mixes 8-byte filter words with 4-byte words in a 64-bit
  // object and so has no single entry size.
  if (kel_section *h = kel_get_linker_section(in, ".hash"))
    EXPECT_EQ(h->entity_size, 4u);
  if (kel_section *h = kel_get_linker_section(in, ".gnu.hash"))
    EXPECT_EQ(h->entity_size, 0u);
  // 2^3 = 8 bytes, for the 8-byte fields of a 64-bit symbol.
  EXPECT_EQ(kel_get_linker_section(in, ".dynsym")->alignment_power, 3u);
}

const std::vector<std::string> common_tail = {
    ".plt", ".rela.plt", ".rela.got", ".got", ".got.plt", ".dynbss"};

// Takes the head by value so that it can be extended in place. ".rela.bss" comes last and is
// expected just for the two position-dependent executables.
std::vector<std::string> sections_of(std::vector<std::string> head,
                                     bool rela_bss) {
  head.insert(head.end(), common_tail.begin(), common_tail.end());
  if (rela_bss) head.push_back(".rela.bss");
  return head;
}

// The four rows separate the choices: ".interp" appears for an executable or PIE unless
// no_interpreter is set, and not for a shared object; each hash section follows its own switch;
// the PIE row, with both switches off, gets neither.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DynamicSectionKinds,
    ::testing::Values(
        kind_case{"executable", KEL_LINK_OUTPUT_PDE, false, true, true,
                  sections_of({".interp", ".gnu.version_d", ".gnu.version",
                               ".gnu.version_r", ".dynsym", ".dynstr",
                               ".dynamic", ".hash", ".gnu.hash"},
                              true)},
        kind_case{"no_interpreter", KEL_LINK_OUTPUT_PDE, true, false, true,
                  sections_of({".gnu.version_d", ".gnu.version",
                               ".gnu.version_r", ".dynsym", ".dynstr",
                               ".dynamic", ".gnu.hash"},
                              true)},
        kind_case{"pie", KEL_LINK_OUTPUT_PIE, false, false, false,
                  sections_of({".interp", ".gnu.version_d", ".gnu.version",
                               ".gnu.version_r", ".dynsym", ".dynstr",
                               ".dynamic"},
                              false)},
        kind_case{"shared", KEL_LINK_OUTPUT_SHARED, false, true, false,
                  sections_of({".gnu.version_d", ".gnu.version",
                               ".gnu.version_r", ".dynsym", ".dynstr",
                               ".dynamic", ".hash"},
                              false)}),
    [](const ::testing::TestParamInfo<kind_case> &i) {
      // The name becomes part of the test's name, where Googletest accepts letters, digits and
      // underscores and wants each one unique.
      return std::string(i.param.name);
    });

TEST_F(DynamicSections, TheDynamicObjectIsTheFirstRegularInput) {
  {
    // A shared object first, a relocatable object later: the later one.
    elf_link link;
    kel *lib = link.add_input("libdyn.so");
    kel *reg = link.add_input("regular.o");
    ASSERT_TRUE(lib != nullptr && reg != nullptr);
    // The shared object is passed in on purpose: the choice depends on the link's inputs and not
    // on the object given to the call.
    ASSERT_TRUE(_kel_elf_link_create_dynstrtab(lib, &link.info));
    EXPECT_EQ(link.htab->dynamic_object, reg);
    EXPECT_NE(link.htab->dynstr, nullptr);
  }
  {
    // Only shared objects: the first of them.
    elf_link link;
    kel *lib = link.add_input("libdyn.so");
    ASSERT_NE(lib, nullptr);
    ASSERT_TRUE(_kel_elf_link_create_dynstrtab(lib, &link.info));
    EXPECT_EQ(link.htab->dynamic_object, lib);
  }
}

TEST_F(DynamicSections, WithoutTheBackEndHookNothingIsCreated) {
  elf_link link;
  kel *in = link.add_input("regular.o");
  ASSERT_NE(in, nullptr);
  // The failure also has to leave dynamic_sections_created unset, or later code would take the
  // sections for present.
  EXPECT_FALSE(_kel_elf_link_create_dynamic_sections(in, &link.info));
  EXPECT_FALSE(link.htab->dynamic_sections_created);
}

// The entry name of a dynamic symbol may live in read-only memory: the
// bare name goes into ".dynstr" without the name being written to.
TEST_F(DynamicSections, RecordingADynamicSymbol) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  // One symbol per row. The rows show that a hidden definition becomes local and gets no index,
  // while a hidden undefined symbol still gets one, as does an internal weak definition when
  // relocatable_executable is set.
  struct row {
    const char *name;
    unsigned int visibility;
    kel_link_hash_type type;
    bool relocatable_executable;
    bool indexed;
    const char *dynstr_name;
  };
  static const char versioned[] = "vfunc@@VERS_2";
  static const char hidden_version[] = "hfunc@VERS_1";
  const row rows[] = {
      {"plain", STV_DEFAULT, kel_link_hash_defined, false, true, "plain"},
      {versioned, STV_DEFAULT, kel_link_hash_defined, false, true, "vfunc"},
      {hidden_version, STV_PROTECTED, kel_link_hash_undefined, false, true,
       "hfunc"},
      {"hidden_def", STV_HIDDEN, kel_link_hash_defined, false, false, nullptr},
      {"hidden_undef", STV_HIDDEN, kel_link_hash_undefined, false, true,
       "hidden_undef"},
      {"internal_relexec", STV_INTERNAL, kel_link_hash_defweak, true, true,
       "internal_relexec"},
  };
  // Index 0 of an ELF symbol table is the null symbol, so the first recorded symbol gets 1.
  int64_t next = 1;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The name stays the caller's string: a literal in read-only memory.
    kel_elf_link_hash_entry *h = kel_elf_link::elf_entry(
        kel_link_hash_lookup(link.info.link_hash, r.name, true, false, false));
    ASSERT_NE(h, nullptr);
    h->root.type = r.type;
    h->st_other = static_cast<uint8_t>(r.visibility);
    link.htab->relocatable_executable = r.relocatable_executable;
    ASSERT_TRUE(kel_elf_link_record_dynamic_symbol(&link.info, h));
    // Both sides are char pointers, so this compares addresses and not text: the entry must still
    // point at the caller's string, version suffix included.
    EXPECT_EQ(h->root.root.string, r.name);
    if (!r.indexed) {
      // -1 stands for no dynamic index. The row leaves next alone, so the following symbol takes
      // the number this one did not use.
      EXPECT_EQ(h->dynamic_index, -1);
      EXPECT_TRUE(h->forced_local);
      continue;
    }
    EXPECT_EQ(h->dynamic_index, next++);
    // The count includes the null symbol: "plain" gets index 1, next becomes 2, and the count is
    // 2.
    EXPECT_EQ(link.htab->dynamic_symbol_count, static_cast<uint64_t>(next));
    // At this stage dynstr_index is an element number in the string table's array, not a byte
    // offset into ".dynstr".
    const kel_elf_strtab_entry *e = link.htab->dynstr->array[h->dynstr_index];
    EXPECT_STREQ(e->root.string, r.dynstr_name);
    // A second call changes nothing.
    const uint64_t count = link.htab->dynamic_symbol_count;
    ASSERT_TRUE(kel_elf_link_record_dynamic_symbol(&link.info, h));
    EXPECT_EQ(link.htab->dynamic_symbol_count, count);
  }
}

// ".dynamic" entries decoded with the class's own conversion.
TEST_F(DynamicSections, EntriesAreAppendedInCallOrder) {
  // An entry is a tag and a value: two 8-byte words in ELF64, two 4-byte words in ELF32, the class
  // x32 uses.
  struct row {
    const char *target, *input;
    unsigned int entsize;
  };
  for (const row &r : {row{"elf64-x86-64", "regular.o", 16},
                       row{"elf32-x86-64", "regular32.o", 8}}) {
    SCOPED_TRACE(r.target);
    elf_link link(r.target);
    kel *in = link.add_input(r.input);
    ASSERT_NE(in, nullptr);
    link.with_dynamic_hook(in);
    ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(in, &link.info));
    // The values fit in 32 bits, so one list serves both classes.
    const std::vector<elf_dyn> want = {
        {DT_NEEDED, 1}, {DT_SONAME, 9}, {DT_FLAGS, 8}, {DT_DEBUG, 0},
        {DT_FLAGS_1, 0x8000001}};
    for (const elf_dyn &d : want)
      ASSERT_TRUE(_kel_elf_add_dynamic_entry(&link.info, d.d_tag, d.d_val));
    kel_section *s = kel_get_linker_section(in, ".dynamic");
    // Five entries make 80 bytes in ELF64 and 40 in ELF32. The exact size also shows that creating
    // the sections added no entry of its own.
    ASSERT_EQ(s->size, want.size() * r.entsize);
    const kel_elf_size_info *si = kel_elf_get_backend_data(in)->size_info;
    for (size_t i = 0; i < want.size(); ++i) {
      elf_dyn got{};
      si->swap_dyn_in(in, s->contents + i * r.entsize, &got);
      EXPECT_EQ(got.d_tag, want[i].d_tag);
      EXPECT_EQ(got.d_val, want[i].d_val);
    }
  }
}

// Appending before ".dynamic" exists is reported and refused instead of
// using a missing section.
TEST_F(DynamicSections, AnEntryWithoutDynamicSectionsFails) {
  elf_link link;
  kel *in = link.add_input("regular.o");
  ASSERT_NE(in, nullptr);
  // Clears any earlier error, so the code read below comes from the refused call.
  kel_set_error(kel_error_none);
  EXPECT_FALSE(_kel_elf_add_dynamic_entry(&link.info, DT_NEEDED, 1));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  // Now the link has a dynamic object and a string table but still no ".dynamic", which is a
  // different state from the first refusal.
  ASSERT_TRUE(_kel_elf_link_create_dynstrtab(in, &link.info));
  EXPECT_FALSE(_kel_elf_add_dynamic_entry(&link.info, DT_NEEDED, 1));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
}

}  // namespace
