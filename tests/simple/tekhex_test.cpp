// Tektronix extended hex: the image built from data records, sections and
// symbols from section records and the writer's records (malformed
// payloads: malformed_test.cpp).
#include "support.h"

using namespace simple_test;

namespace {

TEST(TekhexRead, DataSectionsAndSymbols) {
  // In these records a hex digit gives the length of the name or number after it. "5.text" is the
  // name, "1" introduces the range, "210" is 0x10 and "214" is 0x14, so the section starts at 0x10
  // and has 4 bytes. The data record's "210" puts ABCDEFAB at the same address.
  const std::string text =
      "%1231D5.text1210214\n"
      "%1066A210ABCDEFAB\n"
      "%1C3995.text34main21283var214\n"
      "%0C6002100000\n"  // zero bytes: nothing stored
      "%0781010\n";
  object obj = open_text(text, nullptr);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  EXPECT_EQ(obj->target, &tekhex_vec);
  auto secs = sections(obj.get());
  ASSERT_EQ(secs.size(), 2u);
  EXPECT_STREQ(secs[0]->name, ".text");
  EXPECT_EQ(secs[0]->vma, 0x10u);
  EXPECT_EQ(secs[0]->size, 4u);
  EXPECT_EQ(secs[0]->flags, KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_CODE);
  EXPECT_EQ(contents(obj.get(), secs[0]), (std::vector<uint8_t>{0xab, 0xcd, 0xef, 0xab}));
  // The data symbol in a code section went to a second section of the
  // same name.
  EXPECT_STREQ(secs[1]->name, ".text");
  EXPECT_NE(secs[1]->flags & KEL_SEC_DATA, 0u);
  EXPECT_EQ(secs[1]->flags & KEL_SEC_CODE, 0u);

  EXPECT_NE(obj->flags & KEL_FLAG_SYMBOLS, 0u);
  // Room for two symbols and the null pointer that ends the list; the count returned below leaves
  // the null out.
  ASSERT_EQ(obj->target->get_symtab_upper_bound(obj.get()),
            3 * static_cast<long>(sizeof(kel_symbol *)));
  kel_symbol *syms[3];
  ASSERT_EQ(obj->target->canonicalize_symtab(obj.get(), syms), 2);
  EXPECT_STREQ(syms[0]->name, "main");
  // The record gives main as "212", address 0x12, while the symbol holds its offset in the
  // section: 0x12 - 0x10 = 2.
  EXPECT_EQ(syms[0]->value, 2u);
  EXPECT_EQ(syms[0]->flags, KEL_SYM_GLOBAL);
  EXPECT_EQ(syms[0]->section, secs[0]);
  EXPECT_STREQ(syms[1]->name, "var");
  EXPECT_EQ(syms[1]->flags, KEL_SYM_LOCAL);
  EXPECT_EQ(syms[1]->section, secs[1]);
  EXPECT_EQ(syms[2], nullptr);
}

// Partial transfers are reported through the assertion handler and still
// give the right bytes.
TEST(TekhexRead, PartialReadsAndAddressesAtTheTop) {
  // The handlers have to be in place before the partial read below, and the record must live until
  // saw() has searched it.
  captured_reports reports;
  object obj = open_text(
      "%2E31D5.text10FFFFFFFFFFFFFFF00FFFFFFFFFFFFFFFF\n"
      "%20600" "0FFFFFFFFFFFFFFF0" "0102030405\n",
      "tekhex");
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  auto secs = sections(obj.get());
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(secs[0]->vma, 0xfffffffffffffff0ull);
  // A length digit of 0 stands for 16 digits, which lets an address use all 64 bits. The size is
  // end minus start, 15, although the data record supplies only five bytes.
  EXPECT_EQ(secs[0]->size, 15u);
  uint8_t b[3];
  ASSERT_TRUE(kel_get_section_contents(obj.get(), secs[0], b, 2, 3));
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[2], 5);
  EXPECT_TRUE(reports.saw("assert tekhex:634"));
}

// The range runs from 0x14 down to 0x10. A plain unsigned subtraction would wrap to a huge size,
// so the expected result is an empty section that keeps its start address.
TEST(TekhexRead, SectionEndBelowStartGivesSizeZero) {
  object obj = open_text("%1231D5.text1214210\n", "tekhex");
  ASSERT_NE(obj, nullptr);
  auto secs = sections(obj.get());
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(secs[0]->size, 0u);
  EXPECT_EQ(secs[0]->vma, 0x14u);
}

