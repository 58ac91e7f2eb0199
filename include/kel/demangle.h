/* Symbol demangling: option bits, styles, the V3-ABI component tree and
   parse state, and the exported demangling entry points.  C-compatible.  */
#ifndef KEL_DEMANGLE_H
#define KEL_DEMANGLE_H

#include <stddef.h>
#include <stdint.h>

#include "kel/kel-config.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

/* ---- Option bits ---- */

#define DEMANGLE_NO_OPTS 0
#define DEMANGLE_PARAMS 0x1
#define DEMANGLE_ANSI 0x2
#define DEMANGLE_JAVA 0x4
#define DEMANGLE_VERBOSE 0x8
#define DEMANGLE_TYPES 0x10
#define DEMANGLE_RETURN_TYPE_AFTER 0x20
#define DEMANGLE_NO_RETURN_TYPE 0x40
#define DEMANGLE_NO_LIMITS 0x20000

/* The bits of an option word that select a style.  */
#define DEMANGLE_STYLE_MASK 0x1ff04

/* ---- Styles ---- */

#define DEMANGLE_STYLE_NONE (-1)
#define DEMANGLE_STYLE_UNKNOWN 0
#define DEMANGLE_STYLE_AUTO 0x100
#define DEMANGLE_STYLE_VOR 0x200
#define DEMANGLE_STYLE_LUCID 0x400
#define DEMANGLE_STYLE_ARM 0x800
#define DEMANGLE_STYLE_HP 0x1000
#define DEMANGLE_STYLE_EDG 0x2000
#define DEMANGLE_STYLE_VOR_V3 0x4000
#define DEMANGLE_STYLE_JAVA DEMANGLE_JAVA
#define DEMANGLE_STYLE_VADA 0x8000
#define DEMANGLE_STYLE_DLANG 0x10000

/* One named style; the table ends with a row of nulls.  */
typedef struct demangling_style_entry {
  const char *name;
  int style;
  const char *doc;
} demangling_style_entry;

extern KEL_API const demangling_style_entry sundries_demanglers[];

/* The style used when an option word carries no style bit.  */
extern KEL_API int current_demangling_style;

KEL_API int cplus_demangle_set_style(int style);
KEL_API int cplus_demangle_name_to_style(const char *name);
KEL_API void set_cplus_marker_for_demangling(int ch);

/* General entry point: a heap string the caller frees, or null.  */
KEL_API char *cplus_demangle(const char *mangled, int options);

/* Ada names: the dotted Ada name, or the name in angle brackets when it is
   not recognised; never null.  The caller frees it.  OPTIONS is unused.  */
KEL_API char *ada_demangle(const char *mangled, int options);

/* D names ("_D" prefix): the qualified name with template arguments and
   parameter lists, or null.  The caller frees it.  OPTIONS is unused.  */
KEL_API char *dlang_demangle(const char *mangled, int options);

/* Older C++ schemes: the readable name of operator OPNAME written into
   RESULT (1), or RESULT emptied (0).  RESULT must hold the readable name,
   which for a conversion operator can be as long as OPNAME's type text.  */
KEL_API int cplus_demangle_opname(const char *opname, char *result, int options);
/* Older C++ schemes: the code of the operator printed as OPNAME, matched
   against the ANSI or the long codes by OPTIONS' DEMANGLE_ANSI bit, or
   null.  */
KEL_API const char *cplus_mangle_opname(const char *opname, int options);

/* ---- V3-ABI component tree ---- */

