// Complex relocations: the prefix expressions of STT_RELC/STT_SRELC names
// over a link's symbols, output sections and place, and the fields that a
// complex relocation's addend describes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/param-name.h"
#include "../common/reports.h"
#include "elf-link/complex-relocs.h"
#include "support.h"

using namespace elf_link_test;
using kel_elf_link::complex_context;

namespace {

// Four one-byte nops put loc at offset 4 and the first quad puts foo at offset 8. With the layout
// from SetUp, loc is 0x401000 + 0x40 + 4 = 0x401044 and foo is 0x402000 + 0x20 + 8 = 0x402028; the
// expected values below rest on these sums.
const char *const input_src = R"(
  .text
  nop
  nop
  nop
  nop
loc:
  ret
  .data
  .quad 0
  .globl foo
foo:
  .quad 0
)";

// A link with output ".text" at 0x401000 (0x200 bytes) and ".data" at
// 0x402000, whose input ".text" lies at 0x40 and ".data" at 0x20 of them;
// foo (offset 8 of the input ".data") and a global named ".text" (offset
// 0x10) are defined.
class ComplexExpressions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { assemble("complex.o", input_src); }

  void SetUp() override {
    ASSERT_NE(link.htab, nullptr);
    otext = kel_make_section_with_flags(link.out.get(), ".text",
                                        KEL_SEC_ALLOC | KEL_SEC_CODE);
    odata = kel_make_section_with_flags(link.out.get(), ".data",
                                        KEL_SEC_ALLOC | KEL_SEC_DATA);
    ASSERT_NE(otext, nullptr);
    ASSERT_NE(odata, nullptr);
    otext->vma = 0x401000;
    otext->size = 0x200;
    odata->vma = 0x402000;
    odata->size = 0x100;
    in = link.add_input("complex.o");
    ASSERT_NE(in, nullptr);
    kel_section *itext = kel_get_section_by_name(in, ".text");
    kel_section *idata = kel_get_section_by_name(in, ".data");
    ASSERT_NE(itext, nullptr);
    ASSERT_NE(idata, nullptr);
    itext->output_section = otext;
    itext->output_offset = 0x40;
    idata->output_section = odata;
    idata->output_offset = 0x20;
    // The globals are entered by hand, each as an offset into the input's .data. The global .text
    // therefore lies at 0x402030 while the output section of that name starts at 0x401000, so the
    // value found tells whether symbols or sections were tried first.
    define("foo", idata, 8);
    define(".text", idata, 0x10);

    elf_shdr *symtab = &kel_elf_tdata(in)->symtab_header;
    // In a symbol table header sh_info is the index of the first global symbol, which is also the
    // number of locals, the null symbol counted.
    local_count = symtab->sh_info;
    locals = kel_elf_get_elf_syms(in, symtab, local_count, 0, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(locals, nullptr);
    // sections runs parallel to locals, so every local gets an entry, with null for undefined and
    // reserved section indices, to keep the positions equal.
    for (size_t i = 0; i < local_count; ++i)
      sections.push_back(locals[i].st_shndx != SHN_UNDEF &&
                                 locals[i].st_shndx < SHN_LORESERVE
                             ? kel_section_from_elf_index(in, locals[i].st_shndx)
                             : nullptr);
    // Must follow the loop: push_back can move the vector's storage, and ctx keeps the pointer
    // from data().
    ctx = {&link.info, sections.data()};
  }
  // Runs after a failed SetUp too; locals may then still be null, which free accepts.
  void TearDown() override { free(locals); }

  // Returns void because ASSERT needs that; a failed assertion ends this function but not SetUp,
  // which goes on with its next step.
  void define(const char *name, kel_section *sec, kel_vma value) {
    kel_elf_link_hash_entry *h = link.lookup(name, true);
    ASSERT_NE(h, nullptr);
    h->root.type = kel_link_hash_defined;
    h->root.u.def.section = sec;
    h->root.u.def.value = value;
  }

  // Evaluates text at the place dot. consumed receives how far the evaluator moved the cursor, on
  // failure as well, so that a test can tell whether text was left unread.
  bool eval(const std::string &text, bool signed_p, kel_vma *value,
            size_t *consumed = nullptr) {
    const char *cursor = text.c_str();
    const bool ok = kel_elf_link::eval_symbol(value, &cursor, in, &ctx,
                                              dot, locals, local_count,
                                              signed_p);
    if (consumed != nullptr) *consumed = static_cast<size_t>(cursor - text.c_str());
    return ok;
  }

  static constexpr kel_vma dot = 0x401234;
  elf_link link;
  kel *in = nullptr;
  kel_section *otext = nullptr, *odata = nullptr;
  elf_sym *locals = nullptr;
  size_t local_count = 0;
  std::vector<kel_section *> sections;
  complex_context ctx{};
};

