// Reading a.out files built as byte tables: recognition and the placement
// of the sections, symbols, relocations and the line lookup from stabs;
// malformed files with the errors they must give.
#include "support.h"

using namespace aout_test;

namespace {

// One header to build and what the reader must make of it. text_size is the a_text word as the
// header gives it, and text_size_read is the size the .text section must have, which is 32 less
// where the text counts the header as its first bytes.
struct placement_case {
  const char *name;
  uint32_t magic;
  uint32_t text_size;
  uint32_t entry;
  kel_vma text_vma;
  uint64_t text_size_read;
  kel_file_ptr text_offset;
  kel_vma data_vma;
};

// In the qmagic row the text starts in memory at 0x1000 and its first 32 bytes are the header, so
// .text begins at 0x1020 with 0x2000 - 0x20 = 0x1fe0 bytes and .data at 0x1000 + 0x2000 = 0x3000.
// A ZMAGIC file is read in one of two ways by its entry: 0x1020 leaves room for a header in the
// text page, while 0 puts the text at file offset 1024. NMAGIC rounds the end of the text up to
// 0x1000 for the data, but an end of 0 stays 0. OMAGIC does not round, so 0x14 stays 0x14.
const placement_case placement_cases[] = {
    {"qmagic", AOUT_QMAGIC, 0x2000, 0x1020, 0x1020, 0x1fe0, 32, 0x3000},
    {"zmagic_header_in_text", AOUT_ZMAGIC, 0x2000, 0x1020, 32, 0x1fe0, 32, 0x2000},
    {"zmagic_entry_0", AOUT_ZMAGIC, 0x2000, 0, 0, 0x2000, 1024, 0x2000},
    {"nmagic", AOUT_NMAGIC, 0x10, 0, 0, 0x10, 32, 0x1000},
    {"nmagic_empty_text_wraps_to_0", AOUT_NMAGIC, 0, 0, 0, 0, 32, 0},
    {"omagic", AOUT_OMAGIC, 0x14, 0, 0, 0x14, 32, 0x14},
};

class Placement : public testing::TestWithParam<placement_case> {};

// Builds a file from the row's header, with 8 bytes of data and 16 of bss, and checks addresses,
// sizes, file offsets and flags of the three sections against the row.
TEST_P(Placement, SectionsFollowTheHeader) {
  const placement_case &c = GetParam();
  aout_file f;
  f.magic = c.magic;
  f.entry = c.entry;
  // The text bytes that must follow the header in the file. Where a paged text starts at offset
  // 32, a_text counts the header too, so 0x2000 leaves 0x1fe0 bytes to add. NMAGIC and OMAGIC
  // texts also start at 32, but their a_text leaves the header out.
  const uint32_t in_file = c.text_offset == 32 && c.magic != AOUT_OMAGIC &&
                                   c.magic != AOUT_NMAGIC
                               ? c.text_size - 32
                               : c.text_size;
  f.text.assign(in_file, 0x90);
  // Set outright, because build() would otherwise write the length of the bytes, 0x1fe0 for
  // qmagic, in place of 0x2000.
  f.a_text = c.text_size;
  f.data.assign(8, 1);
  f.bss = 16;
  auto obj = open_aout(f.build());
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_section *data = kel_get_section_by_name(obj.get(), ".data");
  kel_section *bss = kel_get_section_by_name(obj.get(), ".bss");
  ASSERT_TRUE(text && data && bss);
  EXPECT_EQ(text->vma, c.text_vma);
  EXPECT_EQ(text->size, c.text_size_read);
  EXPECT_EQ(text->file_offset, c.text_offset);
  EXPECT_EQ(data->vma, c.data_vma);
  // The data follows the text in the file with no gap: 32 + 0x1fe0 = 0x2000 for qmagic, 1024 +
  // 0x2000 = 0x2400 for the ZMAGIC file with entry 0.
  EXPECT_EQ(data->file_offset, c.text_offset + static_cast<kel_file_ptr>(c.text_size_read));
  // The bss starts right after the 8 data bytes, so at 0x3008 for qmagic.
  EXPECT_EQ(bss->vma, c.data_vma + 8);
  // The flags are compared whole, so an extra bit fails the test just as a lacking one does.
  EXPECT_EQ(text->flags, 0x113u);
  EXPECT_EQ(data->flags, 0x123u);
  EXPECT_EQ(bss->flags, KEL_SEC_ALLOC);
  // The two file flags are separate: NMAGIC protects its text without being paged, and of the
  // magics in the table only OMAGIC leaves the text writable.
  const bool paged = c.magic == AOUT_QMAGIC || c.magic == AOUT_ZMAGIC;
  EXPECT_EQ((obj->flags & KEL_FLAG_DEMAND_PAGED) != 0, paged);
  EXPECT_EQ((obj->flags & KEL_FLAG_WRITE_PROTECTED_TEXT) != 0, c.magic != AOUT_OMAGIC);
}

// The row's name becomes the end of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Aout, Placement, testing::ValuesIn(placement_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AoutRead, FlagsAndCounts) {
  aout_file f;
  f.text.assign(8, 0x90);
  f.symbols = {{0, AOUT_N_TEXT, 0, 0, 0}, {0, AOUT_N_TEXT, 0, 0, 4}};
  // The two records take 24 bytes, and the odd 25th must be dropped when the size is divided by
  // 12.
  f.a_syms = 25;  // two whole records
  bytes b = f.build();
  // Opened by hand and not through open_aout, because the flags below have to be set between
  // opening and recognition. The comma operator writes the file before its path is passed on.
  kel_test::object_ptr obj(kel_openr((write_file("c.aout", b), path("c.aout")).c_str(),
                                     "a.out-i386-linux"));
  ASSERT_NE(obj, nullptr);
  obj->flags |= KEL_FLAG_IN_MEMORY | KEL_FLAG_TRADITIONAL;
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  EXPECT_EQ(obj->symbol_count, 2u);
  // The flags the caller set survive recognition.
  EXPECT_NE(obj->flags & KEL_FLAG_IN_MEMORY, 0u);
  EXPECT_NE(obj->flags & KEL_FLAG_SYMBOLS, 0u);
  // No entry, text at 0 and no relocations: an executable.
  EXPECT_NE(obj->flags & KEL_FLAG_EXECUTABLE, 0u);

