// Which symbols the generic final link writes, by the strip and discard
// settings, and the file symbols of the file-symbol section.
#include <set>

#include "fixtures.h"

using namespace link_test;

namespace {

// Links one small x86-64 object through the generic linker once per table row and compares the
// symbol names that reach the output with the row's expected set. Each row supplies the strip and
// discard settings and says whether a keep list holds "loc". The input has two local symbols, a
// defined global and an undefined one, so a row shows which kinds its settings drop.
struct strip_case {
  const char *name;
  unsigned strip, discard;
  bool keep_loc;
  // Names only: file and section symbols are left out of the comparison, so an empty set does not
  // mean an empty symbol table.
  std::set<std::string> written;
};

class StripDiscard : public ::testing::TestWithParam<strip_case> {};

TEST_P(StripDiscard, WritesTheRightSymbols) {
  const strip_case &c = GetParam();
  write_file("strip.yaml",
             "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
             "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n"
             "  - Name: .text\n    Type: SHT_PROGBITS\n"
             "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n    Content: \"c3c3c3\"\n"
             "Symbols:\n"
             "  - Name: loc\n    Section: .text\n    Value: 1\n"
             "  - Name: .Llab\n    Section: .text\n    Value: 2\n"
             "  - Name: glob\n    Section: .text\n    Binding: STB_GLOBAL\n"
             "  - Name: undef\n    Binding: STB_GLOBAL\n");
  std::string out;
  ASSERT_EQ(run("yaml2obj strip.yaml -o strip.o", &out), 0) << out;
  link_context ctx;
  kel *obj = ctx.open("strip.o");
  ASSERT_NE(obj, nullptr);
  kel_section *text = kel_get_section_by_name(obj, ".text");
  kel_section *otext = kel_make_section_with_flags(
      ctx.out, ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  // The test does the section mapping itself: the output .text takes the input's three bytes, and
  // output_section ties the two together before the link runs.
  ASSERT_TRUE(kel_set_section_size(ctx.out, otext, text->size));
  text->output_section = otext;
  ctx.info.inputs = obj;
  ctx.info.strip = c.strip;
  ctx.info.discard = c.discard;
  ctx.info.file_symbol_section = otext;
  // The table is attached in every row but stays empty unless keep_loc is set.
  kel_hash_table keep{};
  ASSERT_TRUE(kel_hash_table_init(&keep, kel_hash_newfunc, sizeof(kel_hash_entry)));
  if (c.keep_loc) ASSERT_NE(kel_hash_lookup(&keep, "loc", true, true), nullptr);
  ctx.info.keep_names = &keep;
  ASSERT_TRUE(_kel_generic_link_add_symbols(obj, &ctx.info));
  ASSERT_TRUE(_kel_generic_final_link(ctx.out, &ctx.info));
  std::set<std::string> written;
  int files = 0;
  for (uint32_t i = 0; i < ctx.out->symbol_count; ++i) {
    kel_symbol *s = ctx.out->output_symbols[i];
    // File symbols are counted apart, so their names never enter the set.
    if ((s->flags & KEL_SYM_FILE) != 0) {
      ++files;
      continue;
    }
    if ((s->flags & KEL_SYM_SECTION) == 0) written.insert(s->name);
  }
  // The symbol array must end in a null entry just past symbol_count.
  EXPECT_EQ(ctx.out->output_symbols[ctx.out->symbol_count], nullptr);
  EXPECT_EQ(written, c.written);
  // One file symbol for the input, whatever the strip setting.
  EXPECT_EQ(files, 1);
  kel_hash_table_free(&keep);
}

// Discarding touches locals alone: "labels" loses .Llab but keeps loc, and "merged" loses nothing
// because .text lacks SHF_MERGE. Under "some", even glob and undef go, as only loc is listed.
INSTANTIATE_TEST_SUITE_P(
    Table, StripDiscard,
    ::testing::Values(
        strip_case{"none", KEL_LINK_STRIP_NONE, KEL_LINK_DISCARD_NONE, false,
                   {"loc", ".Llab", "glob", "undef"}},
        strip_case{"locals", KEL_LINK_STRIP_NONE, KEL_LINK_DISCARD_ALL, false,
                   {"glob", "undef"}},
        strip_case{"labels", KEL_LINK_STRIP_NONE, KEL_LINK_DISCARD_L, false,
                   {"loc", "glob", "undef"}},
        strip_case{"merged", KEL_LINK_STRIP_NONE, KEL_LINK_DISCARD_SEC_MERGE,
                   false, {"loc", ".Llab", "glob", "undef"}},
        strip_case{"all", KEL_LINK_STRIP_ALL, KEL_LINK_DISCARD_NONE, false, {}},
        strip_case{"some", KEL_LINK_STRIP_SOME, KEL_LINK_DISCARD_NONE, true,
                   {"loc"}}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
