// Internal interface of the V3-ABI demangler: node constructors, the
// parser productions shared by the name and type halves, and the printer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demangle/chars.h"
#include "kel/demangle.h"

namespace kel_demangler {

// Limits.  Names beyond the length limit are refused unless the caller lifts
// the limits; the printer's nesting limit always applies.
inline constexpr int max_name_length = 1024;
// Rows of cplus_demangle_operators before the terminating row.
inline constexpr int operator_count = 61;
inline constexpr int function_type_depth_limit = 2048;
inline constexpr int print_depth_limit = 1024;
// Nesting of the parser's recursive productions (types, expressions and
// encodings); it keeps hostile names from exhausting the stack.
inline constexpr int parse_depth_limit = 4096;
// Every print runs under a work and an output budget, so that names whose
// shared substitutions expand exponentially fail instead of running away.
inline constexpr unsigned long print_step_budget = 1ul << 21;
inline constexpr unsigned long print_output_budget = 1ul << 20;

// The "this" qualifiers that sit above a function type or member function.
constexpr bool is_fnqual(int t) {
  return t == DC_RESTRICT_THIS || t == DC_VOLATILE_THIS || t == DC_CONST_THIS ||
         t == DC_REFERENCE_THIS || t == DC_RVALUE_REFERENCE_THIS || t == DC_TRANSACTION_SAFE;
}

inline demangle_component *&d_left(demangle_component *dc) { return dc->u.s_binary.left; }
inline demangle_component *&d_right(demangle_component *dc) { return dc->u.s_binary.right; }
inline const demangle_component *d_left(const demangle_component *dc) {
  return dc->u.s_binary.left;
}
inline const demangle_component *d_right(const demangle_component *dc) {
  return dc->u.s_binary.right;
}

// Node constructors (tree.cpp).
demangle_component *d_make_empty(demangle_parse_state *di);
demangle_component *d_make_comp(demangle_parse_state *di, int type, demangle_component *left,
                                demangle_component *right);
demangle_component *d_make_name(demangle_parse_state *di, const char *s, int len);
demangle_component *d_make_sub(demangle_parse_state *di, const char *s, int len);
demangle_component *d_make_builtin_type(demangle_parse_state *di,
                                        const demangle_builtin_type_info *t);
demangle_component *d_make_operator(demangle_parse_state *di, const demangle_operator_info *op);
demangle_component *d_make_extended_operator(demangle_parse_state *di, int args,
                                             demangle_component *name);
demangle_component *d_make_ctor(demangle_parse_state *di, int kind, demangle_component *name);
demangle_component *d_make_dtor(demangle_parse_state *di, int kind, demangle_component *name);
demangle_component *d_make_number(demangle_parse_state *di, int type, int64_t n);
demangle_component *d_make_character(demangle_parse_state *di, int c);
demangle_component *d_make_numbered(demangle_parse_state *di, int type, demangle_component *sub,
                                    int num);
bool d_add_substitution(demangle_parse_state *di, demangle_component *dc);

// Parser pieces shared by the two halves (parse.cpp).
demangle_component *d_encoding(demangle_parse_state *di, bool top_level);
demangle_component *d_name(demangle_parse_state *di);
demangle_component *d_expression(demangle_parse_state *di);

// Printing (print.cpp): prints a tree through the callback; false when the
// printer recorded a failure.
bool d_print_tree(int options, const demangle_component *dc, demangle_output_callback cb,
                  void *opaque);

}  // namespace kel_demangler