  aout_file r = f;
  // Back to -1, so that build() works out the true 24 bytes again and the relocation is the only
  // thing that changes.
  r.a_syms = -1;
  // A single relocation is enough to turn the same file from an executable into a relocatable
  // object.
  std_reloc(r.text_relocs, 0, 4, 0x04);
  auto with_relocs = open_aout(r.build(), "d.aout");
  ASSERT_NE(with_relocs, nullptr);
  EXPECT_EQ(with_relocs->flags & KEL_FLAG_EXECUTABLE, 0u);
  EXPECT_NE(with_relocs->flags & KEL_FLAG_RELOCS, 0u);
}

TEST(AoutRead, SymbolsByType) {
  aout_file f;
  f.text.assign(16, 0x90);
  f.data.assign(8, 0);
  f.bss = 8;
  // The length is given because the text has NULs inside. Offsets in the records count the 4 bytes
  // of the size word, so "d", at 2 in this string, is 6, "wd" is 14 and "s" is 20.
  f.strings = std::string("t\0d\0c\0u\0a\0wd\0wu\0s\0", 18);
  // Values here are addresses, not offsets into a section. The file is OMAGIC with 16 bytes of
  // text, so the data starts at 0x10. An undefined external with a value other than 0 is a common
  // symbol of that size.
  f.symbols = {
      {0, AOUT_N_TEXT | AOUT_N_EXT, 0, 0, 4},        // empty name
      {6, AOUT_N_DATA | AOUT_N_EXT, 0, 0, 0x14},      // "d" at data + 4
      {8, AOUT_N_UNDF | AOUT_N_EXT, 0, 0, 8},         // common of 8
      {10, AOUT_N_UNDF | AOUT_N_EXT, 0, 0, 0},        // undefined
      {12, AOUT_N_ABS, 0, 0, 0xfffffff0},             // absolute -16
      {14, AOUT_N_WEAKD, 0, 0, 0x10},                 // weak data
      {17, AOUT_N_WEAKU, 0, 0, 0},                    // weak undefined
      {20, AOUT_N_SO, 0, 0, 0},                       // a stab
  };
  auto obj = open_aout(f.build());
  ASSERT_NE(obj, nullptr);
  auto syms = symbols_of(obj.get());
  // Eight symbols and the null pointer that symbols_of leaves at the end.
  ASSERT_EQ(syms.size(), 9u);
  EXPECT_STREQ(syms[0]->name, "");
  EXPECT_EQ(syms[0]->flags, KEL_SYM_GLOBAL);
  EXPECT_STREQ(syms[0]->section->name, ".text");
  // The reader makes values relative to the section: 0x14 - 0x10 = 4.
  EXPECT_EQ(syms[1]->value, 4u);
  EXPECT_STREQ(syms[1]->section->name, ".data");
  EXPECT_TRUE(kel_is_com_section(syms[2]->section));
  EXPECT_EQ(syms[2]->value, 8u);
  EXPECT_TRUE(kel_is_und_section(syms[3]->section));
  // An undefined symbol is not marked global, although its record has the external bit.
  EXPECT_EQ(syms[3]->flags, 0u);
  // The 32-bit value has to be sign-extended into the wider kel_vma. Zero extension would give
  // 4294967280.
  EXPECT_EQ(static_cast<int64_t>(syms[4]->value), -16);
  EXPECT_EQ(syms[5]->flags, KEL_SYM_WEAK);
  EXPECT_EQ(syms[5]->value, 0u);
  EXPECT_TRUE(kel_is_und_section(syms[6]->section));
  EXPECT_EQ(syms[7]->flags, KEL_SYM_DEBUGGING);
  // The cast relies on the generic symbol lying at the start of the aout_symbol.
  EXPECT_EQ(reinterpret_cast<aout_symbol *>(syms[7])->type, AOUT_N_SO);
  kel_symbol_info_record info;
  obj->target->get_symbol_info(obj.get(), syms[7], &info);
  // A stab has no ordinary class letter, so '-' stands in and the raw type is passed in stab_type.
  EXPECT_EQ(info.class_letter, '-');
  EXPECT_EQ(info.stab_type, AOUT_N_SO);
}

