// Symbols defined by assignment, local dynamic symbols and the index
// sections, on objects made by llvm-mc and ld.lld.
#include <string>

#include "support.h"

using namespace elf_link_test;

namespace {

// main leaves plain, warned and provided_ref undefined, so the link has references for the
// assignments to meet. The .gnu.warning.warned section gives warned a warning entry, and gone_fn
// sits in a section of its own so that a test can discard it while local_fn's section stays.
const char *const user_src = R"(
  .text
  .globl main
main:
  call plain
  call warned
  call provided_ref
  ret
local_fn: ret
  .section .gnu.warning.warned,"",@progbits
  .ascii "warned is deprecated"
  .section .text.gone,"ax",@progbits
gone_fn: ret
)";
const char *const lib_src = R"(
  .text
  .globl plain
  .type plain,@function
plain: ret
)";

class Assignments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    assemble("user.o", user_src);
    assemble("plainlib.o", lib_src);
    // The library is linked from plainlib.o, so this must follow the assembling; the shared object
    // is what gives plain a dynamic definition.
    run_ok("ld.lld -shared -soname libplain.so plainlib.o -o libplain.so");
  }
};

TEST_F(Assignments, RecordedByTheirKind) {
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
  kel *user = link.add_input("user.o");
  kel *lib = link.add_input("libplain.so");
  ASSERT_TRUE(user != nullptr && lib != nullptr);
  link.with_dynamic_hook(user);
  ASSERT_TRUE(kel_elf_link::add_object_symbols(user, &link.info));
  ASSERT_TRUE(kel_elf_link::add_object_symbols(lib, &link.info));
  kel *out = link.out.get();

  // A provided symbol that a shared object defines is made undefined, so
  // that the assignment's value wins.
  kel_elf_link_hash_entry *plain = link.lookup("plain");
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain->defined_dynamic);
  // The last two arguments say whether the name is merely provided and whether it is hidden. The
  // entry loses the library's definition and gets defined_regular and a dynamic index instead.
  ASSERT_TRUE(kel_elf_record_link_assignment(out, &link.info, "plain", true,
                                             false));
  EXPECT_EQ(plain->root.type, kel_link_hash_undefined);
  EXPECT_TRUE(plain->defined_regular);
  EXPECT_NE(plain->dynamic_index, -1);

  // A provided name nothing mentions is not made.
  EXPECT_TRUE(kel_elf_record_link_assignment(out, &link.info, "unmentioned",
                                             true, false));
  EXPECT_EQ(link.lookup("unmentioned"), nullptr);

  // An assignment of a referenced name; in a shared output it is dynamic.
  ASSERT_TRUE(kel_elf_record_link_assignment(out, &link.info, "provided_ref",
                                             false, false));
  kel_elf_link_hash_entry *ref = link.lookup("provided_ref");
  ASSERT_NE(ref, nullptr);
  // After recording, the type is new and not defined; defined_regular is what tells that the
  // output itself defines the name.
  EXPECT_EQ(ref->root.type, kel_link_hash_new);
  EXPECT_TRUE(ref->defined_regular);
  EXPECT_NE(ref->dynamic_index, -1);

  // A hidden assignment is local.
  ASSERT_TRUE(kel_elf_record_link_assignment(out, &link.info, "__hidden_end",
                                             false, true));
  // Nothing mentions this name either, but it is assigned and not merely provided, so the entry is
  // made.
  kel_elf_link_hash_entry *hid = link.lookup("__hidden_end");
  ASSERT_NE(hid, nullptr);
  EXPECT_EQ(KEL_ELF_VISIBILITY(hid->st_other), STV_HIDDEN);
  EXPECT_TRUE(hid->forced_local);
  EXPECT_EQ(hid->dynamic_index, -1);

  // A symbol with a warning: the assignment reaches the symbol itself
  // instead of stopping the process.
  kel_link_hash_entry *warned =
      kel_link_hash_lookup(link.info.link_hash, "warned", false, false, false);
  ASSERT_NE(warned, nullptr);
  // The lookup does not follow links, so it gives the warning entry that wraps the symbol and not
  // the symbol itself.
  ASSERT_EQ(warned->type, kel_link_hash_warning);
  ASSERT_TRUE(kel_elf_record_link_assignment(out, &link.info, "warned", false,
                                             false));
  EXPECT_TRUE(kel_elf_link::follow_links(kel_elf_link::elf_entry(warned))
                  ->defined_regular);
}

