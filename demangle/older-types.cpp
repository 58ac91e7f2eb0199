// The type half of the older-scheme demangler: template values, fundamental
// types, types with their declarators, parameter lists with back
// references and repeats, class names with the ARM, EDG and HP template
// forms, qualified names and the VOR templates.
#include <climits>
#include <cstdio>

#include "demangle/older-impl.h"

namespace kel_demangler {

// Turns encoded types, names and templates into C++ text, moving a cursor that callers pass by
// address. At the centre do_type collects pointer, array and function marks, then has the base
// type read beneath them, which can lead through classes, templates and parameter lists back to
// do_type. The work state carries what outlives a call: numbered tables for back references,
// pending repeats and template arguments. Since references go by number, the moment at which an
// entry is registered is part of the format. Failure passes upward as false or TYPE_KIND_NONE,
// while depth guards and the shared budget bound the recursion.
char *internal_cplus_demangle(old_demangle_state *w, const char *mangled);

// Demangles LEN characters at the cursor as a name of their own, taking
// them unchanged when that fails; the cursor moves past them.
void recursively_demangle(old_demangle_state *w, const char **mangled, old_text *result, int len) {
  // The name sits inside a longer string, so it is copied to get a terminator of its own. LEN
  // characters must exist at the cursor; the callers test that with has_chars.
  char *name = copy_text(*mangled, (size_t)len);
  char *dem = cplus_demangle(name, w->options);
  if (dem != nullptr) {
    result->append(dem);
    free(dem);
  } else {
    result->append(*mangled, (size_t)len);
  }
  free(name);
  *mangled += len;
}

// ---- Values ----

bool snarf_numeric_literal(const char **args, old_text *arg) {
  // A minus is kept and a plus is dropped: "-5" gives "-5" and "+5" gives "5". Without a digit it
  // fails, though a minus may already have been appended.
  if (**args == '-') {
    arg->append("-");
    ++*args;
  } else if (**args == '+') {
    ++*args;
  }
  if (!is_digit(**args)) return false;
  while (is_digit(**args)) {
    arg->append(*args, 1);
    ++*args;
  }
  return true;
}

// Reads values and operators in turn until the closing 'W'. With an integral kind, "E5pl3W" gives
// "(5 + 3)": the first pass reads only a value, and each later pass reads an operator and then a
// value.
bool demangle_expression(old_demangle_state *w, const char **mangled, old_text *s, int tk) {
  bool need_operator = false;
  bool success = true;
  s->append("(");
  ++*mangled;
  while (success && **mangled != 'W' && **mangled != '\0') {
    if (need_operator) {
      success = false;
      for (const old_operator &op : old_operators) {
        size_t l = strlen(op.in);
        // Operator codes carry no length, so the first table row that prefixes the input decides
        // how far the cursor moves.
        if (strncmp(op.in, *mangled, l) == 0) {
          s->append(" ");
          s->append(op.out);
          s->append(" ");
          success = true;
          *mangled += l;
          break;
        }
      }
      if (!success) break;
    } else {
      need_operator = true;
    }
    success = demangle_template_value_parm(w, mangled, s, tk);
  }
  // A name that ends before the 'W' fails here. The success flag is still returned below, since a
  // failed operand can leave the cursor on a 'W'.
  if (**mangled != 'W') return false;
  s->append(")");
  ++*mangled;
  return success;
}

bool demangle_integral_value(old_demangle_state *w, const char **mangled, old_text *s) {
  if (**mangled == 'E') return demangle_expression(w, mangled, s, TYPE_KIND_INTEGRAL);
  if (**mangled == 'Q' || **mangled == 'K') return demangle_qualified(w, mangled, s, false, true);
  // "_m" digits (a following "_" closes it), "_" count "_" or one digit,
  // "m" digits, or plain digits; only the first form eats a following "_".
  bool skip_underscore = false;
  int value;
  // "_m" must be tested before the plain underscore, whose reader expects a digit and would fail
  // on the 'm'. "_m12_" gives "-12" and passes both underscores.
  if (**mangled == '_' && (*mangled)[1] == 'm') {
    s->append("-");
    *mangled += 2;
    value = consume_count(mangled);
    skip_underscore = true;
  } else if (**mangled == '_') {
    value = consume_count_with_underscores(mangled);
  } else {
    if (**mangled == 'm') {
      s->append("-");
      ++*mangled;
    }
    value = consume_count(mangled);
  }
  // -1 can only mean failure here, because a minus sign is written separately and the count itself
  // is never negative: "m1" reads as 1.
  if (value == -1) return false;
  char buf[24];
  snprintf(buf, sizeof buf, "%d", value);
  s->append(buf);
  if (skip_underscore && **mangled == '_') ++*mangled;
  return true;
}

// A template parameter: its index and its level, two counts with
// underscores; false when either is unreadable or the index lies outside
// the template argument vector.  Appends the argument's text (nothing for
// an empty entry), or "T" and the index when there is no vector.
bool append_template_parm(old_demangle_state *w, const char **mangled, growable_string *out) {
  int idx = consume_count_with_underscores(mangled);
  // The index is checked against the vector only when there is one. The level is read just to move
  // the cursor past it: on "01" the index is 0 and the level is 1.
  if (idx == -1 || (w->tmpl_argvec != nullptr && idx >= w->ntmpl_args) ||
      consume_count_with_underscores(mangled) == -1)
    return false;
  if (w->tmpl_argvec != nullptr)
    out->append(w->tmpl_argvec[idx]);
  else
    string_append_template_idx(out, idx);
  return true;
}

bool demangle_template_value_parm(old_demangle_state *w, const char **mangled, old_text *s,
                                  int tk) {
  // Expressions call back into this function for each operand, so nesting is bounded here.
  older_depth_guard guard;
  if (!guard.ok) return false;
  // A template parameter can stand in for a value of any kind, so it is handled before the kind is
  // looked at.
  if (**mangled == 'Y') {
    ++*mangled;
    return append_template_parm(w, mangled, s);
  }
  switch (tk) {
    case TYPE_KIND_INTEGRAL: return demangle_integral_value(w, mangled, s);
    case TYPE_KIND_CHAR: {
      // The number is a character code: in ASCII "65" gives 'A' in quotes, and a leading 'm' puts
      // a minus before the opening quote.
      if (**mangled == 'm') {
        s->append("-");
        ++*mangled;
      }
      s->append("'");
      int val = consume_count(mangled);
      // Zero is refused together with a missing or overflowing number.
      if (val <= 0) return false;
      char c = (char)val;
      s->append(&c, 1);
      s->append("'");
      return true;
    }
    case TYPE_KIND_BOOL: {
      int val = consume_count(mangled);
      if (val == 0)
        s->append("false");
      else if (val == 1)
        s->append("true");
      else
        return false;
      return true;
    }
    case TYPE_KIND_REAL:
      // Copies the number piece by piece, so "m1.5e3" gives "-1.5e3". Each part is optional, so
      // this case succeeds even when no digit is present.
      if (**mangled == 'm') {
        s->append("-");
        ++*mangled;
      }
      while (is_digit(**mangled)) s->append((*mangled)++, 1);
      if (**mangled == '.') {
        s->append(".");
        ++*mangled;
        while (is_digit(**mangled)) s->append((*mangled)++, 1);
      }
      if (**mangled == 'e') {
        s->append("e");
        ++*mangled;
        while (is_digit(**mangled)) s->append((*mangled)++, 1);
      }
      return true;
    case TYPE_KIND_POINTER:
    case TYPE_KIND_REFERENCE: {
      // The value is a symbol: either a qualified name, or a length followed by that many
      // characters.
      if (**mangled == 'Q') return demangle_qualified(w, mangled, s, false, true);
      int len = consume_count(mangled);
      // A length past the end of the name is refused rather than read.
      if (len == -1 || !has_chars(*mangled, (size_t)len)) return false;
      // A length of 0 stands for a null value and is written as "0". Otherwise a pointer gets "&"
      // before the symbol's name, while a reference gets the name alone.
      if (len == 0) {
        s->append("0");
        return true;
      }
      if (tk == TYPE_KIND_POINTER) s->append("&");
      recursively_demangle(w, mangled, s, len);
      return true;
    }
    default: return false;
  }
}

// ---- Fundamental types ----

// The hexadecimal number at the start of S (0 when there is none).
unsigned parse_hex(const char *s) {
  unsigned v = 0;
  for (; is_xdigit(*s); ++s) v = v * 16 + (unsigned)hex_value(*s);
  return v;
}

// Reads any number of prefix letters and then one base type. The returned kind tells
// demangle_template_value_parm how a value of this type is written.
int demangle_fund_type(old_demangle_state *w, const char **mangled, old_text *result) {
  bool done = false;
  bool success = true;
  int tk = TYPE_KIND_INTEGRAL;
  while (!done) {
    switch (**mangled) {
      case 'C':
      case 'V':
      case 'u':
        // Qualifiers go to the front while sign words are appended, so with ANSI printing on both
        // "CUi" and "UCi" give "const unsigned int". The letter is passed even when it is not
        // printed.
        if (print_ansi(w)) {
          if (!result->empty()) result->prepend(" ");
          result->prepend(qualifier_string(code_for_qualifier(**mangled)));
        }
        ++*mangled;
        break;
      case 'U':
        ++*mangled;
        append_blank(result);
        result->append("unsigned");
        break;
      case 'S':
        ++*mangled;
        append_blank(result);
        result->append("signed");
        break;
      case 'J':
        ++*mangled;
        append_blank(result);
        result->append("__complex");
        break;
      default: done = true; break;
    }
  }
  auto word = [&](const char *text, int kind) {
    ++*mangled;
    append_blank(result);
    result->append(text);
    tk = kind;
  };
  switch (**mangled) {
    // The end of the name or an underscore adds no word but still succeeds as integral, so a lone
    // 'U' gives "unsigned".
    case '\0':
    case '_': break;
    case 'v': word("void", TYPE_KIND_INTEGRAL); break;
    case 'x': word("long long", TYPE_KIND_INTEGRAL); break;
    case 'l': word("long", TYPE_KIND_INTEGRAL); break;
    case 'i': word("int", TYPE_KIND_INTEGRAL); break;
    case 's': word("short", TYPE_KIND_INTEGRAL); break;
    case 'b': word("bool", TYPE_KIND_BOOL); break;
    case 'c': word("char", TYPE_KIND_CHAR); break;
    case 'w': word("wchar_t", TYPE_KIND_CHAR); break;
    case 'r': word("long double", TYPE_KIND_REAL); break;
    case 'd': word("double", TYPE_KIND_REAL); break;
    case 'f': word("float", TYPE_KIND_REAL); break;
    case 'G':
      ++*mangled;
      if (!is_digit(**mangled)) {
        success = false;
        break;
      }
      [[fallthrough]];
    case 'I': {
      char buf[40];
      ++*mangled;
      if (**mangled == '_') {
        size_t i = 0;
        ++*mangled;
        // The limit of 36 leaves room for the terminator in the buffer. A longer run stops short
        // of the closing underscore and fails below.
        for (; i < 36 && **mangled != '\0' && **mangled != '_'; ++*mangled, ++i) buf[i] = **mangled;
        if (**mangled != '_') {
          success = false;
          break;
        }
        buf[i] = '\0';
        ++*mangled;
      } else {
        // Without underscores the width takes two characters; strnlen keeps a shorter rest of the
        // name from being read past its end.
        size_t n = strnlen(*mangled, 2);
        memcpy(buf, *mangled, n);
        buf[n] = '\0';
        *mangled += n;
      }
      char out[32];
      // The width is written in hexadecimal: "I20" gives "int32_t" and "I_80_" gives "int128_t".
      snprintf(out, sizeof out, "int%u_t", parse_hex(buf));
      append_blank(result);
      result->append(out);
      break;
    }
    case 't': {
      // A separate text is needed because demangle_template remembers the whole of its output, and
      // the qualifiers already in the result must not become part of that entry.
      old_text btype;
      success = demangle_template(w, mangled, &btype, nullptr, true, true);
      result->append(btype);
      break;
    }
    default:
      if (is_digit(**mangled)) {
        // The slot is taken before the name is read, so types inside the class's template
        // arguments get higher numbers. If the name fails, the slot stays null.
        int bindex = register_Btype(w);
        old_text btype;
        if (demangle_class_name(w, mangled, &btype)) {
          remember_Btype(w, btype.data(), btype.size(), bindex);
          append_blank(result);
          result->append(btype);
        } else {
          success = false;
        }
      } else {
        success = false;
      }
      break;
  }
  return success ? tk : TYPE_KIND_NONE;
}

// ---- Types ----

void wrap_declarator(old_text *decl) {
  // Array and function suffixes bind tighter than '*' and '&', so a leading mark needs parentheses
  // before a suffix is added. "PA10_i" turns "*" into "(*)" and ends as "int (*)[10]".
  if (!decl->empty() && (decl->data()[0] == '*' || decl->data()[0] == '&')) {
    decl->prepend("(");
    decl->append(")");
  }
}

// The class part of a pointer to member ("M" function, "O" data) and what
// follows it, added to the declarator DECL; kept apart from do_type so that
// its locals do not weigh on every nesting level.
[[gnu::noinline]] bool do_member_type(old_demangle_state *w, const char **mangled, old_text &decl) {
  // Builds the declarator outward from the middle. For "PM3FooFi_v", with "::" as scope text and
  // arguments printed, "*" grows to "*)", "::*)", "Foo::*)", "(Foo::*)" and "(Foo::*)(int)", and
  // the caller then puts "void" in front.
  int n;
  int type_quals = 0;
  bool member = **mangled == 'M';
  ++*mangled;
  decl.append(")");
  // A qualified class is left out because demangle_qualified, called below without appending, adds
  // the scope text itself when the declarator is not empty.
  if (**mangled != 'Q') decl.prepend(scope(w));
  if (is_digit(**mangled)) {
    n = consume_count(mangled);
    if (n == -1 || !has_chars(*mangled, (size_t)n)) {
      return false;
    }
    decl.prepend(*mangled, (size_t)n);
    *mangled += n;
  } else if (**mangled == 'X' || **mangled == 'Y') {
    old_text temp;
    if (do_type(w, mangled, &temp) == TYPE_KIND_NONE) {
      return false;
    }
    decl.prepend(temp);
  } else if (**mangled == 't') {
    old_text temp;
    if (!demangle_template(w, mangled, &temp, nullptr, true, true)) return false;
    decl.prepend(temp);
  } else if (**mangled == 'Q') {
    if (!demangle_qualified(w, mangled, &decl, false, false)) return false;
  } else {
    return false;
  }
  decl.prepend("(");
  if (member) {
    // At most one qualifier letter is read for the member function. It is printed after the
    // parameter list, so it is held until that list is done.
    if (**mangled == 'C' || **mangled == 'V' || **mangled == 'u') {
      type_quals |= code_for_qualifier(**mangled);
      ++*mangled;
    }
    // The "F" is tested before it is passed, so a name ending here
    // does not move the cursor past its end.
    if (**mangled != 'F') {
      return false;
    }
    ++*mangled;
  }
  // Both forms need a closing underscore, which separates this part from the type that follows.
  // Only a member function has parameters to read first.
  if ((member && !demangle_nested_args(w, mangled, &decl)) || **mangled != '_') {
    return false;
  }
  ++*mangled;
  if (print_ansi(w) && type_quals != 0) {
    decl.append(" ");
    decl.append(qualifier_string(type_quals));
  }
  return true;
}

// The base type of a type step: qualified names, back references, template
// parameters and fundamental types.  Returns the kind of a fundamental type
// (integral for the others), or TYPE_KIND_NONE on failure.
[[gnu::noinline]] int do_base_type(old_demangle_state *w, const char **mangled, old_text *result) {
  int n;
  bool success = true;
  int kind = TYPE_KIND_INTEGRAL;
  switch (**mangled) {
    case 'Q':
    case 'K': success = demangle_qualified(w, mangled, result, false, true); break;
    case 'B':
      ++*mangled;
      // The index must be registered and its slot filled. A null slot belongs to a type still
      // being read or one that failed, so a type cannot refer to itself.
      if (!get_count(mangled, &n) || n >= w->numb || w->btypevec[n] == nullptr)
        success = false;
      else
        result->append(w->btypevec[n]);
      break;
    case 'X':
    case 'Y': {
      ++*mangled;
      success = append_template_parm(w, mangled, result);
      break;
    }
    default:
      kind = demangle_fund_type(w, mangled, result);
      success = kind != TYPE_KIND_NONE;
      break;
  }
  return success ? kind : TYPE_KIND_NONE;
}

// Declarator marks come outermost first and each is placed to the left of the earlier ones, with
// the base type added last. "PCc" builds "*" and then "const *", giving "char const *", while
// "CPc" gives "char *const".
int do_type(old_demangle_state *w, const char **mangled, old_text *result) {
  older_depth_guard guard;
  if (!guard.ok || !take_step()) {
    // The result is emptied on failure so that a caller does not go on with half a type.
    result->clear();
    return TYPE_KIND_NONE;
  }
  const char *remembered_type;
  bool done = false;
  bool success = true;
  // The first pointer or reference mark fixes the kind, since the outermost layer decides how a
  // template value is written. Without one, the kind of the base type is used.
  int tk = TYPE_KIND_NONE;
  int n;
  old_text decl;
  // A back reference moves the cursor into a remembered type's text; the
  // number of such moves in one step is bounded, since a reference can only
  // name a type remembered before the one it is part of.
  int hops = 0;

  while (success && !done) {
    switch (**mangled) {
      case 'P':
      case 'p':
        ++*mangled;
        // Java mode prints no star, but the kind below is still set to pointer.
        if (!java_mode(w)) decl.prepend("*");
        if (tk == TYPE_KIND_NONE) tk = TYPE_KIND_POINTER;
        break;
      case 'R':
        ++*mangled;
        decl.prepend("&");
        if (tk == TYPE_KIND_NONE) tk = TYPE_KIND_REFERENCE;
        break;
      case 'A':
        ++*mangled;
        wrap_declarator(&decl);
        decl.append("[");
        if (**mangled != '_')
          success = demangle_template_value_parm(w, mangled, &decl, TYPE_KIND_INTEGRAL);
        if (**mangled == '_') ++*mangled;
        decl.append("]");
        break;
      case 'T':
        ++*mangled;
        if (!get_count(mangled, &n) || n >= w->ntypes || ++hops > w->ntypes + 1 || !take_step()) {
          success = false;
        } else {
          // From here on this call reads the remembered encoding through a local cursor. The
          // caller's cursor stays just behind the reference, ready for the next type.
          remembered_type = w->typevec[n];
          mangled = &remembered_type;
        }
        break;
      case 'F':
        ++*mangled;
        wrap_declarator(&decl);
        // The underscore separates the parameters from the return type, which the rest of this
        // call reads as the base: "PFi_v" gives "void (*)(int)" when arguments are printed. The
        // end of the name is accepted as well.
        if (!demangle_nested_args(w, mangled, &decl) || (**mangled != '_' && **mangled != '\0')) {
          success = false;
          break;
        }
        if (**mangled == '_') ++*mangled;
        break;
      case 'M':
      case 'O': success = do_member_type(w, mangled, decl); break;
      // This letter is passed and leaves no trace in the output.
      case 'G': ++*mangled; break;
      case 'C':
      case 'V':
      case 'u':
        if (print_ansi(w)) {
          if (!decl.empty()) decl.prepend(" ");
          decl.prepend(qualifier_string(code_for_qualifier(**mangled)));
        }
        ++*mangled;
        break;
      default: done = true; break;
    }
  }

  if (success) {
    int kind = do_base_type(w, mangled, result);
    success = kind != TYPE_KIND_NONE;
    if (tk == TYPE_KIND_NONE) tk = kind;
  }
  // The budget may run out in a nested call that still reports success, so the flag is tested
  // again before the text is accepted.
  if (!success || g_budget.spent) {
    result->clear();
    return TYPE_KIND_NONE;
  }
  if (!decl.empty()) {
    result->append(" ");
    result->append(decl);
  }
  return tk == TYPE_KIND_NONE ? TYPE_KIND_INTEGRAL : tk;
}

// ---- Parameter lists ----

bool do_arg(old_demangle_state *w, const char **mangled, old_text *result) {
  if (!take_step()) return false;
  // The encoded form is what gets remembered, so the start is kept until do_type has moved the
  // cursor.
  const char *start = *mangled;
  result->clear();
  // A pending repeat reads no input and adds nothing to the type table; it hands out the previous
  // argument's text again.
  if (w->nrepeats > 0) {
    --w->nrepeats;
    if (w->previous_argument == nullptr) return false;
    result->append(*w->previous_argument);
    return true;
  }
  if (**mangled == 'n') {
    ++*mangled;
    // The count includes the argument returned by this very call. For "n3" the recursive call
    // below uses one repeat, and the two left over keep the loop in demangle_args running.
    w->nrepeats = consume_count(mangled);
    if (w->nrepeats <= 0) {
      w->nrepeats = 0;
      return false;
    }
    // A count above 9 must be closed by an underscore, as in "n12_".
    if (w->nrepeats > 9) {
      if (**mangled != '_') {
        w->nrepeats = 0;
        return false;
      }
      ++*mangled;
    }
    return do_arg(w, mangled, result);
  }
  // The text lives in the work state so that later repeats can find it. do_type may reach
  // demangle_nested_args, which swaps this pointer out and puts it back before returning.
  if (w->previous_argument != nullptr)
    w->previous_argument->clear();
  else
    w->previous_argument = new_dstring();
  if (do_type(w, mangled, w->previous_argument) == TYPE_KIND_NONE) return false;
  result->append(*w->previous_argument);
  // Stores the encoding rather than the printed text, because a later reference parses it afresh.
  // The length is how far the cursor moved.
  remember_type(w, start, (size_t)(*mangled - start));
  return true;
}

// Reads the list even when arguments are not printed, since the cursor and the remembered types
// must advance all the same.
bool demangle_args(old_demangle_state *w, const char **mangled, old_text *declp) {
  old_text arg;
  bool need_comma = false;
  if (print_args(w)) {
    declp->append("(");
    if (**mangled == '\0') declp->append("void");
  }
  // Pending repeats keep the loop going even at the end of the list, because they need no further
  // input.
  while ((**mangled != '_' && **mangled != '\0' && **mangled != 'e') || w->nrepeats > 0) {
    if (g_budget.spent) return false;
    if (**mangled == 'N' || **mangled == 'T') {
      char temptype = *(*mangled)++;
      int r, t;
      // 'N' gives a repeat count and then a type number, while 'T' means one copy. "N21" asks for
      // two arguments of type 1.
      if (temptype == 'N') {
        if (!get_count(mangled, &r)) return false;
      } else {
        r = 1;
      }
      // From ten remembered types on, these styles write the number as plain digits. Otherwise it
      // is one digit, or several closed by an underscore.
      if ((hp_style(w) || arm_style(w) || edg_style(w)) && w->ntypes >= 10) {
        if ((t = consume_count(mangled)) <= 0) return false;
      } else {
        if (!get_count(mangled, &t)) return false;
      }
      // The ARM family counts types from one and the table from zero. A number 0 thus becomes -1
      // and is refused on the next line.
      if (arm_family(w)) t--;
      if (t < 0 || t >= w->ntypes) return false;
      // Pending repeats are used up first: the short circuit leaves R untouched until none remain.
      while (w->nrepeats > 0 || --r >= 0) {
        // The remembered text is looked up each time: the table may grow.
        const char *tem = w->typevec[t];
        if (need_comma && print_args(w)) declp->append(", ");
        // The cursor is a throwaway copy, so the remembered text can be parsed again later. do_arg
        // remembers the type once more, which gives this argument a number of its own.
        if (!do_arg(w, &tem, &arg)) return false;
        if (print_args(w)) declp->append(arg);
        arg.clear();
        need_comma = true;
      }
    } else {
      if (need_comma && print_args(w)) declp->append(", ");
      if (!do_arg(w, mangled, &arg)) return false;
      if (print_args(w)) declp->append(arg);
      arg.clear();
      need_comma = true;
    }
  }
  if (**mangled == 'e') {
    ++*mangled;
    if (print_args(w)) {
      // The ellipsis follows its comma without a blank, as in "(int,...)".
      if (need_comma) declp->append(",");
      declp->append("...");
    }
  }
  if (print_args(w)) declp->append(")");
  return true;
}

bool demangle_nested_args(old_demangle_state *w, const char **mangled, old_text *declp) {
  if (!no_limits(w) && w->nrecurse > max_arg_nesting) return false;
  ++w->nrecurse;
  // A counter rather than a flag, so that leaving an inner list does not turn remembering back on
  // while an outer one is still open.
  ++w->forgetting_types;
  // A nested list has its own previous argument and repeats. The outer values are set aside and
  // restored on success and failure alike, which is why the result is held until the end.
  old_text *saved_previous = w->previous_argument;
  int saved_nrepeats = w->nrepeats;
  w->previous_argument = nullptr;
  w->nrepeats = 0;
  bool result = demangle_args(w, mangled, declp);
  if (w->previous_argument != nullptr) {
    w->previous_argument->~old_text();
    free(w->previous_argument);
  }
  w->previous_argument = saved_previous;
  w->nrepeats = saved_nrepeats;
  --w->forgetting_types;
  --w->nrecurse;
  return result;
}

// ---- Class names and templates ----

// The ARM or EDG template anchor of the N characters at MANGLED: *ANCHOR
// is where the template arguments' marker starts, *ARGS their first byte.
bool arm_pt(old_demangle_state *w, const char *mangled, int n, const char **anchor,
            const char **args) {
  auto check = [&](size_t skip) {
    *args = *anchor + skip;
    int len = consume_count(args);
    if (len == -1) return false;
    // The number must count exactly from the character behind it, the underscore included, to the
    // end of the name. In "Foo__pt__2_i" it is 2, for "_i". This keeps an ordinary name that
    // happens to contain the marker from being split.
    if ((mangled + n) - *args == (ptrdiff_t)len && **args == '_') {
      ++*args;
      return true;
    }
    return false;
  };
  if (arm_style(w) || hp_style(w)) {
    // A miss here falls through, so the other markers are still tried if the style allows them.
    if ((*anchor = find_within(mangled, (size_t)n, "__pt__")) != nullptr && check(6)) return true;
  }
  if (auto_style(w) || edg_style(w)) {
    // The first marker found decides: if its length does not fit, the remaining ones are not
    // tried.
    if ((*anchor = find_within(mangled, (size_t)n, "__tm__")) != nullptr ||
        (*anchor = find_within(mangled, (size_t)n, "__ps__")) != nullptr ||
        (*anchor = find_within(mangled, (size_t)n, "__pt__")) != nullptr) {
      return check(6);
    }
    if ((*anchor = find_within(mangled, (size_t)n, "__S")) != nullptr) return check(3);
  }
  return false;
}

bool do_hpacc_template_const_value(const char **mangled, old_text *result) {
  if (**mangled != 'U' && **mangled != 'S') return false;
  bool unsigned_const = **mangled == 'U';
  ++*mangled;
  switch (**mangled) {
    // 'N' writes the minus and then shares the cursor step with 'P'. "SN5" gives "-5" and "UP5"
    // gives "5U".
    case 'N': result->append("-"); [[fallthrough]];
    case 'P': ++*mangled; break;
    case 'M':
      // This letter stands for the whole value, so no digits are read after it.
      result->append("-2147483648");
      ++*mangled;
      return true;
    default: return false;
  }
  if (!is_digit(**mangled)) return false;
  while (is_digit(**mangled)) result->append((*mangled)++, 1);
  if (unsigned_const) result->append("U");
  return true;
}

bool do_hpacc_template_literal(old_demangle_state *w, const char **mangled, old_text *result) {
  if (**mangled != 'A') return false;
  ++*mangled;
  int len = consume_count(mangled);
  // A length of zero is refused here, unlike in a pointer value, where it means null.
  if (len <= 0 || !has_chars(*mangled, (size_t)len)) return false;
  result->append("&");
  recursively_demangle(w, mangled, result, len);
  return true;
}

// Tries four forms in turn: the HP argument list, the ARM or EDG marker, the anonymous namespace
// and the plain name. The N characters at the cursor must exist, which demangle_class_name tests.
void demangle_arm_hp_template(old_demangle_state *w, const char **mangled, int n, old_text *declp) {
  const char *p;
  const char *args;
  const char *e = *mangled + n;
  // The character at N lies behind the name and is at worst the terminator.
  if (hp_style(w) && (*mangled)[n] == 'X') {
    // A name that already contains '<' is printed only up to it, because the argument list is
    // written anew below.
    const char *lt = static_cast<const char *>(memchr(*mangled, '<', (size_t)n));
    if (lt != nullptr && lt - *mangled < n)
      declp->append(*mangled, (size_t)(lt - *mangled));
    else
      declp->append(*mangled, (size_t)n);
    *mangled += n + 1;
    // Notes where the argument list begins, with -1 meaning not yet set. For "Foo<int>" it becomes
    // 3, and demangle_class uses it to print the constructor as "Foo".
    if (w->temp_start == -1) w->temp_start = (int)declp->size();
    int hold_options = w->options;
    // Parameter printing is switched on for the arguments, so that function types among them are
    // complete even if the caller asked for none. The old options must be restored on the way out.
    w->options |= DEMANGLE_PARAMS;
    declp->append("<");
    old_text arg;
    for (;;) {
      arg.clear();
      bool ok;
      switch (**mangled) {
        case 'T':
          ++*mangled;
          ok = do_type(w, mangled, &arg) != TYPE_KIND_NONE;
          break;
        case 'U':
        case 'S': ok = do_hpacc_template_const_value(mangled, &arg); break;
        case 'A': ok = do_hpacc_template_literal(w, mangled, &arg); break;
        default: ok = false; break;
      }
      if (!ok) break;
      declp->append(arg);
      if (**mangled == '\0' || **mangled == '_') break;
      declp->append(",");
    }
    declp->append(">");
    if (**mangled == '_') ++*mangled;
    w->options = hold_options;
    return;
  }
  if (arm_pt(w, *mangled, n, &p, &args)) {
    declp->append(*mangled, (size_t)(p - *mangled));
    if (w->temp_start == -1) w->temp_start = (int)declp->size();
    int hold_options = w->options;
    w->options |= DEMANGLE_PARAMS;
    declp->append("<");
    old_text arg;
    old_text type_str;
    bool all_read = true;
    while (args < e) {
      arg.clear();
      // This form is a cast: a type, then 'L' and a number. "XiL5" gives "(int)5".
      if (*args == 'X') {
        ++args;
        type_str.clear();
        if (do_type(w, &args, &type_str) == TYPE_KIND_NONE) {
          all_read = false;
          break;
        }
        arg.append("(");
        arg.append(type_str);
        arg.append(")");
        if (*args != 'L') {
          all_read = false;
          break;
        }
        ++args;
        if (!snarf_numeric_literal(&args, &arg)) {
          all_read = false;
          break;
        }
      } else if (*args == 'L') {
        ++args;
        if (!snarf_numeric_literal(&args, &arg)) {
          all_read = false;
          break;
        }
      } else {
        const char *old_args = args;
        if (do_type(w, &args, &arg) == TYPE_KIND_NONE) {
          all_read = false;
          break;
        }
        // do_type can succeed without moving the cursor, for instance on an underscore.
        if (args == old_args) {
          // No progress: stop here rather than loop.
          w->options = hold_options;
          return;
        }
      }
      declp->append(arg);
      declp->append(",");
    }
    // A comma follows each argument, so the last one is dropped once the list has been read to its
    // end.
    if (all_read && args >= e && declp->last() == ',') declp->truncate(declp->size() - 1);
    declp->append(">");
    w->options = hold_options;
  } else if (n > 10 && strncmp(*mangled, "_GLOBAL_", 8) == 0 && (*mangled)[9] == 'N' &&
             (*mangled)[8] == (*mangled)[10] && is_marker((*mangled)[8])) {
    // The length test in the condition makes sure that positions 8 to 10, which it compares, lie
    // inside the name.
    declp->append("{anonymous}");
  } else {
    // Zero records that the name has no argument list; demangle_class then keeps its full length.
    if (w->temp_start == -1) w->temp_start = 0;
    declp->append(*mangled, (size_t)n);
  }
  *mangled += n;
}

bool demangle_class_name(old_demangle_state *w, const char **mangled, old_text *declp) {
  int n = consume_count(mangled);
  if (n == -1) return false;
  // Besides refusing a length past the end, this test is what allows the next call to look at the
  // character just behind the name.
  if (!has_chars(*mangled, (size_t)n)) return false;
  demangle_arm_hp_template(w, mangled, n, declp);
  return true;
}

bool demangle_class(old_demangle_state *w, const char **mangled, old_text *declp) {
  old_text class_name;
  // The number is taken before the name is read, so the class comes ahead of types in its template
  // arguments.
  int btype = register_Btype(w);
  if (!demangle_class_name(w, mangled, &class_name)) return false;
  if ((w->constructor & 1) || (w->destructor & 1)) {
    // A constructor or destructor repeats the class name without its template arguments, hence the
    // cut at temp_start. Taking away the low bit afterwards keeps the name from being added twice.
    size_t cut = class_name.size();
    if (w->temp_start > 0 && (size_t)w->temp_start < cut) cut = (size_t)w->temp_start;
    declp->prepend(class_name.data(), cut);
    if (w->destructor & 1) {
      declp->prepend("~");
      w->destructor -= 1;
    } else {
      w->constructor -= 1;
    }
  }
  remember_Ktype(w, class_name.data(), class_name.size());
  remember_Btype(w, class_name.data(), class_name.size(), btype);
  // Prepending in this order puts the class outermost: "bar" becomes "::bar" and then "Foo::bar".
  // For a destructor the text is already "~Foo", which gives "Foo::~Foo".
  declp->prepend(scope(w));
  declp->prepend(class_name);
  return true;
}

bool read_k_reference(old_demangle_state *w, const char **mangled, old_text *out) {
  // The cursor must stand on the 'K'. The index behind it is one digit, as in "K0", or enclosed,
  // as in "K_12_".
  ++*mangled;
  int idx = consume_count_with_underscores(mangled);
  if (idx == -1 || idx >= w->numk) return false;
  out->append(w->ktypevec[idx]);
  return true;
}

bool demangle_qualified(old_demangle_state *w, const char **mangled, old_text *result,
                        bool isfuncname, bool append) {
  older_depth_guard guard;
  if (!guard.ok) return false;
  int qualifiers = 0;
  bool success = true;
  old_text temp;
  old_text last_name;
  int bindex = register_Btype(w);
  // Only a constructor or destructor needs its last component repeated as the function's name.
  isfuncname = isfuncname && ((w->constructor & 1) || (w->destructor & 1));

  if (**mangled == 'K') {
    // A remembered name replaces the whole list; the count stays 0, so the loop below does not
    // run.
    success = read_k_reference(w, mangled, &temp);
  } else {
    char c = (*mangled)[1];
    if (c == '_') {
      ++*mangled;
      qualifiers = consume_count_with_underscores(mangled);
      if (qualifiers == -1) success = false;
    } else if (c >= '1' && c <= '9') {
      // The count is a single digit, optionally followed by an underscore: "Q2" moves the cursor
      // two places and "Q2_" moves it three.
      qualifiers = c - '0';
      if ((*mangled)[2] == '_') ++*mangled;
      *mangled += 2;
    } else {
      success = false;
    }
    if (success && !no_limits(w) && qualifiers > max_qualifiers) success = false;
  }
  if (!success) return false;

  while (qualifiers-- > 0) {
    if (g_budget.spent) return false;
    bool remember_K = true;
    last_name.clear();
    if (**mangled == '_') ++*mangled;
    if (**mangled == 't') {
      // The bare template name goes into the last name, so a constructor is repeated without its
      // arguments. Remembering is off because the complete qualified name gets its own entry
      // below.
      success = demangle_template(w, mangled, &temp, &last_name, true, false);
      if (!success) break;
    } else if (**mangled == 'K') {
      success = read_k_reference(w, mangled, &temp);
      remember_K = false;
      if (!success) break;
    } else if (edg_style(w)) {
      int len = consume_count(mangled);
      if (len == -1 || !has_chars(*mangled, (size_t)len)) {
        success = false;
        break;
      }
      recursively_demangle(w, mangled, &temp, len);
    } else {
      if (do_type(w, mangled, &last_name) == TYPE_KIND_NONE) {
        success = false;
        break;
      }
      temp.append(last_name);
    }
    // Each entry holds the path so far, not the single component: "Q23Foo3Bar" remembers "Foo" and
    // then "Foo::Bar". A component that was itself such a reference adds no entry.
    if (remember_K) remember_Ktype(w, temp.data(), temp.size());
    if (qualifiers > 0) temp.append(scope(w));
  }
  remember_Btype(w, temp.data(), temp.size(), bindex);
  if (isfuncname) {
    temp.append(scope(w));
    if (w->destructor & 1) temp.append("~");
    temp.append(last_name);
  }
  if (append) {
    result->append(temp);
  } else {
    // Used for pointers to members, where the name goes in front of an existing declarator and the
    // scope text must join the two.
    if (!result->empty()) temp.append(scope(w));
    result->prepend(temp);
  }
  return success;
}

// Writes the parameter's own list, calling itself for nested ones: "2ZZ" gives "template <class,
// class> class".
bool demangle_template_template_parm(old_demangle_state *w, const char **mangled, old_text *tname) {
  older_depth_guard guard;
  if (!guard.ok) return false;
  int r;
  bool need_comma = false;
  bool success = true;
  old_text temp;
  tname->append("template <");
  if (get_count(mangled, &r)) {
    for (int i = 0; i < r; i++) {
      if (g_budget.spent) return false;
      if (need_comma) tname->append(", ");
      if (**mangled == 'Z') {
        ++*mangled;
        tname->append("class");
      } else if (**mangled == 'z') {
        ++*mangled;
        success = demangle_template_template_parm(w, mangled, tname);
        if (!success) break;
      } else {
        success = do_type(w, mangled, &temp) != TYPE_KIND_NONE;
        if (success) tname->append(temp);
        temp.clear();
        if (!success) break;
      }
      need_comma = true;
    }
  }
  // The blank keeps two closing brackets from running together as ">>".
  if (tname->last() == '>') tname->append(" ");
  tname->append("> class");
  return success;
}

// Reads a name and its arguments: "t4List1Zi" gives "List<int>". When IS_TYPE is false no name is
// read, and the arguments are also stored in tmpl_argvec, so that later parameter references can
// be replaced by them.
bool demangle_template(old_demangle_state *w, const char **mangled, old_text *tname,
                       old_text *trawname, bool is_type, bool remember) {
  older_depth_guard guard;
  if (!guard.ok) return false;
  bool need_comma = false;
  bool success = true;
  bool is_java_array = false;
  old_text temp;
  int r;

  ++*mangled;
  if (is_type) {
    if (**mangled == 'z') {
      ++*mangled;
      // One more character is passed unread below, so it must be there.
      if (**mangled == '\0') return false;
      ++*mangled;
      // TNAME may already hold text, so the raw name receives only what is added after this point.
      size_t before = tname->size();
      if (!append_template_parm(w, mangled, tname)) return false;
      if (trawname != nullptr) trawname->append(tname->data() + before, tname->size() - before);
    } else {
      if ((r = consume_count(mangled)) <= 0 || !has_chars(*mangled, (size_t)r)) return false;
      // A Java array is encoded as a template with one type argument. It is printed as that type
      // followed by "[]", with neither the name nor the brackets.
      is_java_array = java_mode(w) && strncmp(*mangled, "JArray1Z", 8) == 0;
      if (!is_java_array) tname->append(*mangled, (size_t)r);
      if (trawname != nullptr) trawname->append(*mangled, (size_t)r);
      *mangled += r;
    }
  }
  if (!is_java_array) tname->append("<");
  if (!get_count(mangled, &r)) return false;
  // Every argument takes at least one character: a count beyond the rest
  // of the name cannot be met and would only size a huge table.
  if (!has_chars(*mangled, (size_t)r)) return false;
  if (!is_type) {
    // A new argument list replaces the old one. The slots are set to null before parsing, since an
    // argument may refer to one not yet read and a failure can leave the rest unfilled.
    free_tmpl_args(w);
    w->tmpl_argvec = static_cast<char **>(xmalloc(sizeof(char *) * (size_t)(r > 0 ? r : 1)));
    w->ntmpl_args = r;
    for (int i = 0; i < r; i++) w->tmpl_argvec[i] = nullptr;
  }
  for (int i = 0; i < r; i++) {
    if (g_budget.spent) return false;
    if (need_comma) tname->append(", ");
    if (**mangled == 'Z') {
      ++*mangled;
      success = do_type(w, mangled, &temp) != TYPE_KIND_NONE;
      if (success) {
        tname->append(temp);
        if (!is_type) w->tmpl_argvec[i] = copy_text(temp.c_str(), temp.size());
      }
      temp.clear();
      if (!success) break;
    } else if (**mangled == 'z') {
      ++*mangled;
      success = demangle_template_template_parm(w, mangled, tname);
      int r2;
      // The parameter's name is optional. If no usable length follows, the cursor goes back here
      // so that the digits can be read as something else.
      const char *save = *mangled;
      if (success && (r2 = consume_count(mangled)) > 0 && has_chars(*mangled, (size_t)r2)) {
        tname->append(" ");
        tname->append(*mangled, (size_t)r2);
        if (!is_type) w->tmpl_argvec[i] = copy_text(*mangled, (size_t)r2);
        *mangled += r2;
      } else if (success) {
        *mangled = save;
      }
      if (!success) break;
    } else {
      old_text param;
      // A function template's value is built apart, because it has to be both printed and stored;
      // a class template's value goes straight to the output.
      old_text *s = is_type ? tname : &param;
      // The type is read only for its kind, which chooses how the value is decoded, and its text
      // is dropped: "i5" prints just "5".
      int tk = do_type(w, mangled, &temp);
      temp.clear();
      success = tk != TYPE_KIND_NONE && demangle_template_value_parm(w, mangled, s, tk);
      if (!is_type) {
        tname->append(param);
        w->tmpl_argvec[i] = copy_text(param.c_str(), param.size());
      }
      if (!success) break;
    }
    need_comma = true;
  }
  if (is_java_array) {
    tname->append("[]");
  } else {
    if (tname->last() == '>') tname->append(" ");
    tname->append(">");
  }
  if (is_type && remember) {
    // The number is taken after the arguments have been read, so types nested in them come first.
    // This is the reverse of demangle_class and demangle_qualified, and references depend on the
    // difference.
    int bindex = register_Btype(w);
    remember_Btype(w, tname->data(), tname->size(), bindex);
  }
  return success;
}

}  // namespace kel_demangler
