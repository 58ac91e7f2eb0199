// The generic relocation codes: the name table, its agreement with the
// codes the back ends name in kel/reloc-codes.h, the default type lookup and
// the trivial generic link-slot fillers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kel/error.h"
#include "kel/reloc.h"

namespace {

// Checks the generic relocation codes through their public functions. The name table is read by
// number, first against sampled rows, then as a whole for prefixes and duplicates, then against
// the macro definitions parsed from the header's text. The lookup and filler tests swap in a
// process-wide handler that counts calls or records text in a global, and put the old handler back
// afterwards. Those globals have to be cleared before the call whose effect is measured.
TEST(RelocCodeNames, KnownRowsAndBounds) {
  // The samples sit at the ends of the table and on both sides of block borders, such as 37/38 and
  // 407/408. A row lost between 81 and 96, say, would shift the later ones and show up from 96 on.
  const std::pair<kel_reloc_code, const char *> rows[] = {
      {0, "@@uninitialized@@"},
      {1, "KEL_RELOC_64"},
      {37, "KEL_RELOC_SIZE64"},
      {56, "KEL_RELOC_32_BASEREL"},
      {62, "KEL_RELOC_RVA"},
      {72, "KEL_RELOC_NONE"},
      {73, "KEL_RELOC_SPARC_WDISP22"},
      {81, "KEL_RELOC_SPARC_WPLT30"},
      {96, "KEL_RELOC_SPARC_BASE13"},
      {124, "KEL_RELOC_SPARC_REV32"},
      {352, "KEL_RELOC_386_GOT32"},
      {376, "KEL_RELOC_386_GOT32X"},
      {377, "KEL_RELOC_X86_64_GOT32"},
      {400, "KEL_RELOC_X86_64_GOTPC32_TLSDESC"},
      {407, "KEL_RELOC_X86_64_REX_GOTPCRELX"},
      {550, "KEL_RELOC_CTOR"},
      {1381, "KEL_RELOC_VTABLE_INHERIT"},
      {1382, "KEL_RELOC_VTABLE_ENTRY"},
      {2181, "@@overflow: KEL_RELOC_UNUSED@@"},
      // Rows of other processors' codes keep their place with a generated
      // name.
      {38, "KEL_RELOC_UNNAMED_38"},
      {408, "KEL_RELOC_UNNAMED_408"},
      {2180, "KEL_RELOC_UNNAMED_2180"},
  };
  for (auto [code, name] : rows)
    EXPECT_STREQ(kel_get_reloc_code_name(code), name) << "row " << code;
  // The count is itself the first number past the table, so it must give null, not a stray row.
  EXPECT_EQ(kel_get_reloc_code_name(KEL_RELOC_CODE_COUNT), nullptr);
  EXPECT_EQ(kel_get_reloc_code_name(UINT32_MAX), nullptr);
  EXPECT_STREQ(kel_get_reloc_code_name(KEL_RELOC_CTOR), "KEL_RELOC_CTOR");
  EXPECT_STREQ(kel_get_reloc_code_name(KEL_RELOC_UNUSED),
               "@@overflow: KEL_RELOC_UNUSED@@");
}

TEST(RelocCodeNames, EveryRowIsADistinctCodeName) {
  std::set<std::string> seen;
  for (kel_reloc_code code = 0; code < KEL_RELOC_CODE_COUNT; ++code) {
    const char *name = kel_get_reloc_code_name(code);
    // Fatal, because a null name would otherwise reach strncmp and the std::string built for the
    // set.
    ASSERT_NE(name, nullptr) << "row " << code;
    // The first and last rows are markers written between @@ signs, so they are exempt from the
    // prefix rule.
    if (code != 0 && code != KEL_RELOC_UNUSED)
      EXPECT_EQ(std::strncmp(name, "KEL_RELOC_", 10), 0) << name;
    EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
  }
}

// Every code the back ends name must have that name in the table: the table
// and the header are the two views of one numbering.
TEST(RelocCodeNames, AgreeWithTheBackEndCodes) {
  std::ifstream in(KEL_SOURCE_DIR "/include/kel/reloc-codes.h");
  if (!in) GTEST_SKIP() << "kel/reloc-codes.h not present";
  // Takes defines whose value is a plain decimal number with an optional u, so "#define
  // KEL_RELOC_CTOR 550u" yields the name and "550". Lines with anything after the number do not
  // match and are passed over.
  const std::regex define(R"(^\s*#\s*define\s+(KEL_RELOC_\w+)\s+(\d+)u?\s*$)");
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, define)) continue;
    unsigned long code = std::stoul(m[2].str());
    std::string macro = m[1].str();
    // Stops before the lookup, since a code past the table gives a null name that cannot be
    // compared with a std::string.
    ASSERT_LT(code, KEL_RELOC_CODE_COUNT) << macro;
    const char *name = kel_get_reloc_code_name(static_cast<kel_reloc_code>(code));
    if (macro == "KEL_RELOC_UNUSED")
      EXPECT_STREQ(name, "@@overflow: KEL_RELOC_UNUSED@@");
    else if (macro == "KEL_RELOC_UNINITIALIZED")
      EXPECT_STREQ(name, "@@uninitialized@@");
    else
      EXPECT_EQ(macro, name) << "code " << code;
    ++checked;
  }
  // Without this, a header whose defines no longer fit the pattern would pass with nothing
  // compared.
  EXPECT_GT(checked, 0);
}