enum demangle_component_type {
  DC_NAME = 0,
  DC_QUALIFIED_NAME = 1,
  DC_LOCAL_NAME = 2,
  DC_TYPED_NAME = 3,
  DC_TEMPLATE = 4,
  DC_TEMPLATE_PARAM = 5,
  DC_FUNCTION_PARAM = 6,
  DC_CTOR = 7,
  DC_DTOR = 8,
  DC_VTABLE = 9,
  DC_VTT = 10,
  DC_CONSTRUCTION_VTABLE = 11,
  DC_TYPEINFO = 12,
  DC_TYPEINFO_NAME = 13,
  DC_TYPEINFO_FUNCTION = 14,
  DC_THUNK = 15,
  DC_VIRTUAL_THUNK = 16,
  DC_COVARIANT_THUNK = 17,
  DC_JAVA_CLASS = 18,
  DC_GUARD_VARIABLE = 19,
  DC_TLS_INIT = 20,
  DC_TLS_WRAPPER = 21,
  DC_REFERENCE_TEMPORARY = 22,
  DC_HIDDEN_ALIAS = 23,
  DC_STD_SUBSTITUTION = 24,
  DC_RESTRICT = 25,
  DC_VOLATILE = 26,
  DC_CONST = 27,
  DC_RESTRICT_THIS = 28,
  DC_VOLATILE_THIS = 29,
  DC_CONST_THIS = 30,
  DC_REFERENCE_THIS = 31,
  DC_RVALUE_REFERENCE_THIS = 32,
  DC_VENDOR_QUALIFIER = 33,
  DC_POINTER = 34,
  DC_REFERENCE = 35,
  DC_RVALUE_REFERENCE = 36,
  DC_COMPLEX = 37,
  DC_IMAGINARY = 38,
  DC_BUILTIN_TYPE = 39,
  DC_VENDOR_TYPE = 40,
  DC_FUNCTION_TYPE = 41,
  DC_ARRAY_TYPE = 42,
  DC_MEMBER_POINTER_TYPE = 43,
  DC_FIXED_POINT_TYPE = 44,
  DC_VECTOR_TYPE = 45,
  DC_ARG_LIST = 46,
  DC_TEMPLATE_ARG_LIST = 47,
  DC_INITIALIZER_LIST = 48,
  DC_OPERATOR = 49,
  DC_EXTENDED_OPERATOR = 50,
  DC_CAST = 51,
  DC_CONVERSION = 52,
  DC_NULLARY = 53,
  DC_UNARY = 54,
  DC_BINARY = 55,
  DC_BINARY_ARGS = 56,
  DC_TRINARY = 57,
  DC_TRINARY_ARG1 = 58,
  DC_TRINARY_ARG2 = 59,
  DC_LITERAL = 60,
  DC_NEGATIVE_LITERAL = 61,
  DC_JAVA_RESOURCE = 62,
  DC_COMPOUND_NAME = 63,
  DC_CHARACTER = 64,
  DC_NUMBER = 65,
  DC_DECLTYPE = 66,
  DC_GLOBAL_CONSTRUCTORS = 67,
  DC_GLOBAL_DESTRUCTORS = 68,
  DC_LAMBDA = 69,
  DC_DEFAULT_ARG = 70,
  DC_UNNAMED_TYPE = 71,
  DC_TRANSACTION_CLONE = 72,
  DC_NONTRANSACTION_CLONE = 73,
  DC_PACK_EXPANSION = 74,
  DC_TAGGED_NAME = 75,
  DC_TRANSACTION_SAFE = 76,
  DC_CLONE = 77
};

/* Constructor and destructor kinds.  */
enum { CTOR_COMPLETE = 1, CTOR_BASE = 2, CTOR_ALLOCATING = 3, CTOR_UNIFIED = 4, CTOR_GROUP = 5 };
enum { DTOR_DELETING = 1, DTOR_COMPLETE = 2, DTOR_BASE = 3, DTOR_UNIFIED = 4, DTOR_GROUP = 5 };

/* How a literal of a builtin type prints.  */
enum {
  LITERAL_PLAIN = 0,
  LITERAL_INT = 1,
  LITERAL_UNSIGNED = 2,
  LITERAL_LONG = 3,
  LITERAL_UNSIGNED_LONG = 4,
  LITERAL_LONG_LONG = 5,
  LITERAL_UNSIGNED_LONG_LONG = 6,
  LITERAL_BOOL = 7,
  LITERAL_FLOAT = 8,
  LITERAL_VOID = 9
};

/* One row of cplus_demangle_operators.  */
typedef struct demangle_operator_info {
  const char *code;
  const char *name;
  int len;
  int args;
} demangle_operator_info;