struct expr_case {
  const char *name;
  const char *text;
  // Chooses signed arithmetic, which changes comparison, division, remainder and right shift.
  bool signed_p;
  kel_vma value;
};

class ComplexValues : public ComplexExpressions,
                      public ::testing::WithParamInterface<expr_case> {};

TEST_P(ComplexValues, Evaluate) {
  const expr_case &c = GetParam();
  kel_vma value = 0;
  size_t consumed = 0;
  ASSERT_TRUE(eval(c.text, c.signed_p, &value, &consumed)) << c.text;
  EXPECT_EQ(value, c.value) << c.text;
  EXPECT_EQ(consumed, strlen(c.text));
}

// Also the wrapped form of -1, so all_ones - 1 stands for -2 and all_ones - 3 for -4.
constexpr kel_vma all_ones = ~kel_vma{0};

// Operators come before their operands, with colons between. Numbers follow # in hexadecimal, and
// s or S is followed by the length of the name; s tries symbols first and S sections first. Shift
// counts are taken modulo 64: #44 is 68, so 1 << 4 = 0x10. 0- is negation, so signed -9 / 2 is -4
// with remainder -1. A section name with .end gives the section's end, 0x401000 + 0x200 =
// 0x401200.
INSTANTIATE_TEST_SUITE_P(
    Table, ComplexValues,
    ::testing::Values(
        expr_case{"dot", ".", false, 0x401234},
        expr_case{"hex", "#1f", false, 31},
        expr_case{"hex_saturates", "#123456789abcdef01", false, all_ones},
        expr_case{"global_plus", "+:s3:foo:#2", false, 0x40202a},
        expr_case{"minus_wraps", "-:#5:#7", false, all_ones - 1},
        expr_case{"signed_less", "<:-:#0:#1:#0", true, 1},
        expr_case{"unsigned_less", "<:-:#0:#1:#0", false, 0},
        expr_case{"section_first", "S5:.text", false, 0x401000},
        expr_case{"symbol_first", "s5:.text", false, 0x402030},
        expr_case{"section_end", "s9:.text.end", false, 0x401200},
        expr_case{"data_end", "S9:.data.end", false, 0x402100},
        expr_case{"local_symbol", "s3:loc", false, 0x401044},
        expr_case{"negate", "0-:#1", false, all_ones},
        expr_case{"shift_left_mod64", "<<:#1:#44", false, 0x10},
        expr_case{"shift_right_mod64", ">>:#100:#41", false, 0x80},
        expr_case{"arith_shift", ">>:0-:#10:#4", true, all_ones},
        expr_case{"logical_shift", ">>:0-:#10:#4", false, 0x0fffffffffffffff},
        expr_case{"signed_div", "/:0-:#9:#2", true, all_ones - 3},
        expr_case{"signed_mod", "%:0-:#9:#2", true, all_ones},
        expr_case{"unsigned_div", "/:#9:#2", false, 4},
        expr_case{"unsigned_min_div", "/:#8000000000000000:0-:#1", false, 0},
        expr_case{"and_both", "&&:#1:#0", false, 0},
        expr_case{"or_either", "||:#0:#2", false, 1},
        expr_case{"not", "!:#0", false, 1},
        expr_case{"complement", "~:#0", false, all_ones},
        expr_case{"equal", "==:#3:#3", false, 1},
        expr_case{"not_equal", "!=:#3:#3", false, 0},
        expr_case{"less_equal", "<=:#2:#2", false, 1},
        expr_case{"greater_equal", ">=:#1:#2", false, 0},
        expr_case{"greater", ">:#2:#1", false, 1},
        expr_case{"signed_greater", ">:#1:0-:#1", true, 1},
        expr_case{"times", "*:#3:#4", false, 12},
        expr_case{"xor", "^:#f:#5", false, 10},
        expr_case{"or", "|:#1:#2", false, 3},
        expr_case{"and", "&:#6:#3", false, 2},
        expr_case{"place_relative", "-:s3:foo:.", false, 0x402028 - 0x401234}),
    kel_test::param_name{});

