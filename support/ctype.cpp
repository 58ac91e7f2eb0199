// The constant character tables: built at compile time from ASCII rules,
// never from the locale.
#include "kel/support-ctype.h"

namespace {

// Classifies and converts byte values by fixed ASCII ranges, and stores the results in four
// 256-entry tables indexed by the byte. The small range tests feed the functions that compute one
// entry each, and the KEL_T macros call such a function for every index while compiling. The
// tables are therefore constant and need no set-up call before use.
constexpr bool is_upper(unsigned c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
constexpr bool is_print(unsigned c) { return c >= 32 && c <= 126; }

// The classes overlap, so bits are gathered rather than chosen: a tab ends up blank, control,
// space and non-vertical space. Values from 128 up match no test and get 0.
constexpr unsigned short char_class(unsigned c) {
  unsigned short m = 0;
  if (c == '\t' || c == ' ') m |= _sch_isblank;
  if (c < 32 || c == 127) m |= _sch_iscntrl;
  if (is_digit(c)) m |= _sch_isdigit | _sch_isxdigit;
  if (is_lower(c)) m |= _sch_islower | _sch_isidst;
  if (is_upper(c)) m |= _sch_isupper | _sch_isidst;
  if (is_print(c)) m |= _sch_isprint;
  if (is_print(c) && c != ' ' && !is_digit(c) && !is_lower(c) && !is_upper(c)) m |= _sch_ispunct;
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') m |= _sch_isspace;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) m |= _sch_isxdigit;
  if (c == '_') m |= _sch_isidst;
  if (c == '\n' || c == '\r') m |= _sch_isvsp;
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ') m |= _sch_isnvsp;
  return m;
}

constexpr unsigned char to_lower(unsigned c) {
  return static_cast<unsigned char>(is_upper(c) ? c - 'A' + 'a' : c);
}

constexpr unsigned char to_upper(unsigned c) {
  return static_cast<unsigned char>(is_lower(c) ? c - 'a' + 'A' : c);
}

constexpr unsigned char hex_digit_value(unsigned c) {
  if (is_digit(c)) return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  // Marks a non-digit; real digit values stop at 15, so a caller can test for validity with one
  // comparison.
  return 99;
}

}  // namespace

// Expands F over the byte values 0-255 as an initialiser list.
#define KEL_T4(f, b) f(b), f(b + 1), f(b + 2), f(b + 3)
// The base is passed on without parentheses, which works because it is only ever added to.
#define KEL_T16(f, b) KEL_T4(f, b), KEL_T4(f, b + 4), KEL_T4(f, b + 8), KEL_T4(f, b + 12)
#define KEL_T64(f, b) KEL_T16(f, b), KEL_T16(f, b + 16), KEL_T16(f, b + 32), KEL_T16(f, b + 48)
#define KEL_T256(f) KEL_T64(f, 0u), KEL_T64(f, 64u), KEL_T64(f, 128u), KEL_T64(f, 192u)

extern "C" {

KEL_API extern constexpr unsigned short _sch_istable[256] = {KEL_T256(char_class)};
KEL_API extern constexpr unsigned char _sch_tolower[256] = {KEL_T256(to_lower)};
KEL_API extern constexpr unsigned char _sch_toupper[256] = {KEL_T256(to_upper)};
KEL_API extern constexpr unsigned char _hex_value[256] = {KEL_T256(hex_digit_value)};

// Kept callable for users such as verilog_mkobject; _hex_value is already filled at compile time.
KEL_API void hex_init(void) {}

}  // extern "C"

static_assert(_sch_istable[unsigned{'a'}] == (_sch_islower | _sch_isxdigit | _sch_isprint | _sch_isidst));
static_assert(_sch_istable[0] == (_sch_iscntrl | _sch_isnvsp));
// Bytes outside ASCII have no class, convert to themselves and are no hex digit.
static_assert(_sch_istable[200] == 0 && _sch_tolower[200] == 200 && _hex_value[200] == 99);
static_assert(_sch_tolower[unsigned{'Q'}] == 'q' && _sch_toupper[unsigned{'q'}] == 'Q' && _hex_value[unsigned{'F'}] == 15);
