// The final ".dynsym" indices: section symbols of a position-independent
// output first, then forced-local symbols, the inputs' local symbols and
// the global symbols, by output kind and back end.
#include <set>
#include <string>

#include "support.h"

using namespace elf_link_test;

namespace {

// Checks the numbering of dynamic symbols on output objects set up by hand. The first test makes
// sections, hash entries and a list of local entries, marks which are dynamic, runs the
// renumbering once and compares the indices with positions counted from the number of section
// symbols. The marks must be set before the call, since it replaces them with the final indices.
// The second test passes a generic hash table and expects zero results.
TEST(ElfRenumberDynsyms, OrdersSectionsLocalsAndGlobals) {
  struct row {
    const char *target;
    unsigned int kind;
    uint64_t sections;  // section symbols expected
  };
  const row rows[] = {
      // The generic rule keeps allocated sections of shared outputs.
      {"elf64-little", KEL_LINK_OUTPUT_SHARED, 2},
      {"elf64-little", KEL_LINK_OUTPUT_PIE, 2},
      {"elf64-little", KEL_LINK_OUTPUT_PDE, 0},
      // x86-64 puts no section symbols into ".dynsym".
      {"elf64-x86-64", KEL_LINK_OUTPUT_SHARED, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.target) + " kind " + std::to_string(r.kind));
    elf_link link(r.target, r.kind);
    ASSERT_NE(link.htab, nullptr);
    kel *out = link.out.get();
    kel_section *text =
        kel_make_section_with_flags(out, ".text", KEL_SEC_ALLOC | KEL_SEC_CODE);
    kel_section *comment = kel_make_section_with_flags(out, ".comment", 0);
    kel_section *gone = kel_make_section_with_flags(
        out, ".gone", KEL_SEC_ALLOC | KEL_SEC_EXCLUDE);
    kel_section *data =
        kel_make_section_with_flags(out, ".data", KEL_SEC_ALLOC | KEL_SEC_DATA);
    ASSERT_TRUE(text && comment && gone && data);

    const char *const globals[] = {"g1", "g2", "g3"};
    const char *const forced[] = {"f1", "f2"};
    // An index of 0 instead of -1 marks the entry as dynamic; the renumbering replaces it.
    for (const char *name : globals) link.lookup(name, true)->dynamic_index = 0;
    for (const char *name : forced) {
      kel_elf_link_hash_entry *h = link.lookup(name, true);
      h->dynamic_index = 0;
      h->forced_local = 1;
    }
    link.lookup("not_dynamic", true);
    // Being forced local is not enough for a place in the table: without a dynamic index the entry
    // must keep -1.
    kel_elf_link_hash_entry *hidden_not_dynamic = link.lookup("hnd", true);
    hidden_not_dynamic->forced_local = 1;

    auto *l1 = static_cast<kel_elf_local_dynamic_entry *>(
        kel_zalloc(out, sizeof(kel_elf_local_dynamic_entry)));
    auto *l2 = static_cast<kel_elf_local_dynamic_entry *>(
        kel_zalloc(out, sizeof(kel_elf_local_dynamic_entry)));
    ASSERT_TRUE(l1 && l2);
    // l2's own next is not set here, so the list ends only because the memory is zeroed.
    l1->next = l2;
    link.htab->local_dynamic_symbols = l1;

    // Not 0, so that a count of 0 must have been written by the call.
    uint64_t sections = 99;
    const uint64_t count =
        _kel_elf_link_renumber_dynsyms(out, &link.info, &sections);
    const uint64_t s = r.sections;
    EXPECT_EQ(sections, s);
    // Sections, forced locals, input locals, globals and the null symbol at index 0: 10 with two
    // sections, 8 with none.
    EXPECT_EQ(count, s + 2 + 2 + 3 + 1);
    EXPECT_EQ(link.htab->dynamic_symbol_count, count);
    // The null symbol is not counted here: 6 with two sections, 4 with none.
    EXPECT_EQ(link.htab->local_dynamic_symbol_count, s + 4);
    EXPECT_EQ(kel_elf_section_data_of(text)->dynamic_index, s ? 1 : 0);
    EXPECT_EQ(kel_elf_section_data_of(data)->dynamic_index, s ? 2 : 0);
    EXPECT_EQ(kel_elf_section_data_of(comment)->dynamic_index, 0);
    EXPECT_EQ(kel_elf_section_data_of(gone)->dynamic_index, 0);
    // Compared as a set, as the order inside a group of hash entries is left open. With two
    // sections the forced names take 3 and 4, l1 and l2 take 5 and 6 in list order, and the
    // globals 7 to 9.
    std::set<int64_t> got;
    for (const char *name : forced) got.insert(link.lookup(name, false)->dynamic_index);
    EXPECT_EQ(got, (std::set<int64_t>{int64_t(s + 1), int64_t(s + 2)}));
    EXPECT_EQ(l1->dynindx, int64_t(s + 3));
    EXPECT_EQ(l2->dynindx, int64_t(s + 4));
    got.clear();
    for (const char *name : globals)
      got.insert(link.lookup(name, false)->dynamic_index);
    EXPECT_EQ(got, (std::set<int64_t>{int64_t(s + 5), int64_t(s + 6),
                                      int64_t(s + 7)}));
    EXPECT_EQ(link.lookup("not_dynamic", false)->dynamic_index, -1);
    EXPECT_EQ(hidden_not_dynamic->dynamic_index, -1);
  }
}

TEST(ElfRenumberDynsyms, NothingForALinkThatIsNotElf) {
  object_ptr out(kel_openw(path("generic-renumber.out").c_str(), "elf64-x86-64"));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
  kel_link_info info{};
  info.output = out.get();
  info.link_hash = _kel_generic_link_hash_table_create(out.get());
  ASSERT_NE(info.link_hash, nullptr);
  uint64_t sections = 99;
  EXPECT_EQ(_kel_elf_link_renumber_dynsyms(out.get(), &info, &sections), 0u);
  EXPECT_EQ(sections, 0u);
  info.link_hash->destroy(out.get());
}

}  // namespace