TEST_F(ComplexExpressions, CursorStopsAfterTheExpression) {
  kel_vma value = 0;
  size_t consumed = 0;
  // The evaluator reads 3 characters and leaves the colon unread, just where an operator expects
  // the separator before its second operand.
  ASSERT_TRUE(eval("#1f:rest", false, &value, &consumed));
  EXPECT_EQ(value, 31u);
  EXPECT_EQ(consumed, 3u);
}

TEST_F(ComplexExpressions, DeepNestingStaysOnTheStack) {
  // An even number of complements cancels out, so the result is 0; value starts at 1 to show that
  // it was written. The 4002 characters are under the limit that the too_long case, with 4097,
  // exceeds.
  std::string text(4000, '~');
  text += "#0";
  kel_vma value = 1;
  ASSERT_TRUE(eval(text, false, &value));
  EXPECT_EQ(value, 0u);
}

struct bad_case {
  const char *name;
  std::string text;
  bool signed_p;
  const char *report;  // the report's format, or null for none
};

class ComplexFailures : public ComplexExpressions,
                        public ::testing::WithParamInterface<bad_case> {};

TEST_P(ComplexFailures, FailWithoutReadingPastTheText) {
  const bad_case &c = GetParam();
  kel_test::captured_reports reports;
  // Cleared so that an error found afterwards was set by this call.
  kel_set_error(kel_error_none);
  kel_vma value = 0x5555;
  // The text is copied into a block of its own size, so that a read past
  // its end is caught.
  auto *copy = static_cast<char *>(malloc(c.text.size() + 1));
  ASSERT_NE(copy, nullptr);
  memcpy(copy, c.text.c_str(), c.text.size() + 1);
  const char *cursor = copy;
  EXPECT_FALSE(kel_elf_link::eval_symbol(&value, &cursor, in, &ctx, dot,
                                         locals, local_count, c.signed_p));
  free(copy);
  if (c.report == nullptr) {
    // A row without a report must still set an error; these rows hold text that is malformed or
    // too long.
    EXPECT_TRUE(reports.lines().empty());
    EXPECT_NE(kel_get_error(), kel_error_none);
  } else {
    // One report even when the failure is nested: the outer operator passes the failure on and
    // adds no report of its own.
    ASSERT_EQ(reports.lines().size(), 1u);
    // The captured line is the format before its arguments are filled in, hence the bare %s and %c
    // in the table.
    EXPECT_EQ(reports.lines()[0], c.report);
  }
}

// s9:foo promises 9 characters where 3 remain, and +:#1 ends where a second colon is due. The
// smallest signed value divided by -1 would be 2^63, which does not fit in 64 signed bits, and the
// remainder is refused along with it; the same division is valid when unsigned and gives 0 in the
// table of values.
INSTANTIATE_TEST_SUITE_P(
    Table, ComplexFailures,
    ::testing::Values(
        bad_case{"empty", "", false, nullptr},
        bad_case{"too_long", std::string(4095, '~') + "#0", false, nullptr},
        bad_case{"name_too_long", "s5000:foo", false, nullptr},
        bad_case{"name_past_end", "s9:foo", false, nullptr},
        bad_case{"name_without_separator", "s3", false, nullptr},
        bad_case{"separator_past_end", "+:#1", false, nullptr},
        bad_case{"second_operand_missing", "+:#1:", false, nullptr},
        bad_case{"unary_operand_missing", "~", false, nullptr},
        bad_case{"unknown_operator", "@#1", false,
                 "unknown operator '%c' in complex symbol"},
        bad_case{"undefined_symbol", "s3:zzz", false,
                 "undefined %s reference in complex symbol: %s"},
        bad_case{"undefined_section", "S4:.bss", false,
                 "undefined %s reference in complex symbol: %s"},
        bad_case{"nested_failure", "+:#1:s3:zzz", false,
                 "undefined %s reference in complex symbol: %s"},
        bad_case{"divide_by_zero", "/:#1:#0", false,
                 "division by zero or overflow in complex symbol"},
        bad_case{"remainder_by_zero", "%:#1:#0", true,
                 "division by zero or overflow in complex symbol"},
        bad_case{"signed_min_div", "/:#8000000000000000:0-:#1", true,
                 "division by zero or overflow in complex symbol"},
        bad_case{"signed_min_mod", "%:#8000000000000000:0-:#1", true,
                 "division by zero or overflow in complex symbol"}),
    kel_test::param_name{});