TEST(AoutRead, StandardRelocations) {
  aout_file f;
  f.text.assign(16, 0);
  f.data.assign(8, 0);
  f.strings = std::string("s\0", 2);
  f.symbols = {{4, AOUT_N_UNDF | AOUT_N_EXT, 0, 0, 0}};
  // In the little-endian bits byte, bit 0 is pc-relative, bits 1 and 2 are the length, bit 3 is
  // extern and 0x40 is relative. So 0x0d = 1 + (2 << 1) + 8, and 0x4e = (3 << 1) + 8 + 0x40.
  std_reloc(f.text_relocs, 1, 0, 0x0d);  // pc-relative, length 2, extern: DISP32
  std_reloc(f.text_relocs, 2, 0, 0x4e);  // length 3, relative: an empty row
  std_reloc(f.text_relocs, 3, 1, 0x0c);  // extern index == the count: absolute
  std_reloc(f.text_relocs, 4, 6, 0x04);  // the data section
  auto obj = open_aout(f.build());
  ASSERT_NE(obj, nullptr);
  auto syms = symbols_of(obj.get());
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_section *data = kel_get_section_by_name(obj.get(), ".data");
  const long bound = kel_get_reloc_upper_bound(obj.get(), text);
  // The bound is in bytes and covers four pointers and the closing null.
  ASSERT_EQ(bound, static_cast<long>(5 * sizeof(void *)));
  std::vector<kel_reloc_entry *> rel(5);
  ASSERT_EQ(kel_canonicalize_reloc(obj.get(), text, rel.data(), syms.data()), 4);
  ASSERT_NE(rel[0]->howto, nullptr);
  EXPECT_STREQ(rel[0]->howto->name, "DISP32");
  EXPECT_EQ(*rel[0]->symbol_slot, syms[0]);
  // A record without a howto is still returned and counted, so the entries keep the order and
  // number of the records. Callers must check howto before using it.
  EXPECT_EQ(rel[1]->howto, nullptr);
  // With one symbol the only good index is 0. Index 1 falls back to the absolute section and does
  // not fail the whole read.
  EXPECT_EQ(*rel[2]->symbol_slot, kel_abs_section_ptr->symbol);
  EXPECT_EQ(rel[2]->addend, 0u);
  EXPECT_EQ(*rel[3]->symbol_slot, data->symbol);
  // Against a section the addend is minus that section's vma, here -16, since the 16 bytes of text
  // put .data at 0x10.
  EXPECT_EQ(static_cast<int64_t>(rel[3]->addend), -static_cast<int64_t>(data->vma));
  EXPECT_EQ(rel[4], nullptr);

  // Names are looked up without regard to case.
  EXPECT_STREQ(obj->target->reloc_name_lookup(obj.get(), "disp32")->name, "DISP32");
  EXPECT_STREQ(obj->target->reloc_type_lookup(obj.get(), KEL_RELOC_CTOR)->name, "32");
}

