// The character tables against the C library's classification in the "C"
// locale, for ASCII, and as no class at all for bytes 128-255.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>

#include "kel/support.h"

namespace {

TEST(CharTables, MatchClassicAsciiAndIgnoreLocale) {
  // A locale that classifies high bytes must not change the tables.
  std::setlocale(LC_ALL, "C.UTF-8");
  for (int c = 0; c < 256; ++c) {
    const bool ascii = c < 128;
    auto want = [&](int (*f)(int)) { return ascii && f(c) != 0; };
    const unsigned short m = _sch_istable[c];
    SCOPED_TRACE(c);
    EXPECT_EQ((m & _sch_isblank) != 0, want(isblank));
    EXPECT_EQ((m & _sch_iscntrl) != 0, want(iscntrl));
    EXPECT_EQ((m & _sch_isdigit) != 0, want(isdigit));
    EXPECT_EQ((m & _sch_islower) != 0, want(islower));
    EXPECT_EQ((m & _sch_isprint) != 0, want(isprint));
    EXPECT_EQ((m & _sch_ispunct) != 0, want(ispunct));
    EXPECT_EQ((m & _sch_isspace) != 0, want(isspace));
    EXPECT_EQ((m & _sch_isupper) != 0, want(isupper));
    EXPECT_EQ((m & _sch_isxdigit) != 0, want(isxdigit));
    EXPECT_EQ((m & _sch_isidst) != 0, want(isalpha) || c == '_');
    EXPECT_EQ((m & _sch_isvsp) != 0, c == '\n' || c == '\r');
    EXPECT_EQ((m & _sch_isnvsp) != 0, c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ');
    EXPECT_EQ(KEL_ISALNUM(c), want(isalnum));
    EXPECT_EQ(KEL_ISGRAPH(c), want(isgraph));
    EXPECT_EQ(_sch_tolower[c], ascii ? std::tolower(c) : c);
    EXPECT_EQ(_sch_toupper[c], ascii ? std::toupper(c) : c);
    EXPECT_EQ(KEL_TOLOWER(c - 256), _sch_tolower[c]);  // negative char values index by byte
    int hex = 99;
    if (ascii && std::isxdigit(c)) hex = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    EXPECT_EQ(_hex_value[c], hex);
    EXPECT_EQ(KEL_HEX_P(c), hex != 99);
  }
  std::setlocale(LC_ALL, "C");
  hex_init();
  EXPECT_EQ(_hex_value[unsigned{'f'}], 15);
}

}  // namespace