// ---- The default type lookup reports through the assertion handler ----

int g_asserts;
void count_assert(const char *, const char *, const char *, int) {
  ++g_asserts;
}

kel_arch_info arch_with(int bits) {
  kel_arch_info a{};
  a.bits_per_word = bits;
  a.bits_per_address = bits;
  a.bits_per_byte = 8;
  a.arch_name = "test";
  a.printable_name = "test";
  return a;
}

struct DefaultLookupCase {
  kel_reloc_code code;
  int address_bits;
  const kel_reloc_howto *howto;
  bool asserts;
};

TEST(RelocDefaultLookup, OnlyTheConstructorCode) {
  // At 64 bits the lookup both returns the 32-bit howto and reports, so the result and the report
  // are checked separately.
  const DefaultLookupCase cases[] = {
      {KEL_RELOC_CTOR, 32, &_kel_reloc_howto_vrt32, false},
      {KEL_RELOC_CTOR, 64, &_kel_reloc_howto_vrt32, true},
      {KEL_RELOC_CTOR, 16, nullptr, true},
      {KEL_RELOC_CTOR, 8, nullptr, true},
      {2, 32, nullptr, true},
      {KEL_RELOC_UNUSED, 32, nullptr, true},
  };
  kel_assert_handler_type old = kel_set_assert_handler(count_assert);
  for (const DefaultLookupCase &c : cases) {
    kel_arch_info arch = arch_with(c.address_bits);
    kel obj{};
    obj.architecture = &arch;
    // Reset for each case, so a report from one row cannot satisfy the next.
    g_asserts = 0;
    EXPECT_EQ(kel_default_reloc_type_lookup(&obj, c.code), c.howto)
        << "code " << c.code << ", " << c.address_bits << " bits";
    EXPECT_EQ(g_asserts > 0, c.asserts)
        << "code " << c.code << ", " << c.address_bits << " bits";
  }
  kel_set_assert_handler(old);
}

// ---- Generic link-slot fillers ----

std::string g_report;
// Keeps the format string as it is and ignores the arguments, so expected text is compared
// unexpanded.
void capture(const char *format, ...) { g_report += format; }

TEST(RelocGenericFillers, SectionFlagsAreNotSupported) {
  kel_error_handler_type old = kel_set_error_handler(capture);
  g_report.clear();
  EXPECT_TRUE(kel_generic_lookup_section_flags(nullptr, nullptr, nullptr));
  EXPECT_EQ(g_report, "");
  // The int just supplies a non-null address: null means no flags were asked for and succeeds
  // silently, anything else is refused with a message.
  int flags_record = 0;
  EXPECT_FALSE(kel_generic_lookup_section_flags(
      nullptr, reinterpret_cast<kel_flag_info *>(&flags_record), nullptr));
  EXPECT_EQ(g_report, "INPUT_SECTION_FLAGS are not supported.\n");
  kel_set_error_handler(old);

  EXPECT_TRUE(kel_generic_gc_sections(nullptr, nullptr));
  EXPECT_TRUE(kel_generic_merge_sections(nullptr, nullptr));
}

}  // namespace
