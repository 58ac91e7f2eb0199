// Declarators of the V3-ABI printer.  C++ declarators print inside out: in
// "int (*)(char)" the pointer sits between the return type and the
// parameter list.  Pending modifiers are pushed on the print state's list
// (records in the frames of the printing calls) while the inner type
// prints, and function and array types print them in their declarator
// position.
#include <cstdlib>
#include <cstring>

#include "demangle/print-impl.h"

namespace kel_demangler {

// The text of a modifier that no declarator printed.
void print_mod(demangle_print_state *dpi, int options, const comp *mod) {
  switch (mod->type) {
    case DC_RESTRICT:
    case DC_RESTRICT_THIS: append_string(dpi, " restrict"); return;
    case DC_VOLATILE:
    case DC_VOLATILE_THIS: append_string(dpi, " volatile"); return;
    case DC_CONST:
    case DC_CONST_THIS: append_string(dpi, " const"); return;
    case DC_TRANSACTION_SAFE: append_string(dpi, " transaction_safe"); return;
    case DC_VENDOR_QUALIFIER:
      append_char(dpi, ' ');
      print_comp(dpi, options, d_right(mod));
      return;
    case DC_POINTER:
      if ((options & DEMANGLE_JAVA) == 0) append_char(dpi, '*');
      return;
    case DC_REFERENCE_THIS: append_string(dpi, " &"); return;
    case DC_REFERENCE: append_char(dpi, '&'); return;
    case DC_RVALUE_REFERENCE_THIS: append_string(dpi, " &&"); return;
    case DC_RVALUE_REFERENCE: append_string(dpi, "&&"); return;
    case DC_COMPLEX: append_string(dpi, "complex "); return;
    case DC_IMAGINARY: append_string(dpi, "imaginary "); return;
    case DC_MEMBER_POINTER_TYPE:
      if (last_char(dpi) != '(') append_char(dpi, ' ');
      print_comp(dpi, options, d_left(mod));
      append_string(dpi, "::*");
      return;
    case DC_TYPED_NAME: print_comp(dpi, options, d_left(mod)); return;
    case DC_VECTOR_TYPE:
      append_string(dpi, " __vector(");
      print_comp(dpi, options, d_left(mod));
      append_char(dpi, ')');
      return;
    default: print_comp(dpi, options, mod); return;
  }
}

void print_function_type(demangle_print_state *dpi, int options, const comp *dc,
                         print_modifier *mods);
void print_array_type(demangle_print_state *dpi, int options, const comp *dc, print_modifier *mods);

// Prints the pending records from MODS on that are not printed yet: the
// prefix pass leaves out the function qualifiers, which the suffix pass
// prints after a parameter list.  A function or array type among them
// prints its declarator with the records after it, and ends the walk.
[[gnu::noinline]] void print_mod_list(demangle_print_state *dpi, int options, print_modifier *mods,
                                      bool suffix) {
  for (; mods != nullptr && !dpi->failed; mods = mods->next) {
    if (mods->printed || (!suffix && is_fnqual(mods->mod->type))) continue;
    mods->printed = 1;
    print_template *hold_dpt = dpi->templates;
    dpi->templates = mods->templates;
    const comp *m = mods->mod;
    if (m->type == DC_FUNCTION_TYPE) {
      print_function_type(dpi, options, m, mods->next);
      dpi->templates = hold_dpt;
      return;
    }
    if (m->type == DC_ARRAY_TYPE) {
      print_array_type(dpi, options, m, mods->next);
      dpi->templates = hold_dpt;
      return;
    }
    if (m->type == DC_LOCAL_NAME) {
      print_modifier *hold_modifiers = dpi->modifiers;
      dpi->modifiers = nullptr;
      print_comp(dpi, options, d_left(m));
      dpi->modifiers = hold_modifiers;
      const comp *r = print_scope_separator(dpi, options, d_right(m));
      while (r != nullptr && is_fnqual(r->type)) r = d_left(r);
      print_comp(dpi, options, r);
      dpi->templates = hold_dpt;
      return;
    }
    print_mod(dpi, options, m);
    dpi->templates = hold_dpt;
  }
}

// The declarator of a function type: the pending records in parentheses
// when one of them needs them (a pointer, a reference, a qualifier or a
// pointer to member), then the parameter list, then the function
// qualifiers.
[[gnu::noinline]] void print_function_type(demangle_print_state *dpi, int options, const comp *dc,
                                           print_modifier *mods) {
  bool need_paren = false, need_space = false;
  for (print_modifier *p = mods; p != nullptr; p = p->next) {
    if (p->printed) break;
    switch (p->mod->type) {
      case DC_POINTER:
      case DC_REFERENCE:
      case DC_RVALUE_REFERENCE: need_paren = true; break;
      case DC_RESTRICT:
      case DC_VOLATILE:
      case DC_CONST:
      case DC_VENDOR_QUALIFIER:
      case DC_COMPLEX:
      case DC_IMAGINARY:
      case DC_MEMBER_POINTER_TYPE:
        need_space = true;
        need_paren = true;
        break;
      default: break;
    }
    if (need_paren) break;
  }
  if (need_paren) {
    if (!need_space && last_char(dpi) != '(' && last_char(dpi) != '*') need_space = true;
    if (need_space && last_char(dpi) != ' ') append_char(dpi, ' ');
    append_char(dpi, '(');
  }
  print_modifier *hold_modifiers = dpi->modifiers;
  dpi->modifiers = nullptr;
  print_mod_list(dpi, options, mods, false);
  if (need_paren) append_char(dpi, ')');
  append_char(dpi, '(');
  if (d_right(dc) != nullptr) print_comp(dpi, options, d_right(dc));
  append_char(dpi, ')');
  print_mod_list(dpi, options, mods, true);
  dpi->modifiers = hold_modifiers;
}

// The declarator of an array type: the pending records in parentheses
// unless the next one is another array, then the bounds.
[[gnu::noinline]] void print_array_type(demangle_print_state *dpi, int options, const comp *dc,
                                        print_modifier *mods) {
  bool need_space = true;
  if (mods != nullptr) {
    bool need_paren = false;
    for (print_modifier *p = mods; p != nullptr; p = p->next) {
      if (!p->printed) {
        if (p->mod->type == DC_ARRAY_TYPE) {
          need_space = false;
        } else {
          need_paren = true;
          need_space = true;
        }
        break;
      }
    }
    if (need_paren) append_string(dpi, " (");
    print_mod_list(dpi, options, mods, false);
    if (need_paren) append_char(dpi, ')');
  }
  if (need_space) append_char(dpi, ' ');
  append_char(dpi, '[');
  if (d_left(dc) != nullptr) print_comp(dpi, options, d_left(dc));
  append_char(dpi, ']');
}

// Pushes a modifier record, prints the inner type, and prints the modifier
// itself when no declarator did.
[[gnu::noinline]] void print_with_modifier(demangle_print_state *dpi, int options, const comp *dc,
                                           const comp *inner) {
  print_modifier dpm;
  push_modifier(dpi, &dpm, dc);
  print_comp(dpi, options, inner);
  if (!dpm.printed) print_mod(dpi, options, dc);
  dpi->modifiers = dpm.next;
}

// A typed name: the function qualifiers of the name (and of the entity of
// a local name) are pushed as records, the function type prints, and the
// records no declarator printed follow it.  A template's arguments are in
// scope for the function type.
[[gnu::noinline]] void print_typed_name(demangle_print_state *dpi, int options, const comp *dc) {
  print_modifier adpm[4];
  print_modifier *hold_modifiers = dpi->modifiers;
  dpi->modifiers = nullptr;
  const comp *typed_name = d_left(dc);
  int i = 0;
  while (typed_name != nullptr) {
    if (i >= 4) {
      fail(dpi);
      return;
    }
    push_modifier(dpi, &adpm[i], typed_name);
    ++i;
    if (!is_fnqual(typed_name->type)) break;
    typed_name = d_left(typed_name);
  }
  if (typed_name == nullptr) {
    dpi->modifiers = hold_modifiers;
    fail(dpi);
    return;
  }
  // Function qualifiers on the entity of a local name apply to the whole.
  if (typed_name->type == DC_LOCAL_NAME) {
    typed_name = d_right(typed_name);
    if (typed_name != nullptr && typed_name->type == DC_DEFAULT_ARG)
      typed_name = typed_name->u.s_unary_num.sub;
    while (typed_name != nullptr && is_fnqual(typed_name->type)) {
      if (i >= 4) {
        dpi->modifiers = hold_modifiers;
        fail(dpi);
        return;
      }
      adpm[i] = adpm[i - 1];
      adpm[i].next = &adpm[i - 1];
      dpi->modifiers = &adpm[i];
      adpm[i - 1].mod = typed_name;
      adpm[i - 1].printed = 0;
      adpm[i - 1].templates = dpi->templates;
      ++i;
      typed_name = d_left(typed_name);
    }
    if (typed_name == nullptr) {
      dpi->modifiers = hold_modifiers;
      fail(dpi);
      return;
    }
  }
  print_template dpt;
  bool pushed = false;
  if (typed_name->type == DC_TEMPLATE) {
    dpt.next = dpi->templates;
    dpt.template_decl = typed_name;
    dpi->templates = &dpt;
    pushed = true;
  }
  print_comp(dpi, options, d_right(dc));
  if (pushed) dpi->templates = dpt.next;
  while (i > 0) {
    --i;
    if (!adpm[i].printed) {
      append_char(dpi, ' ');
      print_mod(dpi, options, adpm[i].mod);
    }
  }
  dpi->modifiers = hold_modifiers;
}

// An array type: qualifiers pending from the element's side are copied
// above the array's own record, so that they print before the bounds.
[[gnu::noinline]] void print_array_node(demangle_print_state *dpi, int options, const comp *dc) {
  print_modifier adpm[4];
  print_modifier *hold_modifiers = dpi->modifiers;
  push_modifier(dpi, &adpm[0], dc);
  int i = 1;
  for (print_modifier *pdpm = hold_modifiers;
       pdpm != nullptr && (pdpm->mod->type == DC_RESTRICT || pdpm->mod->type == DC_VOLATILE ||
                           pdpm->mod->type == DC_CONST);
       pdpm = pdpm->next) {
    if (!pdpm->printed) {
      if (i >= 4) {
        dpi->modifiers = hold_modifiers;
        fail(dpi);
        return;
      }
      adpm[i] = *pdpm;
      adpm[i].next = dpi->modifiers;
      dpi->modifiers = &adpm[i];
      pdpm->printed = 1;
      ++i;
    }
  }
  print_comp(dpi, options, d_right(dc));
  dpi->modifiers = hold_modifiers;
  if (adpm[0].printed) return;
  while (i > 1) {
    --i;
    print_mod(dpi, options, adpm[i].mod);
  }
  print_array_type(dpi, options, dc, dpi->modifiers);
}

// A reference; through a template parameter it collapses as in C++ (a
// reference to an lvalue reference is an lvalue reference), with the
// template scope of its first print saved for later prints of the same
// parameter through a substitution.
[[gnu::noinline]] void print_reference(demangle_print_state *dpi, int options, const comp *dc) {
  const comp *sub = d_left(dc);
  const comp *inner = nullptr;
  print_template *saved_templates = nullptr;
  bool restore = false;
  // A generic lambda's own parameter ("auto&&") is not looked up.
  if (sub != nullptr && sub->type == DC_TEMPLATE_PARAM && !dpi->in_lambda_signature) {
    saved_scope *scope = get_saved_scope(dpi, sub);
    if (scope == nullptr) {
      save_scope(dpi, sub);
      if (dpi->failed) return;
    } else {
      bool found = false;
      for (print_stack_entry *e = dpi->component_stack; e != nullptr; e = e->parent) {
        if (e->dc == sub || (e->dc == dc && e != dpi->component_stack)) {
          found = true;
          break;
        }
      }
      if (!found) {
        saved_templates = dpi->templates;
        dpi->templates = scope->templates;
        restore = true;
      }
    }
    const comp *a = lookup_template_argument(dpi, sub);
    if (a != nullptr && a->type == DC_TEMPLATE_ARG_LIST)
      a = index_template_argument(a, dpi->pack_index);
    if (a == nullptr) {
      if (restore) dpi->templates = saved_templates;
      fail(dpi);
      return;
    }
    sub = a;
  }
  if (sub != nullptr) {
    if (sub->type == DC_REFERENCE || sub->type == dc->type)
      dc = sub;
    else if (sub->type == DC_RVALUE_REFERENCE)
      inner = d_left(sub);
  }
  print_with_modifier(dpi, options, dc, inner != nullptr ? inner : d_left(dc));
  if (restore) dpi->templates = saved_templates;
}

// DC_RESTRICT, DC_VOLATILE, DC_CONST: when the same qualifier is already
// pending (copied from an array's element type), only the inner type.
[[gnu::noinline]] void print_cv_qualified(demangle_print_state *dpi, int options, const comp *dc) {
  for (print_modifier *p = dpi->modifiers; p != nullptr; p = p->next) {
    if (p->printed) continue;
    int t = p->mod->type;
    if (t != DC_RESTRICT && t != DC_VOLATILE && t != DC_CONST) break;
    if (t == dc->type) {
      print_comp(dpi, options, d_left(dc));
      return;
    }
  }
  print_with_modifier(dpi, options, dc, d_left(dc));
}

// Pointers, complex and imaginary types, vendor qualifiers and the function
// qualifiers: the modifier over its left operand.
[[gnu::noinline]] void print_modified_left(demangle_print_state *dpi, int options, const comp *dc) {
  print_with_modifier(dpi, options, dc, d_left(dc));
}

// Pointers to members and vectors: the modifier over its right operand.
[[gnu::noinline]] void print_modified_right(demangle_print_state *dpi, int options,
                                            const comp *dc) {
  print_with_modifier(dpi, options, dc, d_right(dc));
}

// A fixed-point type: "_Sat", the length type unless it is int, and
// "_Accum" or "_Fract".
[[gnu::noinline]] void print_fixed_point_type(demangle_print_state *dpi, int options,
                                              const comp *dc) {
  if (dc->u.s_fixed.sat) append_string(dpi, "_Sat ");
  if (dc->u.s_fixed.length == nullptr ||
      dc->u.s_fixed.length->type != DC_BUILTIN_TYPE ||
      dc->u.s_fixed.length->u.s_builtin.type != &cplus_demangle_builtin_types['i' - 'a']) {
    print_comp(dpi, options, dc->u.s_fixed.length);
    append_char(dpi, ' ');
  }
  append_string(dpi, dc->u.s_fixed.accum ? "_Accum" : "_Fract");
}

// A function type: its return type, with the declarator between it and the
// parameter list when the return type prints one of its own (a function
// returning a pointer to a function prints this function inside it).
[[gnu::noinline]] void print_function_node(demangle_print_state *dpi, int options, const comp *dc) {
  int inner = options & ~(DEMANGLE_RETURN_TYPE_AFTER | DEMANGLE_NO_RETURN_TYPE);
  if ((options & DEMANGLE_RETURN_TYPE_AFTER) != 0) {
    print_function_type(dpi, inner, dc, dpi->modifiers);
    if (d_left(dc) != nullptr) print_comp(dpi, inner, d_left(dc));
    return;
  }
  if (d_left(dc) != nullptr && (options & DEMANGLE_NO_RETURN_TYPE) == 0) {
    print_modifier dpm;
    push_modifier(dpi, &dpm, dc);
    print_comp(dpi, inner, d_left(dc));
    dpi->modifiers = dpm.next;
    if (dpm.printed) return;
    append_char(dpi, ' ');
  }
  print_function_type(dpi, inner, dc, dpi->modifiers);
}

}  // namespace kel_demangler