// ---- Applying a value to a field ----

// An addend describing a field.
constexpr int64_t field(unsigned start, unsigned length, unsigned word,
                        unsigned chunk, bool lsb0, bool is_signed,
                        bool no_check) {
  // The arguments are not masked, so each must stay below the next one's lowest bit: start has 6
  // bits, word 4 and chunk 5. As an example, field(7, 8, 4, 4, true, false, false) is 7 + 0x200 +
  // 0x100000 + 0x1000000 + 0x8000000 = 0x9100207. A length of 0 stands for all 64 bits, as
  // whole_quad shows.
  return static_cast<int64_t>(
      static_cast<uint64_t>(start) | static_cast<uint64_t>(length) << 6 |
      static_cast<uint64_t>(word) << 18 | static_cast<uint64_t>(chunk) << 22 |
      static_cast<uint64_t>(lsb0) << 27 |
      static_cast<uint64_t>(is_signed) << 28 |
      static_cast<uint64_t>(no_check) << 29);
}

struct apply_case {
  const char *name;
  int64_t addend;
  uint64_t offset;
  kel_vma value;
  std::vector<uint8_t> expected;  // the 8 bytes of contents afterwards
  kel_reloc_status status;
  // Rows that leave this out are little-endian; the target supplies the byte order inside a chunk.
  const char *target = "elf64-x86-64";
};

class ComplexFields : public ::testing::TestWithParam<apply_case> {};

TEST_P(ComplexFields, WriteTheField) {
  const apply_case &c = GetParam();
  object_ptr obj(kel_openw(path("fields.o").c_str(), c.target));
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_set_format(obj.get(), kel_format_object));
  kel_section *sec = kel_make_section_with_flags(obj.get(), ".text",
                                                 KEL_SEC_HAS_CONTENTS);
  ASSERT_NE(sec, nullptr);
  // The range check goes by this size, so it has to equal the length of contents.
  sec->size = 8;
  // Eight different bytes, so that a write to a wrong place or in a wrong order shows.
  std::vector<uint8_t> contents = {0x11, 0x22, 0x33, 0x44,
                                   0x55, 0x66, 0x77, 0x88};
  elf_rela rel{};
  rel.r_offset = c.offset;
  rel.r_addend = c.addend;
  EXPECT_EQ(kel_elf_perform_complex_relocation(obj.get(), sec, contents.data(),
                                               &rel, c.value),
            c.status);
  // Checked whatever the status: an overflow still writes the truncated value, while a bad layout
  // or an out-of-range place leaves the bytes as they were.
  EXPECT_EQ(contents, c.expected);
}

// Must stay equal to the bytes that WriteTheField starts with.
const std::vector<uint8_t> untouched = {0x11, 0x22, 0x33, 0x44,
                                        0x55, 0x66, 0x77, 0x88};