// ---- Writing ----

TEST(TekhexWrite, RecordsOfSpansSectionsAndSymbols) {
  kel *obj = kel_openw(path("out.tek").c_str(), "tekhex");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_set_format(obj, kel_format_object));
  kel_section *sec = kel_make_section_with_flags(
      obj, ".t", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_CODE);
  ASSERT_NE(sec, nullptr);
  ASSERT_TRUE(kel_set_section_size(obj, sec, 4));
  sec->vma = sec->lma = 0x1234;
  kel_symbol *sym = obj->target->make_empty_symbol(obj);
  ASSERT_NE(sym, nullptr);
  sym->name = "main";
  sym->section = sec;
  sym->flags = KEL_SYM_GLOBAL;
  kel_symbol *syms[2] = {sym, nullptr};
  ASSERT_TRUE(kel_set_symtab(obj, syms, 1));
  const uint8_t data[4] = {1, 0, 0, 2};
  ASSERT_TRUE(kel_set_section_contents(obj, sec, data, 0, 4));
  ASSERT_TRUE(kel_close(obj));
  // Data leaves in a 32-byte span starting at 0x1220, so 20 zero bytes come before the section's
  // four at 0x1234 and 8 follow. The symbol is written with its absolute address, 0x1234, not its
  // offset 0.
  EXPECT_EQ(read_file("out.tek"),
            "%4A620412200000000000000000000000000000000000000000010000020000000000000000\n"
            "%1338B2.t14123441238\n"
            "%133402.t34main41234\n"
            "%0781010\n");

  object back = open_object("out.tek", nullptr);
  ASSERT_NE(back, nullptr);
  auto secs = sections(back.get());
  // The zero padding of the span must not come back as a section of its own.
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(contents(back.get(), secs[0]), (std::vector<uint8_t>{1, 0, 0, 2}));
}

TEST(TekhexWrite, LongNamesAreCutAndValuesUseTheirLow32Bits) {
  kel *obj = kel_openw(path("names.tek").c_str(), "tekhex");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_set_format(obj, kel_format_object));
  kel_section *sec = kel_make_section_with_flags(obj, ".d", KEL_SEC_ALLOC | KEL_SEC_LOAD);
  ASSERT_NE(sec, nullptr);
  sec->vma = 0x100000000ull;
  kel_symbol *sym = obj->target->make_empty_symbol(obj);
  sym->name = "abcdefghijklmnopqrst";
  sym->section = kel_abs_section_ptr;
  sym->flags = KEL_SYM_GLOBAL;
  kel_symbol *syms[2] = {sym, nullptr};
  ASSERT_TRUE(kel_set_symtab(obj, syms, 1));
  ASSERT_TRUE(kel_close(obj));
  const std::string text = read_file("names.tek");
  // The low 32 bits of 0x100000000 are zero and the section has no size, so start and end are both
  // "10": one digit, value 0.
  EXPECT_NE(text.find("2.d11010\n"), std::string::npos) << text;
  EXPECT_NE(text.find("%1F"), std::string::npos) << text;
  // The 20-letter name ends at its sixteenth letter, p, and its length digit is 0 for 16.
  EXPECT_NE(text.find("*ABS*20abcdefghijklmnop10\n"), std::string::npos) << text;
}

TEST(TekhexWrite, UndefinedOrCommonSymbolsCannotBeWritten) {
  for (kel_section *where : {kel_und_section_ptr, kel_com_section_ptr}) {
    kel *obj = kel_openw(path("und.tek").c_str(), "tekhex");
    ASSERT_NE(obj, nullptr);
    ASSERT_TRUE(kel_set_format(obj, kel_format_object));
    kel_symbol *sym = obj->target->make_empty_symbol(obj);
    sym->name = "ext";
    sym->section = where;
    sym->flags = 0;
    kel_symbol *syms[2] = {sym, nullptr};
    ASSERT_TRUE(kel_set_symtab(obj, syms, 1));
    // The symbol table was accepted above; the refusal comes only at close. The failed close keeps
    // the object, so it is released separately below.
    EXPECT_FALSE(kel_close(obj));
    EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
    kel_close_all_done(obj);
  }
}

}  // namespace
