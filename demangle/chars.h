// Character classes of mangled names, read from the support library's
// constant tables: ASCII only, independent of the locale.
#pragma once

#include "kel/support-ctype.h"

namespace kel_demangler {

inline bool is_digit(char c) { return KEL_ISDIGIT(c); }
inline bool is_lower(char c) { return KEL_ISLOWER(c); }
inline bool is_upper(char c) { return KEL_ISUPPER(c); }
inline bool is_xdigit(char c) { return KEL_ISXDIGIT(c); }
inline bool is_print(char c) { return KEL_ISPRINT(c); }
// The value of a hexadecimal digit of either case.
inline int hex_value(char c) { return (int)KEL_HEX_VALUE(c); }

}  // namespace kel_demangler