// With lsb0, start names the field's top bit and the shift is start + 1 - length: 7 and 8 give 0,
// while 3 and 8 give -4, which is refused. Otherwise the shift is the word's bits - start -
// length: 0 and 8 in 32 bits give 24, the byte at address 3. big_endian_msb0 shifts 0xff by 16 - 4
// - 8 = 4 into 0x1122, which gives 0x1ff2. An unsigned 8-bit field takes 0xab, but a signed one
// overflows at 0x80, which is above 127.
INSTANTIATE_TEST_SUITE_P(
    Table, ComplexFields,
    ::testing::Values(
        // The low byte of a little-endian 32-bit word, the rest kept.
        apply_case{"lsb0_low_byte", field(7, 8, 4, 4, true, false, false), 0,
                   0xab, {0xab, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_ok},
        // Bits numbered from the most significant bit: the top byte.
        apply_case{"msb0_top_byte", field(0, 8, 4, 4, false, false, false), 0,
                   0xcd, {0x11, 0x22, 0x33, 0xcd, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_ok},
        // Two 16-bit chunks: the chunk at the lower address is the more
        // significant one.
        apply_case{"two_chunks", field(31, 32, 4, 2, true, false, false), 0,
                   0xaabbccdd,
                   {0xbb, 0xaa, 0xdd, 0xcc, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_ok},
        // Big-endian chunks: the word reads as the bytes in order.
        apply_case{"big_endian_chunks", field(31, 32, 4, 2, true, false, false),
                   0, 0xaabbccdd,
                   {0xaa, 0xbb, 0xcc, 0xdd, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_ok, "elf32-big"},
        apply_case{"big_endian_msb0", field(4, 8, 2, 1, false, false, false), 0,
                   0xff, {0x1f, 0xf2, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_ok, "elf32-big"},
        apply_case{"whole_quad", field(63, 0, 8, 8, true, false, false), 0,
                   0x0102030405060708,
                   {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
                   kel_reloc_ok},
        apply_case{"at_offset", field(3, 4, 1, 1, true, false, false), 7, 0x5,
                   {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x85},
                   kel_reloc_ok},
        // Too wide for 8 bits: reported, and written truncated.
        apply_case{"overflow_truncated", field(7, 8, 4, 4, true, false, false),
                   0, 0x1ab,
                   {0xab, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_overflow},
        apply_case{"signed_fits", field(7, 8, 1, 1, true, true, false), 0,
                   static_cast<kel_vma>(-128),
                   {0x80, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_ok},
        apply_case{"signed_overflow", field(7, 8, 4, 4, true, true, false), 0,
                   0x80, {0x80, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_overflow},
        apply_case{"no_check", field(7, 8, 1, 1, true, false, true), 0, 0x1ab,
                   {0xab, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                   kel_reloc_ok},
        apply_case{"no_word", field(7, 8, 0, 1, true, false, false), 0, 0xff,
                   untouched, kel_reloc_ok},
        // Impossible layouts and places: nothing is touched.
        apply_case{"chunk_zero", field(7, 8, 4, 0, true, false, false), 0, 1,
                   untouched, kel_reloc_other},
        apply_case{"chunk_three", field(7, 8, 3, 3, true, false, false), 0, 1,
                   untouched, kel_reloc_other},
        apply_case{"chunk_too_big", field(7, 8, 8, 9, true, false, false), 0, 1,
                   untouched, kel_reloc_other},
        apply_case{"word_not_multiple", field(7, 8, 6, 4, true, false, false),
                   0, 1, untouched, kel_reloc_other},
        apply_case{"word_too_big", field(7, 8, 12, 4, true, false, false), 0,
                   1, untouched, kel_reloc_other},
        apply_case{"negative_shift", field(3, 8, 4, 4, true, false, false), 0,
                   1, untouched, kel_reloc_other},
        apply_case{"field_past_word", field(30, 8, 4, 4, false, false, false),
                   0, 1, untouched, kel_reloc_other},
        apply_case{"lsb0_past_word", field(40, 8, 4, 4, true, false, false), 0,
                   1, untouched, kel_reloc_other},
        apply_case{"word_past_section", field(7, 8, 4, 4, true, false, false),
                   6, 1, untouched, kel_reloc_out_of_range},
        apply_case{"offset_far_away", field(7, 8, 1, 1, true, false, false),
                   ~uint64_t{0} - 2, 1, untouched, kel_reloc_out_of_range}),
    kel_test::param_name{});

}  // namespace
