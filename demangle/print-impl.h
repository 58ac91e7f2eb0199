// Internal interface of the V3-ABI printer, shared by its core (output,
// names, templates, expressions; print.cpp) and the declarators (types that
// print inside out; print-declarators.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "demangle/v3.h"

namespace kel_demangler {

using comp = demangle_component;

struct copy_chunk;

struct print_template {
  print_template *next;
  const comp *template_decl;
};

struct print_modifier {
  print_modifier *next;
  const comp *mod;
  int printed;
  print_template *templates;
};

struct print_stack_entry {
  const comp *dc;
  print_stack_entry *parent;
};

struct saved_scope {
  const comp *container;
  print_template *templates;
};

struct demangle_print_state {
  char buf[256];
  unsigned len;
  char last_char;
  demangle_output_callback callback;
  void *opaque;
  print_template *templates;
  print_modifier *modifiers;
  int failed;
  int depth;
  int pack_index;
  unsigned long flush_count;
  print_stack_entry *component_stack;
  saved_scope *saved_scopes;
  int next_saved_scope;
  int num_saved_scopes;
  print_template *copy_templates;
  int next_copy_template;
  int num_copy_templates;
  const comp *current_template;
  // Set while a closure's own parameter list prints: a template parameter
  // there is one of a generic lambda's invented parameters and prints as
  // "auto".
  bool in_lambda_signature;
  // Budgets and pool growth.
  unsigned long steps;
  bool may_grow;
  bool scopes_on_heap;
  copy_chunk *chunks;
};

inline void fail(demangle_print_state *dpi) { dpi->failed = 1; }

// Pushes REC, a pending modifier MOD not printed yet, on the modifier list
// (with the template list now in scope).
inline void push_modifier(demangle_print_state *dpi, print_modifier *rec, const comp *mod) {
  rec->next = dpi->modifiers;
  dpi->modifiers = rec;
  rec->mod = mod;
  rec->printed = 0;
  rec->templates = dpi->templates;
}

void flush(demangle_print_state *dpi);

inline void append_char(demangle_print_state *dpi, char c) {
  if (dpi->len == sizeof(dpi->buf) - 1) flush(dpi);
  dpi->buf[dpi->len++] = c;
  dpi->last_char = c;
}

void append_buffer(demangle_print_state *dpi, const char *s, size_t l);
void append_num(demangle_print_state *dpi, int64_t n);

inline void append_string(demangle_print_state *dpi, const char *s) {
  append_buffer(dpi, s, strlen(s));
}

inline char last_char(const demangle_print_state *dpi) { return dpi->last_char; }


// ---- Printer core (print.cpp) ----

const comp *index_template_argument(const comp *args, int64_t i);
const comp *lookup_template_argument(demangle_print_state *dpi, const comp *dc);
saved_scope *get_saved_scope(demangle_print_state *dpi, const comp *container);
void save_scope(demangle_print_state *dpi, const comp *container);
// The separator of a qualified or local name ("::", "." in Java mode),
// with the "{default arg#N}::" scope of a default argument on the right;
// returns the entity that follows.
const comp *print_scope_separator(demangle_print_state *dpi, int options, const comp *right);
void print_comp(demangle_print_state *dpi, int options, const comp *dc);

// ---- Declarators (print-declarators.cpp) ----

// DC_TYPED_NAME: a function's name with its type, the function qualifiers
// of the name printed after the parameter list.
void print_typed_name(demangle_print_state *dpi, int options, const comp *dc);
// DC_FUNCTION_TYPE and DC_ARRAY_TYPE, with the pending modifiers in their
// declarator position.
void print_function_node(demangle_print_state *dpi, int options, const comp *dc);
void print_array_node(demangle_print_state *dpi, int options, const comp *dc);
// DC_REFERENCE and DC_RVALUE_REFERENCE, collapsing references reached
// through template parameters.
void print_reference(demangle_print_state *dpi, int options, const comp *dc);
// DC_RESTRICT, DC_VOLATILE and DC_CONST: printed once when the same
// qualifier is already pending.
void print_cv_qualified(demangle_print_state *dpi, int options, const comp *dc);
// Modifiers over their left operand (pointers, complex and imaginary
// types, vendor qualifiers, function qualifiers) and over their right
// operand (pointers to members, vectors).
void print_modified_left(demangle_print_state *dpi, int options, const comp *dc);
void print_modified_right(demangle_print_state *dpi, int options, const comp *dc);
// DC_FIXED_POINT_TYPE.
void print_fixed_point_type(demangle_print_state *dpi, int options, const comp *dc);

}  // namespace kel_demangler