// Stabs of one file: SO '/src/', SO 'a.c', FUN 'main:F1' at 0x10, SLINE 7
// at 0x10, SLINE 9 at 0x18.
aout_file stab_file(bool absolute_main, bool lib_o_between) {
  aout_file f;
  f.text.assign(0x40, 0x90);
  f.data.assign(8, 0);
  // With the size word counted, "/src/" is at 4, "a.c" at 10, "main:F1" at 14, "/abs/a.c" at 22
  // and "lib.o" at 31. Changing a string moves the ones after it, and the numbers below must
  // follow.
  f.strings = std::string("/src/\0a.c\0main:F1\0/abs/a.c\0lib.o\0", 33);
  const uint32_t main_name = absolute_main ? 22 : 10;
  // A line stab keeps the line number in desc and the address in value. It needs no name.
  f.symbols = {{4, AOUT_N_SO, 0, 0, 0},       {main_name, AOUT_N_SO, 0, 0, 0},
               {14, AOUT_N_FUN, 0, 0, 0x10},  {0, AOUT_N_SLINE, 0, 7, 0x10},
               {0, AOUT_N_SLINE, 0, 9, 0x18}};
  // 0x1a lies after the last line stab, at 0x18, and before 0x1c, the offset the tests look up.
  if (lib_o_between) f.symbols.push_back({31, AOUT_N_TEXT, 0, 0, 0x1a});
  return f;
}

TEST(AoutRead, LineLookupFromStabs) {
  const char *file, *func;
  unsigned line;
  {
    auto obj = open_aout(stab_file(false, false).build());
    ASSERT_NE(obj, nullptr);
    auto syms = symbols_of(obj.get());
    kel_section *text = kel_get_section_by_name(obj.get(), ".text");
    ASSERT_TRUE(obj->target->find_nearest_line(obj.get(), syms.data(), text, 0x1c, &file, &func,
                                               &line, nullptr));
    EXPECT_STREQ(file, "/src/a.c");
    // The function's name is cut at the colon of "main:F1" and gets a leading underscore.
    EXPECT_STREQ(func, "_main");
    EXPECT_EQ(line, 9u);
    // A data lookup stops at the first directory-and-file pair.
    kel_section *data = kel_get_section_by_name(obj.get(), ".data");
    ASSERT_TRUE(obj->target->find_nearest_line(obj.get(), syms.data(), data, 0x1c, &file, &func,
                                               &line, nullptr));
    EXPECT_STREQ(file, "/src/a.c");
    // The three results are reused from the lookup before, so this also shows that func and line
    // are overwritten when nothing is found for them.
    EXPECT_EQ(func, nullptr);
    EXPECT_EQ(line, 0u);
    // Without symbols: the file's name.
    ASSERT_TRUE(obj->target->find_nearest_line(obj.get(), nullptr, text, 0x1c, &file, &func,
                                               &line, nullptr));
    EXPECT_STREQ(file, obj->filename);
  }
  {
    auto obj = open_aout(stab_file(true, false).build(), "abs.aout");
    ASSERT_NE(obj, nullptr);
    auto syms = symbols_of(obj.get());
    kel_section *text = kel_get_section_by_name(obj.get(), ".text");
    ASSERT_TRUE(obj->target->find_nearest_line(obj.get(), syms.data(), text, 0x1c, &file, &func,
                                               &line, nullptr));
    // An absolute file name stands alone and is not joined to the "/src/" before it.
    EXPECT_STREQ(file, "/abs/a.c");
  }
  {
    auto obj = open_aout(stab_file(false, true).build(), "lib.aout");
    ASSERT_NE(obj, nullptr);
    auto syms = symbols_of(obj.get());
    kel_section *text = kel_get_section_by_name(obj.get(), ".text");
    ASSERT_TRUE(obj->target->find_nearest_line(obj.get(), syms.data(), text, 0x1c, &file, &func,
                                               &line, nullptr));
    EXPECT_EQ(line, 0u);
  }
}

// ---- Malformed files ----

enum class stage { recognise, symbols, relocs };

// A damaged file and the stage that must notice it. For the later stages recognition must still
// succeed. A null report means that no message is checked.
struct malformed_case {
  const char *name;
  aout_file file;
  stage at;
  kel_error error;
  const char *report = nullptr;
};

// A good file to spoil: one symbol whose name, at offset 4, is the first string. Its string size
// word is 4 + 2 = 6.
aout_file with_symbols() {
  aout_file f;
  f.text.assign(8, 0x90);
  f.strings = std::string("x\0", 2);
  f.symbols = {{4, AOUT_N_TEXT | AOUT_N_EXT, 0, 0, 0}};
  return f;
}