/* One row of cplus_demangle_builtin_types.  */
typedef struct demangle_builtin_type_info {
  const char *name;
  int len;
  const char *java_name;
  int java_len;
  int print;
} demangle_builtin_type_info;

/* 61 operator rows sorted by code, then a row of nulls.  */
extern KEL_API const demangle_operator_info cplus_demangle_operators[];
/* 34 rows: "a" to "z", then the two-letter "D" codes.  */
extern KEL_API const demangle_builtin_type_info cplus_demangle_builtin_types[];

typedef struct demangle_component demangle_component;

struct demangle_component {
  int type; /* enum demangle_component_type */
  union {
    struct { const char *s; int len; } s_name;
    struct { const demangle_operator_info *op; } s_operator;
    struct { int args; demangle_component *name; } s_extended_operator;
    struct { int kind; demangle_component *name; } s_ctor;
    struct { int kind; demangle_component *name; } s_dtor;
    struct { const demangle_builtin_type_info *type; } s_builtin;
    struct { const char *string; int len; } s_string;
    struct { int64_t number; } s_number;
    struct { int character; } s_character;
    struct { demangle_component *length; short accum; short sat; } s_fixed;
    struct { demangle_component *sub; int num; } s_unary_num;
    struct { demangle_component *left; demangle_component *right; } s_binary;
  } u;
};

/* The parser's state.  The last field is the nesting depth of the parser's
   recursion, bounded so that hostile input cannot exhaust the stack.  */
typedef struct demangle_parse_state {
  const char *s;
  const char *send;
  int options;
  const char *n;
  demangle_component *comps;
  int next_comp;
  int num_comps;
  demangle_component **subs;
  int next_sub;
  int num_subs;
  int did_subs;
  demangle_component *last_name;
  int expansion;
  int is_expression;
  int is_conversion;
  int recursion_level;
  int parse_depth;
} demangle_parse_state;

/* Receives printed text in chunks; the text is NUL-terminated at len.  */
typedef void (*demangle_output_callback)(const char *text, size_t len, void *opaque);

KEL_API void cplus_demangle_init_info(const char *mangled, int options, size_t len,
                                      demangle_parse_state *di);
KEL_API demangle_component *cplus_demangle_mangled_name(demangle_parse_state *di, int top_level);
KEL_API demangle_component *cplus_demangle_type(demangle_parse_state *di);

KEL_API int cplus_demangle_fill_name(demangle_component *p, const char *s, int len);
KEL_API int cplus_demangle_fill_extended_operator(demangle_component *p, int args,
                                                  demangle_component *name);
KEL_API int cplus_demangle_fill_ctor(demangle_component *p, int kind, demangle_component *name);
KEL_API int cplus_demangle_fill_dtor(demangle_component *p, int kind, demangle_component *name);

KEL_API char *cplus_demangle_v3(const char *mangled, int options);
KEL_API int cplus_demangle_v3_callback(const char *mangled, int options,
                                       demangle_output_callback callback, void *opaque);
KEL_API char *java_demangle_v3(const char *mangled);
KEL_API int java_demangle_v3_callback(const char *mangled, demangle_output_callback callback,
                                      void *opaque);
KEL_API int cplus_demangle_print_callback(int options, const demangle_component *tree,
                                          demangle_output_callback callback, void *opaque);
KEL_API char *cplus_demangle_print(int options, const demangle_component *tree, int estimate,
                                   size_t *allocated);

/* Constructor (destructor) kind of a mangled name, 0 when it is none.  */
KEL_API int is_vor_v3_mangled_ctor(const char *name);
KEL_API int is_vor_v3_mangled_dtor(const char *name);

/* ---- The core's demangling entry ---- */

/* Demangles a symbol NAME of object OBJ (which may be null): the target's
   leading character, a prefix of '.' and '$' characters and a suffix from
   the first '@' are kept out of the demangling and put back around the
   result.  A heap string the caller frees, or null.  */
KEL_API char *kel_demangle(kel *obj, const char *name, int options);

KEL_END_DECLS

#endif /* KEL_DEMANGLE_H */