TEST_F(Assignments, LocalDynamicSymbols) {
  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
  kel *user = link.add_input("user.o");
  ASSERT_NE(user, nullptr);
  // The local symbols of user.o by name.
  kel_elf_object_data *tdata = kel_elf_tdata(user);
  // 24 is the size of an Elf64_Sym, so the count covers the whole table, with the null symbol at
  // index 0.
  const uint64_t count = tdata->symtab_header.sh_size / 24;
  elf_sym *syms = kel_elf_get_elf_syms(user, &tdata->symtab_header, count, 0,
                                       nullptr, nullptr, nullptr);
  ASSERT_NE(syms, nullptr);
  int64_t local_fn = -1, gone_fn = -1;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string name = kel_elf_string_from_elf_section(
        user, tdata->symtab_header.sh_link, syms[i].st_name);
    if (name == "local_fn") local_fn = static_cast<int64_t>(i);
    if (name == "gone_fn") gone_fn = static_cast<int64_t>(i);
  }
  // Taken before the array is freed. The guard keeps a missing gone_fn from indexing syms with -1,
  // and the free comes before the assertion because a failed ASSERT returns from the test at once.
  const unsigned int gone_shndx =
      gone_fn >= 0 ? syms[gone_fn].st_shndx : 0;
  free(syms);
  ASSERT_TRUE(local_fn >= 0 && gone_fn >= 0);

  const uint64_t before = link.htab->dynamic_symbol_count;
  // Recording the same symbol twice returns 1 both times but raises the count by one, so a
  // repeated request adds no second entry.
  EXPECT_EQ(kel_elf_link_record_local_dynamic_symbol(&link.info, user,
                                                      local_fn),
            1);
  EXPECT_EQ(kel_elf_link_record_local_dynamic_symbol(&link.info, user,
                                                      local_fn),
            1);
  EXPECT_EQ(link.htab->dynamic_symbol_count, before + 1);
  ASSERT_NE(link.htab->local_dynamic_symbols, nullptr);
  const kel_elf_local_dynamic_entry *e = link.htab->local_dynamic_symbols;
  EXPECT_EQ(ELF_ST_BIND(e->isym.st_info), STB_LOCAL);
  // At this stage st_name is an index into the string table's array of entries, not a byte offset
  // into .dynstr.
  EXPECT_STREQ(link.htab->dynstr->array[e->isym.st_name]->root.string,
               "local_fn");
  // Recording counts the symbol but does not number it, hence -1 here.
  EXPECT_EQ(_kel_elf_link_lookup_local_dynindx(&link.info, user, local_fn),
            -1);
  // A symbol of a discarded section is not recorded.
  kel_section *gone = kel_section_from_elf_index(user, gone_shndx);
  ASSERT_NE(gone, nullptr);
  // An output section of kel_abs_section_ptr marks this ordinary section as discarded. The result
  // is then 2, distinct from the 1 of a recorded symbol, and the count stays.
  gone->output_section = kel_abs_section_ptr;
  EXPECT_EQ(kel_elf_link_record_local_dynamic_symbol(&link.info, user,
                                                      gone_fn),
            2);
  EXPECT_EQ(link.htab->dynamic_symbol_count, before + 1);
}

// The generic back end keeps the generic choice of section symbols.
TEST(IndexSections, FirstQualifyingOutputSections) {
  elf_link link("elf64-little", KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.htab, nullptr);
  kel *out = link.out.get();
  // The order of the rows decides the result: .note is not allocated and .excluded is left out of
  // the output, so .text is the first that qualifies; .data comes before .bss, which would qualify
  // too.
  const struct {
    const char *name;
    uint32_t flags;
  } rows[] = {{".note", 0},
              {".excluded", KEL_SEC_ALLOC | KEL_SEC_EXCLUDE},
              {".text", KEL_SEC_ALLOC | KEL_SEC_READONLY | KEL_SEC_CODE},
              {".data", KEL_SEC_ALLOC},
              {".bss", KEL_SEC_ALLOC}};
  kel_section *made[5] = {};
  int n = 0;
  for (const auto &r : rows) {
    made[n] = kel_make_section_with_flags(out, r.name, r.flags);
    ASSERT_NE(made[n], nullptr);
    ++n;
  }
  _kel_elf_init_1_index_section(out, &link.info);
  EXPECT_EQ(link.htab->text_index_section, made[2]);
  // Cleared so that the next check cannot pass on the value left by the one-section variant.
  link.htab->text_index_section = nullptr;
  _kel_elf_init_2_index_sections(out, &link.info);
  EXPECT_EQ(link.htab->text_index_section, made[2]);
  EXPECT_EQ(link.htab->data_index_section, made[3]);
  // Once chosen, only those two keep their section symbols.
  EXPECT_FALSE(_kel_elf_link_omit_section_dynsym(out, &link.info, made[2]));
  EXPECT_FALSE(_kel_elf_link_omit_section_dynsym(out, &link.info, made[3]));
  EXPECT_TRUE(_kel_elf_link_omit_section_dynsym(out, &link.info, made[4]));
}

}  // namespace
