// The V3-ABI printer: walks a component tree and streams the text through a
// callback in chunks of at most 255 characters.  This part holds the output
// buffer, template arguments and packs, saved scopes, names, templates,
// expressions and literals, and the dispatch over node kinds; the
// declarators are in print-declarators.cpp.
#include <cstdlib>
#include <cstring>

#include "demangle/print-impl.h"

namespace kel_demangler {

// Pools for saved scopes and template copies: a fixed part on the stack,
// grown on the heap only when the caller lifted the limits.
constexpr int stack_scopes = 384;
// A saved_scope and a print_template each hold two pointers, so with 8-byte pointers the two fixed
// pools take about 6 KB and 32 KB of the frame of d_print_tree.
constexpr int stack_copies = 2048;

// A heap block of template copies. Blocks are linked through next and stay where they are until
// d_print_tree frees them, because saved scopes keep pointers into recs.
struct copy_chunk {
  copy_chunk *next;
  print_template recs[1024];
};

// Hands the buffered text to the callback and empties the buffer. At most 255 characters are ever
// held, so the terminator fits at buf[255]; the length passed on does not count it. last_char is
// left alone, which lets spacing decisions look back across a chunk boundary.
void flush(demangle_print_state *dpi) {
  dpi->buf[dpi->len] = '\0';
  dpi->callback(dpi->buf, dpi->len, dpi->opaque);
  dpi->len = 0;
  dpi->flush_count++;
  // Each flush is charged as a full 255 characters, however short the chunk was, so the budget is
  // an upper bound on the text delivered: 100 flushes count as 25500. The chunk that exceeds it
  // has already gone out by then.
  if (dpi->flush_count * 255ul > print_output_budget) fail(dpi);
}

void append_buffer(demangle_print_state *dpi, const char *s, size_t l) {
  // An empty string must leave last_char as it is; without this return the last line would also
  // read buf[-1] whenever the buffer is empty.
  if (l == 0) return;
  while (l > 0) {
    // Flushing happens only when more text is waiting, so a full buffer may remain after the call.
    // With len at 250 and 10 characters to add, 5 are copied, the 255 are flushed and the other 5
    // start the next chunk.
    if (dpi->len == sizeof(dpi->buf) - 1) flush(dpi);
    size_t room = sizeof(dpi->buf) - 1 - dpi->len;
    size_t k = l < room ? l : room;
    memcpy(dpi->buf + dpi->len, s, k);
    dpi->len += (unsigned)k;
    s += k;
    l -= k;
  }
  dpi->last_char = dpi->buf[dpi->len - 1];
}

// Builds the digits backwards from the end of tmp. The longest value, the smallest int64_t, needs
// 19 digits and a sign, which fits in 24 characters.
void append_num(demangle_print_state *dpi, int64_t n) {
  char tmp[24];
  char *p = tmp + sizeof(tmp);
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, whose
  // signed negation would overflow.
  uint64_t v = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
  // The body runs at least once so that zero prints as "0".
  do {
    *--p = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (n < 0) *--p = '-';
  append_buffer(dpi, p, (size_t)(tmp + sizeof(tmp) - p));
}

// ---- Template arguments ----

const comp *index_template_argument(const comp *args, int64_t i) {
  const comp *a;
  // Walks the right-linked list, one cell per argument. For i = 2 it steps over two cells and
  // stops at the third with i at 0; a cell of another kind ends the search with null.
  for (a = args; a != nullptr; a = d_right(a)) {
    if (a->type != DC_TEMPLATE_ARG_LIST) return nullptr;
    if (i <= 0) break;
    --i;
  }
  // Rejects both ways of missing: a negative index stops at the first cell with i still below
  // zero, and an index past the end runs out of cells. The result may still be null when the cell
  // itself has no left operand.
  if (i != 0 || a == nullptr) return nullptr;
  return d_left(a);
}

// Resolves a parameter against the innermost template in scope only, the head of the template
// list. Having no template in scope fails the whole print, while an index out of range just
// returns null and leaves the decision to the caller.
const comp *lookup_template_argument(demangle_print_state *dpi, const comp *dc) {
  if (dpi->templates == nullptr) {
    fail(dpi);
    return nullptr;
  }
  return index_template_argument(d_right(dpi->templates->template_decl), dc->u.s_number.number);
}

// The first template parameter of the pattern that stands for a pack.
const comp *find_pack(demangle_print_state *dpi, const comp *dc, int depth) {
  if (dc == nullptr) return nullptr;
  // The search draws on the same step budget as print_comp, since patterns are searched again each
  // time their expansion prints. Its depth is counted separately, from the 0 passed by
  // print_pack_expansion.
  if (depth > print_depth_limit || ++dpi->steps > print_step_budget) {
    fail(dpi);
    return nullptr;
  }
  switch (dc->type) {
    case DC_TEMPLATE_PARAM: {
      // Without a template in scope the lookup would fail the print, but here it only means that
      // no pack is bound. Inside a lambda signature the parameter belongs to the lambda and must
      // not be matched with the arguments of the enclosing template.
      if (dpi->templates == nullptr || dpi->in_lambda_signature) return nullptr;
      const comp *a = lookup_template_argument(dpi, dc);
      if (a != nullptr && a->type == DC_TEMPLATE_ARG_LIST) return a;
      return nullptr;
    }
    // These kinds end the search. Some of them keep other data in the union than left and right
    // operands, so the default branch must not read them; a nested expansion looks for its own
    // pack when it is printed.
    case DC_PACK_EXPANSION:
    case DC_LAMBDA:
    case DC_NAME:
    case DC_TAGGED_NAME:
    case DC_OPERATOR:
    case DC_BUILTIN_TYPE:
    case DC_STD_SUBSTITUTION:
    case DC_CHARACTER:
    case DC_FUNCTION_PARAM:
    case DC_UNNAMED_TYPE:
    case DC_FIXED_POINT_TYPE:
    case DC_DEFAULT_ARG:
    case DC_NUMBER: return nullptr;
    case DC_EXTENDED_OPERATOR: return find_pack(dpi, dc->u.s_extended_operator.name, depth + 1);
    case DC_CTOR: return find_pack(dpi, dc->u.s_ctor.name, depth + 1);
    case DC_DTOR: return find_pack(dpi, dc->u.s_dtor.name, depth + 1);
    // Left before right, so the first pack found decides how many times the pattern repeats.
    default: {
      const comp *a = find_pack(dpi, d_left(dc), depth + 1);
      if (a != nullptr) return a;
      return find_pack(dpi, d_right(dc), depth + 1);
    }
  }
}

// Whether a pattern inside a closure's own parameter list is one of the
// generic lambda's invented parameters, possibly under pointers,
// references and qualifiers ("auto&&...").
bool names_lambda_parameter(const demangle_print_state *dpi, const comp *dc) {
  if (!dpi->in_lambda_signature) return false;
  // Follows left operands only. The depth bound ends the loop even on a very long chain of
  // qualifiers, and the answer is then false.
  for (int depth = 0; dc != nullptr && depth <= print_depth_limit; depth++) {
    switch (dc->type) {
      case DC_TEMPLATE_PARAM: return true;
      case DC_POINTER:
      case DC_REFERENCE:
      case DC_RVALUE_REFERENCE:
      case DC_RESTRICT:
      case DC_VOLATILE:
      case DC_CONST: dc = d_left(dc); break;
      default: return false;
    }
  }
  return false;
}

// Counts cells up to the first one without a left operand, so an empty pack held as a single cell
// with no argument has length 0.
int pack_length(const comp *dc) {
  int count = 0;
  while (dc != nullptr && dc->type == DC_TEMPLATE_ARG_LIST && d_left(dc) != nullptr) {
    ++count;
    dc = d_right(dc);
  }
  return count;
}

// ---- Saved scopes ----

saved_scope *get_saved_scope(demangle_print_state *dpi, const comp *container) {
  // Scopes are matched by the address of the container, and the earliest one saved wins. The
  // pointer returned is into an array that save_scope may move, so it must not be kept across a
  // call to that function.
  for (int i = 0; i < dpi->next_saved_scope; i++)
    if (dpi->saved_scopes[i].container == container) return &dpi->saved_scopes[i];
  return nullptr;
}

// Takes the next free record, or returns null when the pool is used up and may not grow. The
// caller has to fill in both fields, as the records are not initialised.
print_template *new_copy(demangle_print_state *dpi) {
  if (dpi->next_copy_template < dpi->num_copy_templates)
    return &dpi->copy_templates[dpi->next_copy_template++];
  if (!dpi->may_grow) return nullptr;
  copy_chunk *c = static_cast<copy_chunk *>(malloc(sizeof(copy_chunk)));
  if (c == nullptr) return nullptr;
  c->next = dpi->chunks;
  dpi->chunks = c;
  // The new block replaces the exhausted pool as the source of records. The old records stay in
  // use by saved scopes, so nothing is moved or freed here.
  dpi->copy_templates = c->recs;
  dpi->num_copy_templates = (int)(sizeof(c->recs) / sizeof(c->recs[0]));
  // Record 0 is handed out by this very call, so the next one starts at 1.
  dpi->next_copy_template = 1;
  return &c->recs[0];
}

// Records the template list in force at a container so that it can be found later through
// get_saved_scope. The list is copied record by record because its entries can be locals of active
// calls, such as the one in print_conversion, and are gone once those return.
[[gnu::noinline]] void save_scope(demangle_print_state *dpi, const comp *container) {
  if (dpi->next_saved_scope >= dpi->num_saved_scopes) {
    if (!dpi->may_grow) {
      fail(dpi);
      return;
    }
    // Capacity doubles, from 384 to 768 on the first growth.
    int ncap = dpi->num_saved_scopes * 2;
    saved_scope *n;
    // Only a heap array may go to realloc. The first growth leaves the array on the stack of
    // d_print_tree, so it needs a fresh block and a copy of the entries in use.
    if (dpi->scopes_on_heap) {
      n = static_cast<saved_scope *>(
          realloc(dpi->saved_scopes, sizeof(saved_scope) * (size_t)ncap));
    } else {
      n = static_cast<saved_scope *>(malloc(sizeof(saved_scope) * (size_t)ncap));
      if (n != nullptr)
        memcpy(n, dpi->saved_scopes, sizeof(saved_scope) * (size_t)dpi->next_saved_scope);
    }
    // On failure saved_scopes still names the previous array, which stays valid and is released as
    // usual at the end.
    if (n == nullptr) {
      fail(dpi);
      return;
    }
    dpi->saved_scopes = n;
    dpi->scopes_on_heap = true;
    dpi->num_saved_scopes = ncap;
  }
  saved_scope *scope = &dpi->saved_scopes[dpi->next_saved_scope++];
  scope->container = container;
  // Keeping the address of the link to fill next appends each copy at the tail, so the copied list
  // has the same order as the original, innermost template first.
  print_template **link = &scope->templates;
  for (print_template *src = dpi->templates; src != nullptr; src = src->next) {
    print_template *dst = new_copy(dpi);
    if (dst == nullptr) {
      *link = nullptr;
      // The list was closed with null before failing, so even a partial copy can be walked.
      fail(dpi);
      return;
    }
    dst->template_decl = src->template_decl;
    *link = dst;
    link = &dst->next;
  }
  *link = nullptr;
}

// ---- Expressions ----

void print_subexpr(demangle_print_state *dpi, int options, const comp *dc) {
  // Names, qualified names, initializer lists and function parameters stand without parentheses;
  // everything else gets them. A null operand counts as not simple and then fails in print_comp.
  bool simple = dc != nullptr && (dc->type == DC_NAME || dc->type == DC_QUALIFIED_NAME ||
                                  dc->type == DC_INITIALIZER_LIST || dc->type == DC_FUNCTION_PARAM);
  if (!simple) append_char(dpi, '(');
  print_comp(dpi, options, dc);
  if (!simple) append_char(dpi, ')');
}

// Inside an expression an operator shows only its symbol, "+" for instance; going through
// print_comp would give "operator+". Other nodes print in the ordinary way.
void print_expr_op(demangle_print_state *dpi, int options, const comp *dc) {
  if (dc != nullptr && dc->type == DC_OPERATOR)
    append_buffer(dpi, dc->u.s_operator.op->name, (size_t)dc->u.s_operator.op->len);
  else
    print_comp(dpi, options, dc);
}

bool op_code_is(const comp *op, const char *code) {
  return op != nullptr && op->type == DC_OPERATOR && strcmp(op->u.s_operator.op->code, code) == 0;
}

// The codes of dynamic_cast, static_cast, const_cast and reinterpret_cast, which print_binary
// writes with the type in angle brackets.
bool op_is_new_cast(const comp *op) {
  return op_code_is(op, "dc") || op_code_is(op, "sc") || op_code_is(op, "cc") ||
         op_code_is(op, "rc");
}

// ---- Modifiers ----

[[gnu::noinline]] void print_java_identifier(demangle_print_state *dpi, const char *name, int len) {
  const char *end = name + len;
  for (const char *p = name; p < end; ++p) {
    // Decodes escapes of the form "__U" hex digits "_": "__U41_" becomes "A". Anything that does
    // not fit the form, or whose value is 256 or more, is copied through character by character.
    if (end - p > 3 && p[0] == '_' && p[1] == '_' && p[2] == 'U') {
      // The value stops growing once it reaches 0x10000, so a long run of digits cannot overflow
      // it and is still rejected by the test against 256.
      unsigned long c = 0;
      const char *q;
      for (q = p + 3; q < end && is_xdigit(*q); ++q)
        if (c < 0x10000) c = c * 16 + (unsigned long)hex_value(*q);
      // An escape needs at least one digit: "__U_" is plain text.
      if (q > p + 3 && q < end && *q == '_' && c < 256) {
        append_char(dpi, (char)c);
        // p now rests on the closing underscore, and the increment of the loop steps past it.
        p = q;
        continue;
      }
    }
    append_char(dpi, *p);
  }
}

// Spaces keep brackets from running together: a template of operator< reads "operator< <int>", and
// nested lists end in "> >" instead of the token ">>".
void print_template_args_of(demangle_print_state *dpi, int options, const comp *args) {
  if (last_char(dpi) == '<') append_char(dpi, ' ');
  append_char(dpi, '<');
  print_comp(dpi, options, args);
  if (last_char(dpi) == '>') append_char(dpi, ' ');
  append_char(dpi, '>');
}

// The target type of a conversion operator may use parameters of the template that encloses it, so
// current_template, set by print_template_node, is put in scope while the type prints. The record
// lives in this frame and must be off the list before the function returns.
[[gnu::noinline]] void print_conversion(demangle_print_state *dpi, int options, const comp *dc) {
  print_template dpt;
  bool pushed = false;
  if (dpi->current_template != nullptr) {
    dpt.next = dpi->templates;
    dpt.template_decl = dpi->current_template;
    dpi->templates = &dpt;
    pushed = true;
  }
  const comp *target = d_left(dc);
  if (target == nullptr || target->type != DC_TEMPLATE) {
    print_comp(dpi, options, target);
    if (pushed) dpi->templates = dpt.next;
  } else {
    print_comp(dpi, options, d_left(target));
    // The scope is popped before the target's own argument list prints, so those arguments are
    // resolved against the outer templates.
    if (pushed) dpi->templates = dpt.next;
    print_template_args_of(dpi, options, d_right(target));
  }
}

// Integers print in source form with the suffix of their type, so an unsigned long 5 reads "5ul"
// and a negative int reads "-5". A bool of 0 or 1 becomes a word. All other literals, and integer
// values that are not plain names, take the general form "(type)value".
[[gnu::noinline]] void print_literal(demangle_print_state *dpi, int options, const comp *dc) {
  const comp *type = d_left(dc);
  const comp *value = d_right(dc);
  int tp = LITERAL_PLAIN;
  if (type != nullptr && type->type == DC_BUILTIN_TYPE) {
    tp = type->u.s_builtin.type->print;
    switch (tp) {
      case LITERAL_INT:
      case LITERAL_UNSIGNED:
      case LITERAL_LONG:
      case LITERAL_UNSIGNED_LONG:
      case LITERAL_LONG_LONG:
      case LITERAL_UNSIGNED_LONG_LONG:
        if (value != nullptr && value->type == DC_NAME) {
          if (dc->type == DC_NEGATIVE_LITERAL) append_char(dpi, '-');
          print_comp(dpi, options, value);
          switch (tp) {
            case LITERAL_UNSIGNED: append_char(dpi, 'u'); break;
            case LITERAL_LONG: append_char(dpi, 'l'); break;
            case LITERAL_UNSIGNED_LONG: append_string(dpi, "ul"); break;
            case LITERAL_LONG_LONG: append_string(dpi, "ll"); break;
            case LITERAL_UNSIGNED_LONG_LONG: append_string(dpi, "ull"); break;
            default: break;
          }
          return;
        }
        // Leaving the switch here, like a bool other than 0 or 1, falls through to the general
        // cast form below.
        break;
      case LITERAL_BOOL:
        if (value != nullptr && value->type == DC_NAME && value->u.s_name.len == 1 &&
            dc->type == DC_LITERAL) {
          if (value->u.s_name.s[0] == '0') {
            append_string(dpi, "false");
            return;
          }
          if (value->u.s_name.s[0] == '1') {
            append_string(dpi, "true");
            return;
          }
        }
        break;
      default: break;
    }
  }
  append_char(dpi, '(');
  print_comp(dpi, options, type);
  append_char(dpi, ')');
  if (dc->type == DC_NEGATIVE_LITERAL) append_char(dpi, '-');
  // Brackets mark the value of a floating-point literal as its encoded text, not a decimal number.
  if (tp == LITERAL_FLOAT) append_char(dpi, '[');
  print_comp(dpi, options, value);
  if (tp == LITERAL_FLOAT) append_char(dpi, ']');
}

// One small function per group of kinds keeps the frames of the
// recursive print path small.
[[gnu::noinline]] void print_name(demangle_print_state *dpi, int options, const comp *dc) {
  if ((options & DEMANGLE_JAVA) == 0)
    append_buffer(dpi, dc->u.s_name.s, (size_t)dc->u.s_name.len);
  else
    print_java_identifier(dpi, dc->u.s_name.s, dc->u.s_name.len);
}

[[gnu::noinline]] void print_tagged_name(demangle_print_state *dpi, int options, const comp *dc) {
  print_comp(dpi, options, d_left(dc));
  append_string(dpi, "[abi:");
  print_comp(dpi, options, d_right(dc));
  append_char(dpi, ']');
}

// DC_QUALIFIED_NAME, DC_LOCAL_NAME.
const comp *print_scope_separator(demangle_print_state *dpi, int options, const comp *right) {
  if ((options & DEMANGLE_JAVA) == 0)
    append_string(dpi, "::");
  else
    append_char(dpi, '.');
  // For any other right side the node comes back unchanged, so callers can print the result
  // without caring whether a default argument was involved.
  if (right == nullptr || right->type != DC_DEFAULT_ARG) return right;
  append_string(dpi, "{default arg#");
  // The stored number counts from zero and the text from one: 0 gives "{default arg#1}::".
  append_num(dpi, (int64_t)right->u.s_unary_num.num + 1);
  append_string(dpi, "}::");
  return right->u.s_unary_num.sub;
}

[[gnu::noinline]] void print_qualified_name(demangle_print_state *dpi, int options,
                                            const comp *dc) {
  print_comp(dpi, options, d_left(dc));
  const comp *local = print_scope_separator(dpi, options, d_right(dc));
  print_comp(dpi, options, local);
}

[[gnu::noinline]] void print_template_node(demangle_print_state *dpi, int options, const comp *dc) {
  // Saved in a local and restored at the end, so nested templates each see themselves as current
  // while they print.
  const comp *hold_current = dpi->current_template;
  dpi->current_template = dc;
  print_modifier *hold_dpm = dpi->modifiers;
  // Pending modifiers, such as a pointer around this template, belong after the whole name. With
  // the list still in place the declarators printed among the arguments could pick them up there.
  dpi->modifiers = nullptr;
  const comp *dcl = d_left(dc);
  if ((options & DEMANGLE_JAVA) != 0 && dcl != nullptr && dcl->type == DC_NAME &&
      dcl->u.s_name.len == 6 && memcmp(dcl->u.s_name.s, "JArray", 6) == 0) {
    // In Java mode an array is a template named JArray, so JArray<int> reads "int[]".
    print_comp(dpi, options, d_right(dc));
    append_string(dpi, "[]");
  } else {
    print_comp(dpi, options, dcl);
    print_template_args_of(dpi, options, d_right(dc));
  }
  dpi->modifiers = hold_dpm;
  dpi->current_template = hold_current;
}

[[gnu::noinline]] void print_template_param(demangle_print_state *dpi, int options,
                                            const comp *dc) {
  if (dpi->in_lambda_signature) {
    append_string(dpi, "auto");
    return;
  }
  const comp *a = lookup_template_argument(dpi, dc);
  if (a != nullptr && a->type == DC_TEMPLATE_ARG_LIST)
    a = index_template_argument(a, dpi->pack_index);
  if (a == nullptr) {
    fail(dpi);
    return;
  }
  print_template *hold_dpt = dpi->templates;
  // An argument was written outside the template it is passed to, so its own parameters refer to
  // the next scope out. If the current scope stayed in place, an argument that is itself the first
  // parameter would look itself up again until a limit stopped it. A non-null argument implies
  // that templates is non-null.
  dpi->templates = hold_dpt->next;
  print_comp(dpi, options, a);
  dpi->templates = hold_dpt;
}

[[gnu::noinline]] void print_function_param(demangle_print_state *dpi, int options,
                                            const comp *dc) {
  (void)options;
  // Number 0 stands for the object itself; other numbers print as they are, as in "{parm#1}".
  if (dc->u.s_number.number == 0) {
    append_string(dpi, "this");
  } else {
    append_string(dpi, "{parm#");
    append_num(dpi, dc->u.s_number.number);
    append_char(dpi, '}');
  }
}

[[gnu::noinline]] void print_ctor(demangle_print_state *dpi, int options, const comp *dc) {
  print_comp(dpi, options, dc->u.s_ctor.name);
}

[[gnu::noinline]] void print_dtor(demangle_print_state *dpi, int options, const comp *dc) {
  append_char(dpi, '~');
  print_comp(dpi, options, dc->u.s_dtor.name);
}

// Kinds that print as a fixed text followed by their left operand.
struct prefixed_kind {
  int kind;
  const char *text;
};

// A kind that print_comp_inner sends to print_prefixed must have a row here, because append_string
// takes the length of the text and cannot work on null.
constexpr prefixed_kind prefixed_kinds[] = {
    {DC_VTABLE, "vtable for "},
    {DC_VTT, "VTT for "},
    {DC_TYPEINFO, "typeinfo for "},
    {DC_TYPEINFO_NAME, "typeinfo name for "},
    {DC_TYPEINFO_FUNCTION, "typeinfo fn for "},
    {DC_THUNK, "non-virtual thunk to "},
    {DC_VIRTUAL_THUNK, "virtual thunk to "},
    {DC_COVARIANT_THUNK, "covariant return thunk to "},
    {DC_JAVA_CLASS, "java Class for "},
    {DC_GUARD_VARIABLE, "guard variable for "},
    {DC_TLS_INIT, "TLS init function for "},
    {DC_TLS_WRAPPER, "TLS wrapper function for "},
    {DC_HIDDEN_ALIAS, "hidden alias for "},
    {DC_TRANSACTION_CLONE, "transaction clone for "},
    {DC_NONTRANSACTION_CLONE, "non-transaction clone for "},
    {DC_JAVA_RESOURCE, "java resource "},
    {DC_GLOBAL_CONSTRUCTORS, "global constructors keyed to "},
    {DC_GLOBAL_DESTRUCTORS, "global destructors keyed to "},
    {DC_VENDOR_TYPE, ""},
};

// The text of each prefixed kind by kind number; null for other kinds.
struct prefix_texts {
  // Indexed directly by kind number, so no prefixed kind may be numbered above DC_CLONE. The table
  // is built at compile time, where an index out of range is a compile error.
  const char *text[DC_CLONE + 1] = {};
  constexpr prefix_texts() {
    for (const prefixed_kind &p : prefixed_kinds) text[p.kind] = p.text;
  }
};
constexpr prefix_texts prefix_of;

static_assert(prefix_of.text[DC_VTABLE] != nullptr && prefix_of.text[DC_NAME] == nullptr);

[[gnu::noinline]] void print_prefixed(demangle_print_state *dpi, int options, const comp *dc) {
  append_string(dpi, prefix_of.text[dc->type]);
  print_comp(dpi, options, d_left(dc));
}

[[gnu::noinline]] void print_construction_vtable(demangle_print_state *dpi, int options,
                                                 const comp *dc) {
  append_string(dpi, "construction vtable for ");
  print_comp(dpi, options, d_left(dc));
  append_string(dpi, "-in-");
  print_comp(dpi, options, d_right(dc));
}

[[gnu::noinline]] void print_reference_temporary(demangle_print_state *dpi, int options,
                                                 const comp *dc) {
  append_string(dpi, "reference temporary #");
  // The number is the right operand and prints first, ahead of the entity on the left.
  print_comp(dpi, options, d_right(dc));
  append_string(dpi, " for ");
  print_comp(dpi, options, d_left(dc));
}

[[gnu::noinline]] void print_std_substitution(demangle_print_state *dpi, int options,
                                              const comp *dc) {
  (void)options;
  append_buffer(dpi, dc->u.s_string.string, (size_t)dc->u.s_string.len);
}

[[gnu::noinline]] void print_builtin_type(demangle_print_state *dpi, int options, const comp *dc) {
  if ((options & DEMANGLE_JAVA) == 0)
    append_buffer(dpi, dc->u.s_builtin.type->name, (size_t)dc->u.s_builtin.type->len);
  else
    append_buffer(dpi, dc->u.s_builtin.type->java_name, (size_t)dc->u.s_builtin.type->java_len);
}

// DC_ARG_LIST, DC_TEMPLATE_ARG_LIST.
[[gnu::noinline]] void print_arg_list(demangle_print_state *dpi, int options, const comp *dc) {
  if (d_left(dc) != nullptr) print_comp(dpi, options, d_left(dc));
  if (d_right(dc) != nullptr) {
    // Makes room for both characters of the separator in the current chunk, since text already
    // given to the callback cannot be taken back. At 253 characters they just fit; from 254 on the
    // buffer is flushed first.
    if (dpi->len >= sizeof(dpi->buf) - 2) flush(dpi);
    // Kept so that dropping the separator also restores what the spacing checks see: after "A<int,
    // " is cut back, the last character must be "t" again, not a space.
    char before = dpi->last_char;
    append_string(dpi, ", ");
    unsigned len = dpi->len;
    unsigned long flush_count = dpi->flush_count;
    print_comp(dpi, options, d_right(dc));
    // Both tests are needed, because a flush during the call could leave len at the same value
    // although text was printed.
    if (dpi->flush_count == flush_count && dpi->len == len) {
      // An empty pack printed nothing: drop the separator again.
      dpi->len -= 2;
      dpi->last_char = before;
    }
  }
}

[[gnu::noinline]] void print_initializer_list(demangle_print_state *dpi, int options,
                                              const comp *dc) {
  if (d_left(dc) != nullptr) print_comp(dpi, options, d_left(dc));
  append_char(dpi, '{');
  print_comp(dpi, options, d_right(dc));
  append_char(dpi, '}');
}

[[gnu::noinline]] void print_operator(demangle_print_state *dpi, int options, const comp *dc) {
  (void)options;
  const demangle_operator_info *op = dc->u.s_operator.op;
  append_string(dpi, "operator");
  // A word operator needs a space, as in "operator new", while a symbol follows directly, as in
  // "operator+".
  if (is_lower(op->name[0])) append_char(dpi, ' ');
  int len = op->len;
  // A trailing space in the name serves expressions, where an operand follows; as a function name
  // it is cut off.
  if (len > 0 && op->name[len - 1] == ' ') --len;
  append_buffer(dpi, op->name, (size_t)len);
}

[[gnu::noinline]] void print_extended_operator(demangle_print_state *dpi, int options,
                                               const comp *dc) {
  append_string(dpi, "operator ");
  print_comp(dpi, options, dc->u.s_extended_operator.name);
}

[[gnu::noinline]] void print_conversion_node(demangle_print_state *dpi, int options,
                                             const comp *dc) {
  append_string(dpi, "operator ");
  print_conversion(dpi, options, dc);
}

[[gnu::noinline]] void print_nullary(demangle_print_state *dpi, int options, const comp *dc) {
  print_expr_op(dpi, options, d_left(dc));
}

[[gnu::noinline]] void print_unary(demangle_print_state *dpi, int options, const comp *dc) {
  const comp *op = d_left(dc);
  const comp *operand = d_right(dc);
  if (op == nullptr || operand == nullptr) {
    fail(dpi);
    return;
  }
  const char *code = nullptr;
  if (op->type == DC_OPERATOR) {
    code = op->u.s_operator.op->code;
    // The address of a function named with a qualified name shows the name alone, "&A::f", without
    // its parameter types. The operand is then a qualified name, which print_subexpr leaves
    // without parentheses.
    if (strcmp(code, "ad") == 0 && operand->type == DC_TYPED_NAME && d_left(operand) != nullptr &&
        d_left(operand)->type == DC_QUALIFIED_NAME && d_right(operand) != nullptr &&
        d_right(operand)->type == DC_FUNCTION_TYPE)
      operand = d_left(operand);
    // An operand wrapped in DC_BINARY_ARGS marks the postfix form: the operand comes first and the
    // operator after it, as in "x++".
    if (operand->type == DC_BINARY_ARGS) {
      print_subexpr(dpi, options, d_left(operand));
      print_expr_op(dpi, options, op);
      return;
    }
  }
  if (op->type != DC_CAST) {
    print_expr_op(dpi, options, op);
  } else {
    append_char(dpi, '(');
    print_comp(dpi, options, d_left(op));
    append_char(dpi, ')');
  }
  // The global scope prefix "gs" attaches directly to its operand, giving "::x". For "st", sizeof
  // of a type, parentheses are written here because print_subexpr would leave them off a plain
  // type name.
  if (code != nullptr && strcmp(code, "gs") == 0) {
    print_comp(dpi, options, operand);
  } else if (code != nullptr && strcmp(code, "st") == 0) {
    append_char(dpi, '(');
    print_comp(dpi, options, operand);
    append_char(dpi, ')');
  } else {
    print_subexpr(dpi, options, operand);
  }
}

[[gnu::noinline]] void print_binary(demangle_print_state *dpi, int options, const comp *dc) {
  const comp *op = d_left(dc);
  const comp *args = d_right(dc);
  if (op == nullptr || op->type != DC_OPERATOR || args == nullptr ||
      args->type != DC_BINARY_ARGS) {
    fail(dpi);
    return;
  }
  if (op_is_new_cast(op)) {
    print_expr_op(dpi, options, op);
    append_char(dpi, '<');
    print_comp(dpi, options, d_left(args));
    append_string(dpi, ">(");
    print_comp(dpi, options, d_right(args));
    append_char(dpi, ')');
    return;
  }
  // A bare ">" could be read as the end of a template argument list, so the entire comparison is
  // wrapped: with two literals, "((1)>(2))".
  bool gt = op->u.s_operator.op->len == 1 && op->u.s_operator.op->name[0] == '>';
  if (gt) append_char(dpi, '(');
  const comp *first = d_left(args);
  // A call names its callee without the parameter types, so only the name half of a typed name
  // prints. No operator is written for "cl"; the parentheses of the call come from print_subexpr
  // around the argument list.
  if (op_code_is(op, "cl") && first != nullptr && first->type == DC_TYPED_NAME) {
    if (d_right(first) == nullptr || d_right(first)->type != DC_FUNCTION_TYPE) fail(dpi);
    print_subexpr(dpi, options, d_left(first));
  } else {
    print_subexpr(dpi, options, first);
  }
  if (op_code_is(op, "ix")) {
    append_char(dpi, '[');
    print_comp(dpi, options, d_right(args));
    append_char(dpi, ']');
  } else {
    if (!op_code_is(op, "cl")) print_expr_op(dpi, options, op);
    print_subexpr(dpi, options, d_right(args));
  }
  if (gt) append_char(dpi, ')');
}

[[gnu::noinline]] void print_trinary(demangle_print_state *dpi, int options, const comp *dc) {
  const comp *op = d_left(dc);
  const comp *a1 = d_right(dc);
  // Three operands are held in two chained nodes: the first on the left of DC_TRINARY_ARG1, the
  // second and third under the DC_TRINARY_ARG2 to its right. The shape is checked before any text
  // is written.
  if (op == nullptr || op->type != DC_OPERATOR || a1 == nullptr || a1->type != DC_TRINARY_ARG1 ||
      d_right(a1) == nullptr || d_right(a1)->type != DC_TRINARY_ARG2) {
    fail(dpi);
    return;
  }
  const comp *first = d_left(a1);
  const comp *second = d_left(d_right(a1));
  const comp *third = d_right(d_right(a1));
  if (op_code_is(op, "qu")) {
    print_subexpr(dpi, options, first);
    print_expr_op(dpi, options, op);
    print_subexpr(dpi, options, second);
    append_string(dpi, " : ");
    print_subexpr(dpi, options, third);
  } else {
    // The new-expression form has placement arguments, type and initializer in that order, as in
    // "new (p) T(x)". An empty placement list is left out, as is a missing initializer.
    append_string(dpi, "new ");
    if (first != nullptr && d_left(first) != nullptr) {
      print_subexpr(dpi, options, first);
      append_char(dpi, ' ');
    }
    print_comp(dpi, options, second);
    if (third != nullptr) print_subexpr(dpi, options, third);
  }
}

[[gnu::noinline]] void print_number(demangle_print_state *dpi, int options, const comp *dc) {
  (void)options;
  append_num(dpi, dc->u.s_number.number);
}

[[gnu::noinline]] void print_compound_name(demangle_print_state *dpi, int options, const comp *dc) {
  print_comp(dpi, options, d_left(dc));
  print_comp(dpi, options, d_right(dc));
}

[[gnu::noinline]] void print_character(demangle_print_state *dpi, int options, const comp *dc) {
  (void)options;
  append_char(dpi, (char)dc->u.s_character.character);
}

[[gnu::noinline]] void print_decltype(demangle_print_state *dpi, int options, const comp *dc) {
  append_string(dpi, "decltype (");
  print_comp(dpi, options, d_left(dc));
  append_char(dpi, ')');
}

[[gnu::noinline]] void print_pack_expansion(demangle_print_state *dpi, int options,
                                            const comp *dc) {
  const comp *a = find_pack(dpi, d_left(dc), 0);
  // A null result also comes from a search that ran out of budget, which must not be taken for a
  // pattern without a pack.
  if (dpi->failed) return;
  if (a == nullptr) {
    // A generic lambda's parameter pack reads as it was declared
    // ("auto&&..."); any other pattern is parenthesised.
    if (names_lambda_parameter(dpi, d_left(dc)))
      print_comp(dpi, options, d_left(dc));
    else
      print_subexpr(dpi, options, d_left(dc));
    append_string(dpi, "...");
    return;
  }
  int len = pack_length(a);
  const comp *pattern = d_left(dc);
  // The pattern prints once per element with pack_index telling print_template_param which one to
  // use: "T*" over int and char gives "int*, char*". An empty pack prints nothing, and
  // print_arg_list then removes the separator before it.
  for (int i = 0; i < len && !dpi->failed; ++i) {
    dpi->pack_index = i;
    print_comp(dpi, options, pattern);
    if (i < len - 1) append_string(dpi, ", ");
  }
}

[[gnu::noinline]] void print_lambda(demangle_print_state *dpi, int options, const comp *dc) {
  append_string(dpi, "{lambda(");
  // The previous value is restored, not simply cleared, because a lambda can appear within the
  // signature of another one.
  bool hold = dpi->in_lambda_signature;
  dpi->in_lambda_signature = true;
  print_comp(dpi, options, dc->u.s_unary_num.sub);
  dpi->in_lambda_signature = hold;
  append_string(dpi, ")#");
  // Numbering starts at one in the text, so the first lambda in a scope ends in "#1".
  append_num(dpi, (int64_t)dc->u.s_unary_num.num + 1);
  append_char(dpi, '}');
}

[[gnu::noinline]] void print_unnamed_type(demangle_print_state *dpi, int options, const comp *dc) {
  (void)options;
  append_string(dpi, "{unnamed type#");
  append_num(dpi, dc->u.s_number.number + 1);
  append_char(dpi, '}');
}

[[gnu::noinline]] void print_clone(demangle_print_state *dpi, int options, const comp *dc) {
  print_comp(dpi, options, d_left(dc));
  append_string(dpi, " [clone ");
  print_comp(dpi, options, d_right(dc));
  append_char(dpi, ']');
}

// Picks the function for a node kind. It reads dc unchecked and keeps no count of depth or steps,
// so it must be reached through print_comp.
void print_comp_inner(demangle_print_state *dpi, int options, const comp *dc) {
  switch (dc->type) {
    case DC_NAME:
      print_name(dpi, options, dc);
      return;
    case DC_TAGGED_NAME:
      print_tagged_name(dpi, options, dc);
      return;
    case DC_QUALIFIED_NAME:
    case DC_LOCAL_NAME:
      print_qualified_name(dpi, options, dc);
      return;
    case DC_TYPED_NAME:
      print_typed_name(dpi, options, dc);
      return;
    case DC_TEMPLATE:
      print_template_node(dpi, options, dc);
      return;
    case DC_TEMPLATE_PARAM:
      print_template_param(dpi, options, dc);
      return;
    case DC_FUNCTION_PARAM:
      print_function_param(dpi, options, dc);
      return;
    case DC_CTOR:
      print_ctor(dpi, options, dc);
      return;
    case DC_DTOR:
      print_dtor(dpi, options, dc);
      return;
    case DC_VTABLE:
    case DC_VTT:
    case DC_TYPEINFO:
    case DC_TYPEINFO_NAME:
    case DC_TYPEINFO_FUNCTION:
    case DC_THUNK:
    case DC_VIRTUAL_THUNK:
    case DC_COVARIANT_THUNK:
    case DC_JAVA_CLASS:
    case DC_GUARD_VARIABLE:
    case DC_TLS_INIT:
    case DC_TLS_WRAPPER:
    case DC_HIDDEN_ALIAS:
    case DC_TRANSACTION_CLONE:
    case DC_NONTRANSACTION_CLONE:
    case DC_JAVA_RESOURCE:
    case DC_GLOBAL_CONSTRUCTORS:
    case DC_GLOBAL_DESTRUCTORS:
    case DC_VENDOR_TYPE:
      print_prefixed(dpi, options, dc);
      return;
    case DC_CONSTRUCTION_VTABLE:
      print_construction_vtable(dpi, options, dc);
      return;
    case DC_REFERENCE_TEMPORARY:
      print_reference_temporary(dpi, options, dc);
      return;
    case DC_STD_SUBSTITUTION:
      print_std_substitution(dpi, options, dc);
      return;
    case DC_RESTRICT:
    case DC_VOLATILE:
    case DC_CONST:
      print_cv_qualified(dpi, options, dc);
      return;
    case DC_REFERENCE:
    case DC_RVALUE_REFERENCE:
      print_reference(dpi, options, dc);
      return;
    case DC_RESTRICT_THIS:
    case DC_VOLATILE_THIS:
    case DC_CONST_THIS:
    case DC_REFERENCE_THIS:
    case DC_RVALUE_REFERENCE_THIS:
    case DC_TRANSACTION_SAFE:
    case DC_VENDOR_QUALIFIER:
    case DC_POINTER:
    case DC_COMPLEX:
    case DC_IMAGINARY:
      print_modified_left(dpi, options, dc);
      return;
    case DC_MEMBER_POINTER_TYPE:
    case DC_VECTOR_TYPE:
      print_modified_right(dpi, options, dc);
      return;
    case DC_BUILTIN_TYPE:
      print_builtin_type(dpi, options, dc);
      return;
    case DC_FIXED_POINT_TYPE:
      print_fixed_point_type(dpi, options, dc);
      return;
    case DC_ARG_LIST:
    case DC_TEMPLATE_ARG_LIST:
      print_arg_list(dpi, options, dc);
      return;
    case DC_INITIALIZER_LIST:
      print_initializer_list(dpi, options, dc);
      return;
    case DC_OPERATOR:
      print_operator(dpi, options, dc);
      return;
    case DC_EXTENDED_OPERATOR:
      print_extended_operator(dpi, options, dc);
      return;
    case DC_CONVERSION:
      print_conversion_node(dpi, options, dc);
      return;
    case DC_NULLARY:
      print_nullary(dpi, options, dc);
      return;
    case DC_UNARY:
      print_unary(dpi, options, dc);
      return;
    case DC_BINARY:
      print_binary(dpi, options, dc);
      return;
    case DC_TRINARY:
      print_trinary(dpi, options, dc);
      return;
    case DC_LITERAL:
    case DC_NEGATIVE_LITERAL:
      print_literal(dpi, options, dc);
      return;
    case DC_NUMBER:
      print_number(dpi, options, dc);
      return;
    case DC_COMPOUND_NAME:
      print_compound_name(dpi, options, dc);
      return;
    case DC_CHARACTER:
      print_character(dpi, options, dc);
      return;
    case DC_DECLTYPE:
      print_decltype(dpi, options, dc);
      return;
    case DC_PACK_EXPANSION:
      print_pack_expansion(dpi, options, dc);
      return;
    case DC_LAMBDA:
      print_lambda(dpi, options, dc);
      return;
    case DC_UNNAMED_TYPE:
      print_unnamed_type(dpi, options, dc);
      return;
    case DC_CLONE:
      print_clone(dpi, options, dc);
      return;
    case DC_FUNCTION_TYPE: print_function_node(dpi, options, dc); return;
    case DC_ARRAY_TYPE: print_array_node(dpi, options, dc); return;
    default:
      // Operand-only kinds (casts, default-argument scopes, expression
      // operands) and unknown kinds cannot print on their own.
      fail(dpi);
      return;
  }
}

void print_comp(demangle_print_state *dpi, int options, const comp *dc) {
  // Once something has failed, all further nodes are skipped and the recursion unwinds quickly;
  // callers therefore need not test failed after each call.
  if (dpi->failed) return;
  // Depth bounds the use of the stack, and steps bound the total work: a component shared by
  // several parents prints again for each, so a shallow tree can still expand to a huge text.
  if (dc == nullptr || dpi->depth > print_depth_limit || ++dpi->steps > print_step_budget) {
    fail(dpi);
    return;
  }
  dpi->depth++;
  // Links the node to its ancestors through records in the active frames. An entry is valid only
  // while its call runs, hence the pop before returning.
  print_stack_entry self;
  self.dc = dc;
  self.parent = dpi->component_stack;
  dpi->component_stack = &self;
  print_comp_inner(dpi, options, dc);
  dpi->component_stack = self.parent;
  dpi->depth--;
}

// Sets up the state, prints the tree and reports whether it succeeded. Chunks reach the callback
// as they fill, so on false the caller may already hold partial text and has to discard it.
bool d_print_tree(int options, const demangle_component *dc, demangle_output_callback cb,
                  void *opaque) {
  saved_scope scopes[stack_scopes];
  print_template copies[stack_copies];
  demangle_print_state dpi;
  dpi.len = 0;
  dpi.last_char = '\0';
  dpi.callback = cb;
  dpi.opaque = opaque;
  dpi.templates = nullptr;
  dpi.modifiers = nullptr;
  dpi.failed = 0;
  dpi.depth = 0;
  dpi.pack_index = 0;
  dpi.flush_count = 0;
  dpi.component_stack = nullptr;
  dpi.saved_scopes = scopes;
  dpi.next_saved_scope = 0;
  dpi.num_saved_scopes = stack_scopes;
  dpi.copy_templates = copies;
  dpi.next_copy_template = 0;
  dpi.num_copy_templates = stack_copies;
  dpi.current_template = nullptr;
  dpi.in_lambda_signature = false;
  dpi.steps = 0;
  // This option lets the two pools grow on the heap; the depth and step checks in print_comp apply
  // with or without it.
  dpi.may_grow = (options & DEMANGLE_NO_LIMITS) != 0;
  dpi.scopes_on_heap = false;
  dpi.chunks = nullptr;

  print_comp(&dpi, options, dc);
  // Delivers the remaining text. It runs after a failure too, so the callback is called at least
  // once, possibly with length 0. It can exceed the output budget itself, so the result is read
  // only afterwards.
  flush(&dpi);

  // While the array is still the one on the stack it must not be freed; the flag is set as soon as
  // save_scope has moved it.
  if (dpi.scopes_on_heap) free(dpi.saved_scopes);
  while (dpi.chunks != nullptr) {
    copy_chunk *next = dpi.chunks->next;
    free(dpi.chunks);
    dpi.chunks = next;
  }
  return !dpi.failed;
}

}  // namespace kel_demangler