std::vector<malformed_case> malformed_cases() {
  std::vector<malformed_case> v;
  {
    aout_file f;
    f.magic = AOUT_QMAGIC;
    // 16 bytes of text cannot hold the 32-byte header that QMAGIC counts as part of it. Taking the
    // header off would give a size below 0.
    f.text.assign(16, 0);
    f.entry = 0x1020;
    v.push_back({"qmagic_text_below_header", f, stage::recognise, kel_error_wrong_format});
  }
  {
    aout_file f;
    // The machine goes into bits 16 to 23 of the first word. The magic is still a good one, so
    // only the machine can be the ground for refusing.
    f.machine = 0x86;
    f.text.assign(16, 0);
    v.push_back({"other_machine", f, stage::recognise, kel_error_wrong_format});
  }
  {
    aout_file f;
    f.magic = AOUT_BMAGIC;
    v.push_back({"bmagic", f, stage::recognise, kel_error_wrong_format});
  }
  {
    aout_file f = with_symbols();
    // The size word counts its own 4 bytes, so 4 is the least it can say.
    f.string_size = 3;
    v.push_back({"string_size_below_4", f, stage::symbols, kel_error_bad_value});
  }
  {
    aout_file f = with_symbols();
    // Adding 4 to this value gives 2 to the power of 32, so a bounds check done in 32 bits would
    // wrap to 0 and miss it.
    f.string_size = 0xfffffffc;
    v.push_back({"string_size_past_the_file", f, stage::symbols, kel_error_file_truncated});
  }
  {
    aout_file f = with_symbols();
    // The file ends with the last symbol record, so there is not even a size word to read.
    f.cut_strings = true;
    v.push_back({"string_table_missing", f, stage::symbols, kel_error_file_truncated});
  }
  {
    aout_file f = with_symbols();
    // A multiple of 12, that is 178956970 whole records, so the size can be faulted only by
    // comparing it with the file.
    f.a_syms = 0x7ffffff8;
    v.push_back({"symbols_past_the_file", f, stage::symbols, kel_error_file_truncated});
  }
  {
    aout_file f = with_symbols();
    // With a size of 6 the last offset inside the table is 5, so this tests the exact edge of the
    // check.
    f.symbols[0].strx = 6;  // equals the size
    v.push_back({"name_offset_at_the_size", f, stage::symbols, kel_error_bad_value,
                 "%B: invalid string offset %lx >= %lx"});
  }
  {
    aout_file f;
    f.text.assign(8, 0);
    // A multiple of 8, so a whole number of records, while the file has none at all.
    f.a_trsize = 0x7ffffff8;
    v.push_back({"text_relocs_past_the_file", f, stage::relocs, kel_error_file_truncated});
  }
  return v;
}

// Runs each damaged file through each kind of input, since the same error must come out however
// the bytes are read.
class Malformed : public testing::TestWithParam<std::tuple<malformed_case, kel_test::input_kind>> {};

TEST_P(Malformed, FailsWithItsError) {
  const auto &[c, kind] = GetParam();
  // Declared before the object, so it is destroyed after it and the handler stays in place while
  // the object is closed.
  report_capture reports;
  auto m = kel_test::open_malformed(c.file.build(), kind, path(std::string(c.name) + ".aout"),
                                    "a.out-i386-linux");
  ASSERT_NE(m.obj, nullptr);
  kel *obj = m.obj.get();
  if (c.at == stage::recognise) {
    // No target takes it, and the a.out recogniser says why.
    EXPECT_FALSE(kel_check_format(obj, kel_format_object));
    // Cleared so that the error compared below comes from the direct call and not from the search
    // through the targets above.
    kel_set_error(kel_error_none);
    EXPECT_EQ(i386_aout_linux_vec.check_format[kel_format_object](obj), nullptr);
    EXPECT_EQ(kel_get_error(), c.error);
    return;
  }
  kel_set_error(kel_error_none);
  const bool recognised = kel_check_format(obj, kel_format_object);
  // The damage lies in a table that recognition does not refuse, so a failure here would mean that
  // the wrong stage had noticed it.
  ASSERT_TRUE(recognised) << kel_errmsg(kel_get_error());
  if (c.at == stage::symbols) {
    // The size of the table is checked as early as the question for its upper bound, before a
    // caller allocates by it.
    EXPECT_EQ(obj->target->get_symtab_upper_bound(obj), -1);
  } else {
    kel_section *text = kel_get_section_by_name(obj, ".text");
    EXPECT_EQ(kel_get_reloc_upper_bound(obj, text), -1);
  }
  EXPECT_EQ(kel_get_error(), c.error);
  if (c.report != nullptr) EXPECT_TRUE(reports.saw(c.report));
}

INSTANTIATE_TEST_SUITE_P(
    Aout, Malformed,
    testing::Combine(testing::ValuesIn(malformed_cases()),
                     testing::ValuesIn(kel_test::all_input_kinds)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             kel_test::input_kind_name(std::get<1>(info.param));
    });

}  // namespace
