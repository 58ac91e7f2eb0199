/* Constant character tables: class masks, case mapping and hexadecimal
   values for bytes 0-255.  ASCII only, never dependent on the locale; bytes
   128-255 belong to no class and map to themselves.  C-compatible.  */
#ifndef KEL_SUPPORT_CTYPE_H
#define KEL_SUPPORT_CTYPE_H

#include "kel/kel-config.h"

KEL_BEGIN_DECLS

enum {
  _sch_isblank = 0x0001,  /* tab, space */
  _sch_iscntrl = 0x0002,  /* 0-31, 127 */
  _sch_isdigit = 0x0004,  /* 0-9 */
  _sch_islower = 0x0008,  /* a-z */
  _sch_isprint = 0x0010,  /* 32-126 */
  _sch_ispunct = 0x0020,  /* printable, not alphanumeric or space */
  _sch_isspace = 0x0040,  /* tab, LF, VT, FF, CR, space */
  _sch_isupper = 0x0080,  /* A-Z */
  _sch_isxdigit = 0x0100, /* 0-9, A-F, a-f */
  _sch_isidst = 0x0200,   /* A-Z, a-z, _ */
  _sch_isvsp = 0x0400,    /* LF, CR */
  _sch_isnvsp = 0x0800,   /* NUL, tab, VT, FF, space */

  _sch_isalpha = _sch_isupper | _sch_islower,
  _sch_isalnum = _sch_isalpha | _sch_isdigit,
  _sch_isidnum = _sch_isidst | _sch_isdigit,
  _sch_isgraph = _sch_isalnum | _sch_ispunct,
  _sch_iscppsp = _sch_isvsp | _sch_isnvsp
};

KEL_API extern const unsigned short _sch_istable[256];
KEL_API extern const unsigned char _sch_tolower[256];
KEL_API extern const unsigned char _sch_toupper[256];
/* 0-15 for a hexadecimal digit of either case, 99 for every other byte.  */
KEL_API extern const unsigned char _hex_value[256];

/* For callers that expect to initialise _hex_value; it is constant data,
   so this does nothing.  */
KEL_API void hex_init(void);

#define KEL_SCH_TEST(c, bit) ((_sch_istable[(c) & 0xff] & (unsigned short)(bit)) != 0)
#define KEL_ISALPHA(c) KEL_SCH_TEST(c, _sch_isalpha)
#define KEL_ISALNUM(c) KEL_SCH_TEST(c, _sch_isalnum)
#define KEL_ISBLANK(c) KEL_SCH_TEST(c, _sch_isblank)
#define KEL_ISCNTRL(c) KEL_SCH_TEST(c, _sch_iscntrl)
#define KEL_ISDIGIT(c) KEL_SCH_TEST(c, _sch_isdigit)
#define KEL_ISGRAPH(c) KEL_SCH_TEST(c, _sch_isgraph)
#define KEL_ISLOWER(c) KEL_SCH_TEST(c, _sch_islower)
#define KEL_ISPRINT(c) KEL_SCH_TEST(c, _sch_isprint)
#define KEL_ISPUNCT(c) KEL_SCH_TEST(c, _sch_ispunct)
#define KEL_ISSPACE(c) KEL_SCH_TEST(c, _sch_isspace)
#define KEL_ISUPPER(c) KEL_SCH_TEST(c, _sch_isupper)
#define KEL_ISXDIGIT(c) KEL_SCH_TEST(c, _sch_isxdigit)
#define KEL_ISIDNUM(c) KEL_SCH_TEST(c, _sch_isidnum)
#define KEL_ISIDST(c) KEL_SCH_TEST(c, _sch_isidst)
#define KEL_IS_VSPACE(c) KEL_SCH_TEST(c, _sch_isvsp)
#define KEL_IS_NVSPACE(c) KEL_SCH_TEST(c, _sch_isnvsp)
#define KEL_IS_SPACE_OR_NUL(c) KEL_SCH_TEST(c, _sch_iscppsp)
#define KEL_TOLOWER(c) (_sch_tolower[(c) & 0xff])
#define KEL_TOUPPER(c) (_sch_toupper[(c) & 0xff])
#define KEL_HEX_P(c) (_hex_value[(c) & 0xff] != 99)
#define KEL_HEX_VALUE(c) ((unsigned int)_hex_value[(c) & 0xff])

KEL_END_DECLS

#endif /* KEL_SUPPORT_CTYPE_H */
