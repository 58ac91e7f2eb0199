// The V3-ABI parser: a recursive-descent reader of mangled names, types and
// expressions that builds a component tree in the caller's node array.
#include <climits>
#include <cstring>

#include "demangle/v3.h"

using namespace kel_demangler;

namespace {

using parse_state = demangle_parse_state;
using comp = demangle_component;

// ---- Cursor helpers; every read is bounded by the end of the string ----

inline char peek(const parse_state *di) { return di->n < di->send ? *di->n : '\0'; }
// Gives '\0' when fewer than two characters remain, so a two-letter test on the last character
// simply fails and reads nothing past the end.
inline char peek_next(const parse_state *di) { return di->n + 1 < di->send ? di->n[1] : '\0'; }
// Moves without a bounds check. The caller must already have seen the characters it skips, through
// peek and peek_next or, as in d_identifier, by comparing a length with what is left.
inline void advance(parse_state *di, ptrdiff_t k) { di->n += k; }
// Refusing '\0' matters because peek also yields '\0' at the end: a match there would push the
// cursor past send. On a mismatch the cursor stays put, so callers can test one alternative after
// another.
inline bool check_char(parse_state *di, char c) {
  if (peek(di) != c || c == '\0') return false;
  ++di->n;
  return true;
}
// At the end it returns '\0' and stays there, so a switch on the result falls into its default
// branch and the production fails.
inline char next_char(parse_state *di) {
  char c = peek(di);
  if (c != '\0') ++di->n;
  return c;
}

// Bounds the nesting of the recursive productions.
struct depth_guard {
  parse_state *di;
  bool ok;
  // The count goes up even when the limit is exceeded, and the destructor lowers it in both cases,
  // so it balances on every return. The holder must test ok and return before it recurses.
  explicit depth_guard(parse_state *d) : di(d), ok(++d->parse_depth <= parse_depth_limit) {}
  ~depth_guard() { --di->parse_depth; }
};

// Where the parser stands: the cursor, the nodes and substitution
// candidates used, the substitutions taken and the expansion estimate, so
// that a reading tried ahead can be undone.
struct parse_position {
  // The parser's last_name is not part of the position. A caller that may have changed it while
  // reading ahead has to save it separately, as d_unresolved_name does.
  const char *n;
  int next_comp, next_sub, did_subs, expansion;

  explicit parse_position(const parse_state *di)
      : n(di->n),
        next_comp(di->next_comp),
        next_sub(di->next_sub),
        did_subs(di->did_subs),
        expansion(di->expansion) {}
  // Winding next_comp and next_sub back frees those slots for reuse, so pointers to nodes built
  // since the position was taken must be dropped.
  void restore(parse_state *di) const {
    di->n = n;
    di->next_comp = next_comp;
    di->next_sub = next_sub;
    di->did_subs = did_subs;
    di->expansion = expansion;
  }
};

// An optional "n" and decimal digits.  Digits beyond the signed 64-bit
// range fail the number.
bool d_number(parse_state *di, int64_t *out) {
  // Digits are not required: "n" alone, or no number at all, succeeds with 0. Callers that need a
  // real value must rule that out, as d_source_name does by refusing a length of 0.
  bool negative = false;
  if (peek(di) == 'n') {
    negative = true;
    advance(di, 1);
  }
  uint64_t v = 0;
  for (char c = peek(di); is_digit(c); c = peek(di)) {
    unsigned d = (unsigned)(c - '0');
    // Tested before the multiplication so that v never wraps. With v = 922337203685477580 the
    // digit 7 is accepted and gives INT64_MAX, while 8 is refused. Since v stays within INT64_MAX,
    // the negation at the end cannot overflow either.
    if (v > ((uint64_t)INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    advance(di, 1);
  }
  *out = negative ? -(int64_t)v : (int64_t)v;
  return true;
}

// A number; an overflowing one counts as -1, which every caller refuses
// where a count is expected.
int64_t d_number_or_fail(parse_state *di) {
  int64_t v;
  if (!d_number(di, &v)) return -1;
  return v;
}

comp *d_number_component(parse_state *di) {
  int64_t v;
  if (!d_number(di, &v)) return nullptr;
  return d_make_number(di, DC_NUMBER, v);
}

// "_" gives 0, otherwise a number n followed by "_" gives n+1; -1 on failure.
int d_compact_number(parse_state *di) {
  int64_t num;
  if (peek(di) == '_')
    num = 0;
  else if (peek(di) == 'n')
    return -1;
  else {
    // INT_MAX itself is refused because one is added next and the result must fit an int. Thus
    // "0_" gives 1 and "5_" gives 6. Text with no digits reads as 0 here and then fails on the
    // missing "_".
    if (!d_number(di, &num) || num < 0 || num >= INT_MAX) return -1;
    num += 1;
  }
  if (!check_char(di, '_')) return -1;
  return (int)num;
}

constexpr char anon_prefix[] = "_GLOBAL_";
constexpr int anon_prefix_len = sizeof(anon_prefix) - 1;
constexpr char anon_name[] = "(anonymous namespace)";

comp *d_identifier(parse_state *di, int64_t len) {
  const char *name = di->n;
  // The length comes from the mangled text, so it is compared with the characters left before the
  // cursor moves. The INT_MAX test keeps the later casts to int exact.
  if (len > di->send - name || len > INT_MAX) return nullptr;
  advance(di, len);
  // In Java mode one '$' after the name is skipped; it is neither counted in len nor kept in the
  // name.
  if ((di->options & DEMANGLE_JAVA) != 0 && peek(di) == '$') advance(di, 1);
  // Asking for two characters beyond the prefix keeps s[0] and s[1] inside the name.
  // "_GLOBAL__N_1" has 12 characters, and after the 8 of the prefix comes "_N", so it matches.
  if (len >= anon_prefix_len + 2 && memcmp(name, anon_prefix, anon_prefix_len) == 0) {
    const char *s = name + anon_prefix_len;
    if ((*s == '.' || *s == '_' || *s == '$') && s[1] == 'N') {
      // Corrects the size estimate by the difference between the two texts. For a 12-character
      // name, 12 - 22 is -10, so the estimate grows by 10.
      di->expansion -= (int)len - (int)sizeof(anon_name);
      return d_make_name(di, anon_name, sizeof(anon_name) - 1);
    }
  }
  return d_make_name(di, name, (int)len);
}

comp *d_source_name(parse_state *di) {
  int64_t len = d_number_or_fail(di);
  if (len <= 0) return nullptr;
  comp *ret = d_identifier(di, len);
  // Remembered for a constructor or destructor code that may follow, which carries no name of its
  // own. Code that reads names which are not the enclosing class has to put the old value back.
  di->last_name = ret;
  return ret;
}

bool d_discriminator(parse_state *di) {
  // A missing discriminator is success. One that is present is checked for sign and range and then
  // dropped, so it leaves no trace in the tree.
  if (peek(di) != '_') return true;
  advance(di, 1);
  return d_number_or_fail(di) >= 0;
}

// Declared ahead because the productions call one another in cycles: types hold template
// arguments, these hold expressions, and expressions hold types again.
comp *d_type(parse_state *di);
comp *d_template_args(parse_state *di);
comp *d_expression_1(parse_state *di);
comp *d_expr_primary(parse_state *di);
comp *d_parmlist(parse_state *di);
comp *d_function_type(parse_state *di);
comp *d_bare_function_type(parse_state *di, bool has_return_type);
comp *d_unqualified_name(parse_state *di);
comp *d_substitution(parse_state *di, bool prefix);
comp *d_template_param(parse_state *di);

comp *d_abi_tags(parse_state *di, comp *dc) {
  // Reading a tag goes through d_source_name, which overwrites last_name. In "3FooB3barC1" the
  // constructor must still be named after Foo, not after the tag bar.
  comp *hold_last_name = di->last_name;
  while (peek(di) == 'B') {
    advance(di, 1);
    comp *tag = d_source_name(di);
    // Tags nest outward: with two of them, the node of the second wraps the node of the first.
    dc = d_make_comp(di, DC_TAGGED_NAME, dc, tag);
  }
  di->last_name = hold_last_name;
  return dc;
}

// One row per letter abbreviation after "S". The simple text is the usual spelling, the full text
// the verbose one, and last the bare class name that a following constructor or destructor takes;
// it is null for the namespace std, which has none.
struct std_sub {
  char code;
  const char *simple;
  int simple_len;
  const char *full;
  int full_len;
  const char *last;
  int last_len;
};

// Expands a literal into two initialisers, its text and its length without the terminating NUL, so
// the lengths in the table cannot drift from the strings.
#define SS(s) s, sizeof(s) - 1
constexpr std_sub std_subs[] = {
    {'t', SS("std"), SS("std"), nullptr, 0},
    {'a', SS("std::allocator"), SS("std::allocator"), SS("allocator")},
    {'b', SS("std::basic_string"), SS("std::basic_string"), SS("basic_string")},
    {'s', SS("std::string"),
     SS("std::basic_string<char, std::char_traits<char>, std::allocator<char> >"),
     SS("basic_string")},
    {'i', SS("std::istream"), SS("std::basic_istream<char, std::char_traits<char> >"),
     SS("basic_istream")},
    {'o', SS("std::ostream"), SS("std::basic_ostream<char, std::char_traits<char> >"),
     SS("basic_ostream")},
    {'d', SS("std::iostream"), SS("std::basic_iostream<char, std::char_traits<char> >"),
     SS("basic_iostream")},
};
#undef SS

// Handles both forms after "S": a base-36 index into the candidates collected so far, or a letter
// from std_subs. The prefix flag says that the text stands inside a nested name, where a
// constructor or destructor may follow.
comp *d_substitution(parse_state *di, bool prefix) {
  if (!check_char(di, 'S')) return nullptr;
  char c = next_char(di);
  if (c == '_' || is_digit(c) || is_upper(c)) {
    // "S_" is candidate 0 and a written index is one higher than its digits say: "S0_" is 1, "SA_"
    // is 10 + 1 = 11, and "S10_" is 36 + 1 = 37.
    uint32_t id = 0;
    if (c != '_') {
      do {
        uint32_t dig;
        if (is_digit(c))
          dig = (uint32_t)(c - '0');
        else if (is_upper(c))
          dig = (uint32_t)(c - 'A' + 10);
        else
          return nullptr;
        if (id > (UINT32_MAX - dig) / 36) return nullptr;
        id = id * 36 + dig;
        c = next_char(di);
      } while (c != '_');
      ++id;
    }
    // An index can refer only to a candidate that is already in the table; a reference to a later
    // one fails the parse.
    if (id >= (uint32_t)di->next_sub) return nullptr;
    ++di->did_subs;
    return di->subs[id];
  }
  bool verbose = (di->options & DEMANGLE_VERBOSE) != 0;
  // A constructor or destructor belongs to the class template itself, so the full spelling is used
  // before it: "SsC1" inside a nested name takes the std::basic_string text, not std::string.
  if (!verbose && prefix) {
    char p = peek(di);
    if (p == 'C' || p == 'D') verbose = true;
  }
  for (const std_sub &p : std_subs) {
    if (c != p.code) continue;
    // Set before the node for the abbreviation is made, so that "C1" or "D1" right after it picks
    // up a name such as basic_string.
    if (p.last != nullptr) di->last_name = d_make_sub(di, p.last, p.last_len);
    const char *s = verbose ? p.full : p.simple;
    int len = verbose ? p.full_len : p.simple_len;
    di->expansion += len;
    comp *dc = d_make_sub(di, s, len);
    if (peek(di) == 'B') {
      dc = d_abi_tags(di, dc);
      if (dc == nullptr) return nullptr;
      // A tagged abbreviation is a candidate; a full table is no failure.
      d_add_substitution(di, dc);
    }
    return dc;
  }
  return nullptr;
}

comp *d_operator_name(parse_state *di) {
  char c1 = next_char(di);
  char c2 = next_char(di);
  // A vendor operator: the digit is its operand count, which d_expression_inner later uses to
  // decide how many operands to read, and the source name after it is its spelling.
  if (c1 == 'v' && is_digit(c2)) return d_make_extended_operator(di, c2 - '0', d_source_name(di));
  if (c1 == 'c' && c2 == 'v') {
    int was_conversion = di->is_conversion;
    // The same code "cv" is a cast inside an expression and a conversion operator in a name. The
    // flag must be set before the type is read, because d_type_inner treats template parameters
    // differently in a conversion target. Nested uses restore it, so the test after d_type still
    // sees this call's value.
    di->is_conversion = !di->is_expression;
    comp *type = d_type(di);
    comp *res = d_make_comp(di, di->is_conversion ? DC_CONVERSION : DC_CAST, type, nullptr);
    di->is_conversion = was_conversion;
    return res;
  }
  // Binary search over the half-open range from low to high. The operator table must stay sorted
  // by the first and then the second code character, or entries will not be found.
  int low = 0;
  int high = operator_count;
  while (low < high) {
    int i = low + (high - low) / 2;
    const demangle_operator_info *p = &cplus_demangle_operators[i];
    if (c1 == p->code[0] && c2 == p->code[1]) return d_make_operator(di, p);
    if (c1 < p->code[0] || (c1 == p->code[0] && c2 < p->code[1]))
      high = i;
    else
      low = i + 1;
  }
  return nullptr;
}

comp *d_ctor_dtor_name(parse_state *di) {
  // The class name is printed once more for the constructor or destructor although the input does
  // not repeat it, so its length is added to the size estimate.
  if (di->last_name != nullptr) {
    if (di->last_name->type == DC_NAME)
      di->expansion += di->last_name->u.s_name.len;
    else if (di->last_name->type == DC_STD_SUBSTITUTION)
      di->expansion += di->last_name->u.s_string.len;
  }
  char c = peek(di);
  char k = peek_next(di);
  if (c == 'C') {
    if (k < '1' || k > '5') return nullptr;
    advance(di, 2);
    return d_make_ctor(di, k - '0', di->last_name);
  }
  if (c == 'D') {
    int kind;
    // The digit picks the variant. '3' is not in the list and fails like other unknown characters,
    // leaving the cursor where it was.
    switch (k) {
      case '0': kind = DTOR_DELETING; break;
      case '1': kind = DTOR_COMPLETE; break;
      case '2': kind = DTOR_BASE; break;
      case '4': kind = DTOR_UNIFIED; break;
      case '5': kind = DTOR_GROUP; break;
      default: return nullptr;
    }
    advance(di, 2);
    return d_make_dtor(di, kind, di->last_name);
  }
  return nullptr;
}

comp *d_lambda(parse_state *di) {
  advance(di, 2);  // "Ul"
  // d_parmlist stops at the closing "E" without consuming it, which is why it is checked here. In
  // "UlvE_" the number is 0 and in "UlvE0_" it is 1.
  comp *tl = d_parmlist(di);
  if (tl == nullptr || !check_char(di, 'E')) return nullptr;
  int num = d_compact_number(di);
  if (num < 0) return nullptr;
  // The closure type becomes a candidate where it is used as a type or a
  // prefix, like any other class name; it is not one by itself.
  return d_make_numbered(di, DC_LAMBDA, tl, num);
}

comp *d_unnamed_type(parse_state *di) {
  advance(di, 2);  // "Ut"
  int num = d_compact_number(di);
  if (num < 0) return nullptr;
  comp *ret = d_make_number(di, DC_UNNAMED_TYPE, num);
  // Unlike a lambda, an unnamed type is entered as a candidate right here, before the caller sees
  // it. Moving this would shift the index of later substitutions.
  if (!d_add_substitution(di, ret)) return nullptr;
  return ret;
}

// Chooses by the first character: a digit starts a source name, a lower-case letter an operator,
// "C" or "D" a constructor or destructor, "L" a name with an optional discriminator, and "U" a
// lambda or unnamed type. ABI tags may follow whichever was read.
comp *d_unqualified_name(parse_state *di) {
  comp *ret;
  char c = peek(di);
  if (is_digit(c)) {
    ret = d_source_name(di);
  } else if (is_lower(c)) {
    ret = d_operator_name(di);
    if (ret != nullptr && ret->type == DC_OPERATOR) {
      // Estimates how much longer "operator" plus the symbol is than the two code letters. A
      // one-character symbol gives 9 + 1 - 2 = 8.
      di->expansion += (int)sizeof("operator") + ret->u.s_operator.op->len - 2;
      // A literal operator needs the suffix name that follows its code, so the two are joined
      // here; other operators are complete as they stand.
      if (strcmp(ret->u.s_operator.op->code, "li") == 0)
        ret = d_make_comp(di, DC_UNARY, ret, d_source_name(di));
    }
  } else if (c == 'C' || c == 'D') {
    ret = d_ctor_dtor_name(di);
  } else if (c == 'L') {
    advance(di, 1);
    ret = d_source_name(di);
    if (ret == nullptr || !d_discriminator(di)) return nullptr;
  } else if (c == 'U') {
    switch (peek_next(di)) {
      case 'l': ret = d_lambda(di); break;
      case 't': ret = d_unnamed_type(di); break;
      default: return nullptr;
    }
  } else {
    return nullptr;
  }
  if (ret != nullptr && peek(di) == 'B') ret = d_abi_tags(di, ret);
  return ret;
}

// Reads cv-qualifiers into a chain hung at *pret; returns where the
// qualified thing goes, or null.
comp **d_cv_qualifiers(parse_state *di, comp **pret, bool member_fn) {
  // Kept so that the chain can be walked again from its start once it is known whether a function
  // type follows.
  comp **pstart = pret;
  for (;;) {
    char c = peek(di);
    int t;
    if (c == 'r') {
      t = member_fn ? DC_RESTRICT_THIS : DC_RESTRICT;
      di->expansion += sizeof("restrict");
      advance(di, 1);
    } else if (c == 'V') {
      t = member_fn ? DC_VOLATILE_THIS : DC_VOLATILE;
      di->expansion += sizeof("volatile");
      advance(di, 1);
    } else if (c == 'K') {
      t = member_fn ? DC_CONST_THIS : DC_CONST;
      di->expansion += sizeof("const");
      advance(di, 1);
    } else if (c == 'D' && peek_next(di) == 'x') {
      t = DC_TRANSACTION_SAFE;
      di->expansion += sizeof("transaction_safe");
      advance(di, 2);
    } else {
      break;
    }
    *pret = d_make_comp(di, t, nullptr, nullptr);
    if (*pret == nullptr) return nullptr;
    // The next qualifier goes into the left slot of this one, so the first in the text ends up
    // outermost: "VK" gives volatile around const around an empty slot. That slot is what the
    // caller gets back to fill.
    pret = &d_left(*pret);
  }
  // Qualifiers in front of a function type apply to its implicit object, not to a value, which is
  // known only after they are read. The chain is therefore retagged to the forms for "this". The
  // walk ends at pret, the slot that is still empty.
  if (!member_fn && peek(di) == 'F') {
    while (pstart != pret) {
      switch ((*pstart)->type) {
        case DC_RESTRICT: (*pstart)->type = DC_RESTRICT_THIS; break;
        case DC_VOLATILE: (*pstart)->type = DC_VOLATILE_THIS; break;
        case DC_CONST: (*pstart)->type = DC_CONST_THIS; break;
        default: break;
      }
      pstart = &d_left(*pstart);
    }
  }
  return pret;
}

// Must accept exactly what d_cv_qualifiers consumes. If it accepted more, d_qualified_type would
// call d_type again at the same place and recurse without progress until the depth limit.
bool next_is_type_qual(const parse_state *di) {
  char c = peek(di);
  return c == 'r' || c == 'V' || c == 'K' || (c == 'D' && peek_next(di) == 'x');
}

// Wraps sub when "R" or "O" is next and otherwise returns it unchanged. d_nested_name passes null
// and fills the left slot later; there a null result means that no qualifier was present.
comp *d_ref_qualifier(parse_state *di, comp *sub) {
  char c = peek(di);
  if (c == 'R' || c == 'O') {
    int t;
    if (c == 'R') {
      t = DC_REFERENCE_THIS;
      di->expansion += sizeof("&");
    } else {
      t = DC_RVALUE_REFERENCE_THIS;
      di->expansion += sizeof("&&");
    }
    advance(di, 1);
    return d_make_comp(di, t, sub, nullptr);
  }
  return sub;
}

// Builds the name from left to right, so a::b::c becomes (a::b)::c, with template arguments
// wrapping what was read before them. It stops at the closing "E" and leaves that to the caller;
// reaching the end of the text first is a failure.
comp *d_prefix(parse_state *di) {
  comp *ret = nullptr;
  for (;;) {
    char c = peek(di);
    if (c == '\0') return nullptr;
    int comb = DC_QUALIFIED_NAME;
    comp *dc;
    if (c == 'D') {
      // "DT" and "Dt" open a decltype, while other "D" codes here are read as destructors.
      char c2 = peek_next(di);
      if (c2 == 'T' || c2 == 't')
        dc = d_type(di);
      else
        dc = d_unqualified_name(di);
    } else if (is_digit(c) || is_lower(c) || c == 'C' || c == 'U' || c == 'L') {
      dc = d_unqualified_name(di);
    } else if (c == 'S') {
      dc = d_substitution(di, true);
    } else if (c == 'I') {
      if (ret == nullptr) return nullptr;
      comb = DC_TEMPLATE;
      dc = d_template_args(di);
    } else if (c == 'T') {
      dc = d_template_param(di);
    } else if (c == 'E') {
      return ret;
    } else if (c == 'M') {
      // An "M" must follow some part of the name. It adds no node and no candidate, and the loop
      // goes on with the next part.
      if (ret == nullptr) return nullptr;
      advance(di, 1);
      continue;
    } else {
      return nullptr;
    }
    if (dc == nullptr) return nullptr;
    ret = ret == nullptr ? dc : d_make_comp(di, comb, ret, dc);
    if (ret == nullptr) return nullptr;
    // Each partial name becomes a candidate, but not one just taken from a substitution, nor the
    // complete name, which d_type adds when it is used as a type. "N3foo3bar3bazE" enters foo and
    // foo::bar here.
    if (c != 'S' && peek(di) != 'E') {
      if (!d_add_substitution(di, ret)) return nullptr;
    }
  }
}

comp *d_nested_name(parse_state *di) {
  advance(di, 1);  // "N"
  comp *ret = nullptr;
  // The qualifiers come first in the text, so their chain is built before the name. pret is the
  // empty slot at its inner end, or ret itself when there are no qualifiers.
  comp **pret = d_cv_qualifiers(di, &ret, true);
  if (pret == nullptr) return nullptr;
  comp *rqual = d_ref_qualifier(di, nullptr);
  *pret = d_prefix(di);
  if (*pret == nullptr) return nullptr;
  // The ref-qualifier was read before the prefix but belongs outside the cv-qualifiers, so the
  // finished chain is hung under it last.
  if (rqual != nullptr) {
    d_left(rqual) = ret;
    ret = rqual;
  }
  if (!check_char(di, 'E')) return nullptr;
  return ret;
}

comp *d_local_name(parse_state *di) {
  advance(di, 1);  // "Z"
  // Parsed as not top-level, so the enclosing function keeps its parameters even when the options
  // ask for a name without them.
  comp *function = d_encoding(di, false);
  if (function == nullptr || !check_char(di, 'E')) return nullptr;
  comp *name;
  if (peek(di) == 's') {
    advance(di, 1);
    if (!d_discriminator(di)) return nullptr;
    name = d_make_name(di, "string literal", sizeof("string literal") - 1);
  } else {
    // -1 means that the entity is not inside a default argument. "d_" gives 0 and "d0_" gives 1,
    // so a value of 0 or more wraps the name afterwards.
    int num = -1;
    if (peek(di) == 'd') {
      advance(di, 1);
      num = d_compact_number(di);
      if (num < 0) return nullptr;
    }
    name = d_name(di);
    // Lambdas and unnamed types carry their own number, so no discriminator is read after them.
    if (name != nullptr && name->type != DC_LAMBDA && name->type != DC_UNNAMED_TYPE) {
      if (!d_discriminator(di)) return nullptr;
    }
    if (num >= 0) name = d_make_numbered(di, DC_DEFAULT_ARG, name, num);
  }
  return d_make_comp(di, DC_LOCAL_NAME, function, name);
}

bool call_offset(parse_state *di, char c) {
  // With '\0' the kind letter is still in the text and is read here; otherwise the caller has
  // consumed it. "h" takes one number and "v" two, with "_" after each, as in "hn8_" or "v0_n24_".
  // The values are checked for range and dropped.
  if (c == '\0') c = next_char(di);
  int64_t v;
  if (c == 'h') {
    if (!d_number(di, &v)) return false;
  } else if (c == 'v') {
    if (!d_number(di, &v) || !check_char(di, '_') || !d_number(di, &v)) return false;
  } else {
    return false;
  }
  return check_char(di, '_');
}

comp *d_java_resource(parse_state *di) {
  int64_t len = d_number_or_fail(di);
  if (len <= 1) return nullptr;
  if (next_char(di) != '_') return nullptr;
  // The stated length includes the underscore just read, hence a minimum of 2. The remaining
  // length is then held against the end of the text, so the loop can index str by it.
  len--;
  if (len > di->send - di->n) return nullptr;
  comp *p = nullptr;
  while (len > 0) {
    const char *str = di->n;
    comp *next;
    if (*str == '\0') return nullptr;
    if (*str == '$') {
      // An escape uses two characters, and both must lie within the stated length. With 4
      // characters left, "a$_b" yields the pieces a, '.' and b.
      if (len < 2) return nullptr;
      char c;
      switch (str[1]) {
        case 'S': c = '/'; break;
        case '_': c = '.'; break;
        case '$': c = '$'; break;
        default: return nullptr;
      }
      next = d_make_character(di, c);
      advance(di, 2);
      len -= 2;
    } else {
      int64_t i = 0;
      while (i < len && str[i] != '\0' && str[i] != '$') i++;
      next = d_make_name(di, str, (int)i);
      advance(di, i);
      len -= i;
    }
    if (next == nullptr) return nullptr;
    if (p == nullptr) {
      p = next;
    } else {
      p = d_make_comp(di, DC_COMPOUND_NAME, p, next);
      if (p == nullptr) return nullptr;
    }
  }
  return d_make_comp(di, DC_JAVA_RESOURCE, p, nullptr);
}

comp *d_special_name(parse_state *di) {
  // A flat allowance for the descriptive words printed before the entity. Some kinds correct it:
  // "TV" ends up with 15 and "TT" with 10.
  di->expansion += 20;
  if (check_char(di, 'T')) {
    switch (next_char(di)) {
      case 'V': di->expansion -= 5; return d_make_comp(di, DC_VTABLE, d_type(di), nullptr);
      case 'T': di->expansion -= 10; return d_make_comp(di, DC_VTT, d_type(di), nullptr);
      case 'I': return d_make_comp(di, DC_TYPEINFO, d_type(di), nullptr);
      case 'S': return d_make_comp(di, DC_TYPEINFO_NAME, d_type(di), nullptr);
      case 'F': return d_make_comp(di, DC_TYPEINFO_FUNCTION, d_type(di), nullptr);
      case 'J': return d_make_comp(di, DC_JAVA_CLASS, d_type(di), nullptr);
      case 'H': return d_make_comp(di, DC_TLS_INIT, d_name(di), nullptr);
      case 'W': return d_make_comp(di, DC_TLS_WRAPPER, d_name(di), nullptr);
      case 'h':
        if (!call_offset(di, 'h')) return nullptr;
        return d_make_comp(di, DC_THUNK, d_encoding(di, false), nullptr);
      case 'v':
        if (!call_offset(di, 'v')) return nullptr;
        return d_make_comp(di, DC_VIRTUAL_THUNK, d_encoding(di, false), nullptr);
      case 'c':
        // A covariant thunk has two offsets, one for the object and one for the result, each with
        // its own kind letter in the text.
        if (!call_offset(di, '\0') || !call_offset(di, '\0')) return nullptr;
        return d_make_comp(di, DC_COVARIANT_THUNK, d_encoding(di, false), nullptr);
      case 'C': {
        // The text gives the derived type, then an offset, then the base, while the node holds the
        // base on the left. Reading each in its own statement keeps the text order; the offset is
        // checked and dropped.
        comp *derived = d_type(di);
        int64_t offset;
        if (!d_number(di, &offset) || offset < 0) return nullptr;
        if (!check_char(di, '_')) return nullptr;
        comp *base = d_type(di);
        di->expansion += 5;
        return d_make_comp(di, DC_CONSTRUCTION_VTABLE, base, derived);
      }
      default: return nullptr;
    }
  }
  if (check_char(di, 'G')) {
    switch (next_char(di)) {
      case 'V': return d_make_comp(di, DC_GUARD_VARIABLE, d_name(di), nullptr);
      case 'R': {
        // Read in a statement of its own because C++ does not fix the order in which call
        // arguments are evaluated, and the name must be consumed before the number.
        comp *name = d_name(di);
        return d_make_comp(di, DC_REFERENCE_TEMPORARY, name, d_number_component(di));
      }
      case 'A': return d_make_comp(di, DC_HIDDEN_ALIAS, d_encoding(di, false), nullptr);
      case 'T':
        if (next_char(di) == 'n')
          return d_make_comp(di, DC_NONTRANSACTION_CLONE, d_encoding(di, false), nullptr);
        return d_make_comp(di, DC_TRANSACTION_CLONE, d_encoding(di, false), nullptr);
      case 'r': return d_java_resource(di);
      default: return nullptr;
    }
  }
  return nullptr;
}

// Follows the right-hand side of qualified and local names down to the last component, because
// that one decides what kind of function it is.
bool is_ctor_dtor_or_conversion(const comp *dc) {
  while (dc != nullptr) {
    switch (dc->type) {
      case DC_QUALIFIED_NAME:
      case DC_LOCAL_NAME: dc = d_right(dc); break;
      case DC_CTOR:
      case DC_DTOR:
      case DC_CONVERSION: return true;
      default: return false;
    }
  }
  return false;
}

// Whether the function type of the encoding of DC starts with a return
// type: template functions other than constructors, destructors and
// conversions have one.  A local name has one when the entity inside the
// enclosing function does (a member template of a local class, or the
// call operator of a generic lambda).
bool has_return_type(const comp *dc) {
  while (dc != nullptr) {
    // "3fooIiE" is a template, so its signature starts with a return type; plain "3foo" has none.
    // The left side is the template's own name, which is tested for the three kinds that have no
    // return type.
    if (dc->type == DC_TEMPLATE) return !is_ctor_dtor_or_conversion(d_left(dc));
    if (dc->type == DC_LOCAL_NAME) {
      dc = d_right(dc);
      if (dc != nullptr && dc->type == DC_DEFAULT_ARG) dc = dc->u.s_unary_num.sub;
      continue;
    }
    if (!is_fnqual(dc->type)) return false;
    dc = d_left(dc);
  }
  return false;
}

// ---- Types ----

comp *d_template_param(parse_state *di) {
  if (!check_char(di, 'T')) return nullptr;
  int param = d_compact_number(di);
  if (param < 0) return nullptr;
  // Template parameters count as substitutions taken too, since they also stand for text written
  // elsewhere.
  ++di->did_subs;
  return d_make_number(di, DC_TEMPLATE_PARAM, param);
}

comp *d_parmlist(parse_state *di) {
  comp *tl = nullptr;
  comp **ptl = &tl;
  for (;;) {
    char c = peek(di);
    // A "." ends the list because a clone suffix may follow the signature. The ending character is
    // left for the caller.
    if (c == '\0' || c == 'E' || c == '.') break;
    // Before "E" this letter is the ref-qualifier of the function type and not a reference
    // parameter, which would need a type after it.
    if ((c == 'R' || c == 'O') && peek_next(di) == 'E') break;
    comp *type = d_type(di);
    if (type == nullptr) return nullptr;
    *ptl = d_make_comp(di, DC_ARG_LIST, type, nullptr);
    if (*ptl == nullptr) return nullptr;
    ptl = &d_right(*ptl);
  }
  // An empty list is a failure: a function without parameters has to spell that as "v".
  if (tl == nullptr) return nullptr;
  // A lone void means no parameters. The list node stays, with a null element, so that it differs
  // from a failure, and the length d_builtin had added is taken back.
  if (d_right(tl) == nullptr && d_left(tl)->type == DC_BUILTIN_TYPE &&
      d_left(tl)->u.s_builtin.type->print == LITERAL_VOID) {
    di->expansion -= d_left(tl)->u.s_builtin.type->len;
    d_left(tl) = nullptr;
  }
  return tl;
}

comp *d_bare_function_type(parse_state *di, bool has_return) {
  // "J" states that a return type is present and overrides what the caller worked out from the
  // name.
  if (peek(di) == 'J') {
    advance(di, 1);
    has_return = true;
  }
  comp *return_type = nullptr;
  if (has_return) {
    return_type = d_type(di);
    if (return_type == nullptr) return nullptr;
  }
  comp *tl = d_parmlist(di);
  if (tl == nullptr) return nullptr;
  return d_make_comp(di, DC_FUNCTION_TYPE, return_type, tl);
}

comp *d_function_type(parse_state *di) {
  bool limited = (di->options & DEMANGLE_NO_LIMITS) == 0;
  if (limited) {
    // A second limit besides depth_guard, for nested function types, which the option word can
    // lift. The early return comes before the increment, and the rest has one exit, so the level
    // stays balanced.
    if (di->recursion_level > function_type_depth_limit) return nullptr;
    di->recursion_level++;
  }
  comp *ret = nullptr;
  if (check_char(di, 'F')) {
    // The "Y" of an extern "C" function type is accepted but not recorded in the tree.
    if (peek(di) == 'Y') advance(di, 1);
    ret = d_bare_function_type(di, true);
    if (ret != nullptr) ret = d_ref_qualifier(di, ret);
    if (!check_char(di, 'E')) ret = nullptr;
  }
  if (limited) di->recursion_level--;
  return ret;
}

comp *d_array_type(parse_state *di) {
  advance(di, 1);  // "A"
  comp *dim;
  char c = peek(di);
  if (c == '_') {
    dim = nullptr;
  } else if (is_digit(c)) {
    const char *s = di->n;
    while (is_digit(peek(di))) advance(di, 1);
    // A numeric bound is kept as its digits, so the range limit of d_number does not apply to it.
    // "A_" has no bound, and other text is read as an expression.
    dim = d_make_name(di, s, (int)(di->n - s));
    if (dim == nullptr) return nullptr;
  } else {
    dim = d_expression(di);
    if (dim == nullptr) return nullptr;
  }
  if (!check_char(di, '_')) return nullptr;
  return d_make_comp(di, DC_ARRAY_TYPE, dim, d_type(di));
}

comp *d_vector_type(parse_state *di) {
  comp *dim;
  // "4_" before the element type is a plain count, while a leading "_" announces an expression for
  // it.
  if (peek(di) == '_') {
    advance(di, 1);
    dim = d_expression(di);
  } else {
    dim = d_number_component(di);
  }
  if (dim == nullptr || !check_char(di, '_')) return nullptr;
  return d_make_comp(di, DC_VECTOR_TYPE, dim, d_type(di));
}

comp *d_pointer_to_member_type(parse_state *di) {
  advance(di, 1);  // "M"
  comp *cl = d_type(di);
  if (cl == nullptr) return nullptr;
  comp *mem = d_type(di);
  if (mem == nullptr) return nullptr;
  return d_make_comp(di, DC_MEMBER_POINTER_TYPE, cl, mem);
}

// Takes a row of the builtin table: 0 to 25 for the letters 'a' to 'z', 26 to 33 for the "D"
// codes. The rows must keep this order, because d_type_inner computes or names them directly.
comp *d_builtin(parse_state *di, int row) {
  comp *ret = d_make_builtin_type(di, &cplus_demangle_builtin_types[row]);
  if (ret != nullptr) di->expansion += ret->u.s_builtin.type->len;
  return ret;
}

// A cv-qualified type (or a qualified function type).  Kept out of the
// main type production so that its frame stays small on deep nesting.
[[gnu::noinline]] comp *d_qualified_type(parse_state *di) {
  {
    comp *ret = nullptr;
    comp **pret = d_cv_qualifiers(di, &ret, false);
    if (pret == nullptr) return nullptr;
    // The function type is read directly and not through d_type, which would enter the unqualified
    // function type as a candidate of its own. "KFvvE" must add just one.
    if (peek(di) == 'F')
      *pret = d_function_type(di);
    else
      *pret = d_type(di);
    if (*pret == nullptr) return nullptr;
    // d_function_type returns a ref-qualifier wrapped around the function, but it belongs outside
    // the cv-qualifiers. The order changes from cv, ref, function to ref, cv, function. At least
    // one qualifier was read, so pret lies inside the chain and the last store does not overwrite
    // ret.
    if ((*pret)->type == DC_RVALUE_REFERENCE_THIS || (*pret)->type == DC_REFERENCE_THIS) {
      comp *fn = d_left(*pret);
      d_left(*pret) = ret;
      ret = *pret;
      *pret = fn;
    }
    // The whole run of qualifiers counts as one candidate: "VKi" adds volatile const int and no
    // separate const int.
    if (!d_add_substitution(di, ret)) return nullptr;
    return ret;
  }
}

[[gnu::noinline]] comp *d_fixed_point_type(parse_state *di) {
  comp *ret = d_make_empty(di);
  if (ret == nullptr) return nullptr;
  ret->type = DC_FIXED_POINT_TYPE;
  // A leading digit shows that the optional integer part is there, which makes it an accumulator
  // type. The two numbers are read to move the cursor, but their values are not kept.
  ret->u.s_fixed.accum = is_digit(peek(di)) ? 1 : 0;
  ret->u.s_fixed.sat = 0;
  int64_t ignored;
  if (ret->u.s_fixed.accum && !d_number(di, &ignored)) return nullptr;
  ret->u.s_fixed.length = d_type(di);
  if (ret->u.s_fixed.length == nullptr) return nullptr;
  if (!d_number(di, &ignored)) return nullptr;
  ret->u.s_fixed.sat = next_char(di) == 's' ? 1 : 0;
  return ret;
}

// Template parameter inside a conversion target: the arguments are taken
// only when another list follows, else they belong to the enclosing name.
[[gnu::noinline]] comp *d_conversion_template_param(parse_state *di, comp *ret) {
  // Whether the list belongs to the parameter shows only after it has been read, so it is tried
  // first. In "T_IiEv" no second list follows, the reading is undone, and the list is left for the
  // conversion operator's own name.
  const parse_position start(di);
  comp *args = d_template_args(di);
  if (peek(di) == 'I') {
    if (!d_add_substitution(di, ret)) return nullptr;
    return d_make_comp(di, DC_TEMPLATE, ret, args);
  }
  start.restore(di);
  return ret;
}

comp *d_type_inner(parse_state *di) {
  if (next_is_type_qual(di)) return d_qualified_type(di);

  // New types enter the substitution table; builtins and plain back references must not, since a
  // surplus entry would shift the index of later ones.
  bool can_subst = true;
  comp *ret;
  char c = peek(di);
  switch (c) {
    case 'a': case 'b': case 'c': case 'd': case 'e': case 'f': case 'g': case 'h':
    case 'i': case 'j': case 'l': case 'm': case 'n': case 'o': case 's': case 't':
    case 'v': case 'w': case 'x': case 'y': case 'z':
      // The letter gives the row directly, so 'i' is row 8. Letters without a type of their own
      // are left out of the case list.
      ret = d_builtin(di, c - 'a');
      advance(di, 1);
      can_subst = false;
      break;
    case 'u':
      advance(di, 1);
      ret = d_make_comp(di, DC_VENDOR_TYPE, d_source_name(di), nullptr);
      break;
    case 'F': ret = d_function_type(di); break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
    case '8': case '9': case 'N': case 'Z':
      ret = d_name(di);
      break;
    case 'A': ret = d_array_type(di); break;
    case 'M': ret = d_pointer_to_member_type(di); break;
    case 'T':
      ret = d_template_param(di);
      if (ret != nullptr && peek(di) == 'I') {
        if (!di->is_conversion) {
          // The bare parameter is entered before its arguments are read, because candidates are
          // numbered in the order they complete: first T_, then those inside the list, then the
          // whole.
          if (!d_add_substitution(di, ret)) return nullptr;
          ret = d_make_comp(di, DC_TEMPLATE, ret, d_template_args(di));
        } else {
          ret = d_conversion_template_param(di, ret);
        }
      }
      break;
    case 'S': {
      char c2 = peek_next(di);
      if (is_digit(c2) || c2 == '_' || is_upper(c2)) {
        ret = d_substitution(di, false);
        // A back reference alone is already in the table, but with template arguments it forms a
        // new type, which has to be entered.
        if (peek(di) == 'I')
          ret = d_make_comp(di, DC_TEMPLATE, ret, d_template_args(di));
        else
          can_subst = false;
      } else {
        ret = d_name(di);
        if (ret != nullptr && ret->type == DC_STD_SUBSTITUTION) can_subst = false;
      }
      break;
    }
    case 'O':
      advance(di, 1);
      // The inner d_type enters its own candidates before this type is added, so in "PKi" const
      // int comes first and the pointer to it second. The other one-letter wrappers below work the
      // same way.
      ret = d_make_comp(di, DC_RVALUE_REFERENCE, d_type(di), nullptr);
      break;
    case 'P':
      advance(di, 1);
      ret = d_make_comp(di, DC_POINTER, d_type(di), nullptr);
      break;
    case 'R':
      advance(di, 1);
      ret = d_make_comp(di, DC_REFERENCE, d_type(di), nullptr);
      break;
    case 'C':
      advance(di, 1);
      ret = d_make_comp(di, DC_COMPLEX, d_type(di), nullptr);
      break;
    case 'G':
      advance(di, 1);
      ret = d_make_comp(di, DC_IMAGINARY, d_type(di), nullptr);
      break;
    case 'U': {
      advance(di, 1);
      // The qualifier stands before the type in the text, so it is read first, although it becomes
      // the right child of the node.
      comp *q = d_source_name(di);
      if (q != nullptr && peek(di) == 'I') q = d_make_comp(di, DC_TEMPLATE, q, d_template_args(di));
      ret = d_make_comp(di, DC_VENDOR_QUALIFIER, d_type(di), q);
      break;
    }
    case 'D':
      // Most "D" codes are builtins and are not candidates; decltype, pack expansions and vectors
      // turn the flag back on.
      can_subst = false;
      advance(di, 1);
      switch (next_char(di)) {
        case 'T':
        case 't':
          ret = d_make_comp(di, DC_DECLTYPE, d_expression(di), nullptr);
          if (ret != nullptr && next_char(di) != 'E') ret = nullptr;
          can_subst = true;
          break;
        case 'p':
          ret = d_make_comp(di, DC_PACK_EXPANSION, d_type(di), nullptr);
          can_subst = true;
          break;
        case 'a': ret = d_make_name(di, "auto", 4); break;
        case 'f': ret = d_builtin(di, 26); break;
        case 'd': ret = d_builtin(di, 27); break;
        case 'e': ret = d_builtin(di, 28); break;
        case 'h': ret = d_builtin(di, 29); break;
        case 's': ret = d_builtin(di, 30); break;
        case 'i': ret = d_builtin(di, 31); break;
        case 'n': ret = d_builtin(di, 32); break;
        case 'u': ret = d_builtin(di, 33); break;
        case 'F': ret = d_fixed_point_type(di); break;
        case 'v':
          ret = d_vector_type(di);
          can_subst = true;
          break;
        default: return nullptr;
      }
      break;
    default: return nullptr;
  }
  if (ret == nullptr) return nullptr;
  if (can_subst && !d_add_substitution(di, ret)) return nullptr;
  return ret;
}

// Every nested type passes through here, so the guard counts each level once, while the large
// switch stays in a function of its own.
comp *d_type(parse_state *di) {
  depth_guard g(di);
  if (!g.ok) return nullptr;
  return d_type_inner(di);
}

// ---- Template arguments and expressions ----

comp *d_template_arg(parse_state *di) {
  switch (peek(di)) {
    case 'X': {
      advance(di, 1);
      comp *ret = d_expression(di);
      if (!check_char(di, 'E')) return nullptr;
      return ret;
    }
    case 'L': return d_expr_primary(di);
    case 'I':
    case 'J': return d_template_args(di);
    default: return d_type(di);
  }
}

comp *d_template_args(parse_state *di) {
  depth_guard g(di);
  if (!g.ok) return nullptr;
  // Names inside the arguments overwrite last_name. It is put back at the end so that in
  // "3FooI3BarEC1" the constructor is named after Foo and not Bar.
  comp *hold_last_name = di->last_name;
  char c = peek(di);
  if (c != 'I' && c != 'J') return nullptr;
  advance(di, 1);
  if (peek(di) == 'E') {
    advance(di, 1);
    return d_make_comp(di, DC_TEMPLATE_ARG_LIST, nullptr, nullptr);
  }
  comp *al = nullptr;
  comp **pal = &al;
  for (;;) {
    comp *a = d_template_arg(di);
    if (a == nullptr) return nullptr;
    *pal = d_make_comp(di, DC_TEMPLATE_ARG_LIST, a, nullptr);
    if (*pal == nullptr) return nullptr;
    pal = &d_right(*pal);
    if (peek(di) == 'E') {
      advance(di, 1);
      break;
    }
  }
  di->last_name = hold_last_name;
  return al;
}

comp *d_exprlist(parse_state *di, char terminator) {
  // An empty list is a node without children, which lets callers tell it from the null of a
  // failure. The terminator is consumed here in both cases.
  if (peek(di) == terminator) {
    advance(di, 1);
    return d_make_comp(di, DC_ARG_LIST, nullptr, nullptr);
  }
  comp *list = nullptr;
  comp **p = &list;
  for (;;) {
    comp *arg = d_expression(di);
    if (arg == nullptr) return nullptr;
    *p = d_make_comp(di, DC_ARG_LIST, arg, nullptr);
    if (*p == nullptr) return nullptr;
    p = &d_right(*p);
    if (peek(di) == terminator) {
      advance(di, 1);
      break;
    }
  }
  return list;
}

// One qualifier level or base of an unresolved name: a source name, or
// "on" and an operator name, with optional template arguments.
comp *d_unresolved_level(parse_state *di) {
  comp *name;
  if (peek(di) == 'o' && peek_next(di) == 'n') {
    advance(di, 2);
    name = d_operator_name(di);
  } else if (is_digit(peek(di))) {
    name = d_source_name(di);
  } else {
    return nullptr;
  }
  if (name != nullptr && peek(di) == 'I')
    name = d_make_comp(di, DC_TEMPLATE, name, d_template_args(di));
  return name;
}

// The qualified forms of an unresolved name after "sr": "N" type, levels,
// "E", base; or levels, "E", base.  Null (with the cursor and tables back
// where they were) when the text has neither form, so that the plain
// "sr" type and name reading can run.
comp *d_unresolved_name(parse_state *di) {
  const parse_position start(di);
  comp *last_name = di->last_name;
  comp *ret = nullptr;
  if (peek(di) == 'N') {
    advance(di, 1);
    ret = d_type(di);
  } else if (is_digit(peek(di))) {
    ret = d_unresolved_level(di);
  }
  // "sr3Foo3barE3baz" reads the levels Foo and bar, the "E", and then baz. In "sr3Foo3barEE" no
  // base follows the first "E", so this reading is undone and the caller takes Foo as the type and
  // bar as the name.
  while (ret != nullptr && peek(di) != 'E') {
    comp *level = d_unresolved_level(di);
    ret = level == nullptr ? nullptr : d_make_comp(di, DC_QUALIFIED_NAME, ret, level);
  }
  if (ret != nullptr && check_char(di, 'E')) {
    comp *base = d_unresolved_level(di);
    ret = base == nullptr ? nullptr : d_make_comp(di, DC_QUALIFIED_NAME, ret, base);
    if (ret != nullptr) return ret;
  }
  start.restore(di);
  di->last_name = last_name;
  return nullptr;
}

// Picks out the codes "sc", "dc", "cc" and "rc", the named C++ casts, whose first operand is a
// type and not an expression.
bool op_is_new_cast(const comp *op) {
  if (op->type != DC_OPERATOR) return false;
  const char *code = op->u.s_operator.op->code;
  return code[1] == 'c' && (code[0] == 's' || code[0] == 'd' || code[0] == 'c' || code[0] == 'r');
}

comp *d_expression_inner(parse_state *di) {
  char c = peek(di);
  char c2 = peek_next(di);
  if (c == 'L') return d_expr_primary(di);
  if (c == 'T') return d_template_param(di);
  if (c == 's' && c2 == 'r') {
    advance(di, 2);
    if (comp *un = d_unresolved_name(di)) return un;
    comp *type = d_type(di);
    comp *name = d_unqualified_name(di);
    if (peek(di) != 'I') return d_make_comp(di, DC_QUALIFIED_NAME, type, name);
    return d_make_comp(di, DC_QUALIFIED_NAME, type,
                       d_make_comp(di, DC_TEMPLATE, name, d_template_args(di)));
  }
  if (c == 's' && c2 == 'p') {
    advance(di, 2);
    return d_make_comp(di, DC_PACK_EXPANSION, d_expression_1(di), nullptr);
  }
  if (c == 'f' && c2 == 'p') {
    advance(di, 2);
    int index;
    if (peek(di) == 'T') {
      advance(di, 1);
      index = 0;
    } else {
      index = d_compact_number(di);
      // One is added below because 0 is taken by "fpT", so INT_MAX cannot be let through. "fp_"
      // becomes 1 and "fp0_" becomes 2.
      if (index < 0 || index == INT_MAX) return nullptr;
      index++;
    }
    return d_make_number(di, DC_FUNCTION_PARAM, index);
  }
  if (is_digit(c) || (c == 'o' && c2 == 'n')) {
    if (c == 'o') advance(di, 2);
    comp *name = d_unqualified_name(di);
    if (name == nullptr) return nullptr;
    if (peek(di) == 'I') return d_make_comp(di, DC_TEMPLATE, name, d_template_args(di));
    return name;
  }
  if ((c == 'i' || c == 't') && c2 == 'l') {
    advance(di, 2);
    // "il" is a bare braced list and leaves the type null; "tl" names its type first.
    comp *type = nullptr;
    if (c == 't') {
      type = d_type(di);
      if (type == nullptr) return nullptr;
    }
    return d_make_comp(di, DC_INITIALIZER_LIST, type, d_exprlist(di, 'E'));
  }

  comp *op = d_operator_name(di);
  if (op == nullptr) return nullptr;
  const char *code = nullptr;
  if (op->type == DC_OPERATOR) {
    code = op->u.s_operator.op->code;
    di->expansion += op->u.s_operator.op->len - 2;
    if (strcmp(code, "st") == 0) return d_make_comp(di, DC_UNARY, op, d_type(di));
  }
  int args;
  switch (op->type) {
    case DC_OPERATOR: args = op->u.s_operator.op->args; break;
    case DC_EXTENDED_OPERATOR: args = op->u.s_extended_operator.args; break;
    case DC_CAST: args = 1; break;
    default: return nullptr;
  }
  switch (args) {
    case 0: return d_make_comp(di, DC_NULLARY, op, nullptr);
    case 1: {
      bool suffix = false;
      // For "pp" and "mm" a following "_" marks the prefix form. Without it the operator is a
      // suffix, recorded by wrapping the operand twice in a DC_BINARY_ARGS node, which other unary
      // operators do not have.
      if (code != nullptr && (code[0] == 'p' || code[0] == 'm') && code[1] == code[0])
        suffix = !check_char(di, '_');
      comp *operand;
      // After a cast, "_" opens a list of operands up to "E"; without it exactly one expression
      // follows.
      if (op->type == DC_CAST && check_char(di, '_'))
        operand = d_exprlist(di, 'E');
      else
        operand = d_expression_1(di);
      if (suffix)
        return d_make_comp(di, DC_UNARY, op, d_make_comp(di, DC_BINARY_ARGS, operand, operand));
      return d_make_comp(di, DC_UNARY, op, operand);
    }
    case 2: {
      // A vendor operator has no code to compare, so with two or three operands it is refused.
      if (code == nullptr) return nullptr;
      comp *left = op_is_new_cast(op) ? d_type(di) : d_expression_1(di);
      comp *right;
      if (strcmp(code, "cl") == 0) {
        right = d_exprlist(di, 'E');
      } else if (strcmp(code, "dt") == 0 || strcmp(code, "pt") == 0) {
        // The right side of "." and "->" is a member name, which may carry template arguments, and
        // not a general expression.
        right = d_unqualified_name(di);
        if (right != nullptr && peek(di) == 'I')
          right = d_make_comp(di, DC_TEMPLATE, right, d_template_args(di));
      } else {
        right = d_expression_1(di);
      }
      return d_make_comp(di, DC_BINARY, op, d_make_comp(di, DC_BINARY_ARGS, left, right));
    }
    case 3: {
      if (code == nullptr) return nullptr;
      comp *first, *second, *third;
      if (strcmp(code, "qu") == 0) {
        first = d_expression_1(di);
        second = d_expression_1(di);
        third = d_expression_1(di);
      } else if (code[0] == 'n' && (code[1] == 'w' || code[1] == 'a')) {
        // The placement arguments run up to "_" and the type follows. Then comes "E" for no
        // initialiser, "pi" with a list, or "il". A null third operand means there is none, so the
        // failures of the other two forms have to return at once.
        first = d_exprlist(di, '_');
        second = d_type(di);
        if (peek(di) == 'E') {
          advance(di, 1);
          third = nullptr;
        } else if (peek(di) == 'p' && peek_next(di) == 'i') {
          advance(di, 2);
          third = d_exprlist(di, 'E');
          if (third == nullptr) return nullptr;
        } else if (peek(di) == 'i' && peek_next(di) == 'l') {
          // The "il" is left in place because d_expression_1 recognises it itself and builds the
          // list node.
          third = d_expression_1(di);
          if (third == nullptr) return nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      return d_make_comp(
          di, DC_TRINARY, op,
          d_make_comp(di, DC_TRINARY_ARG1, first, d_make_comp(di, DC_TRINARY_ARG2, second, third)));
    }
    default: return nullptr;
  }
}

comp *d_expression_1(parse_state *di) {
  depth_guard g(di);
  if (!g.ok) return nullptr;
  return d_expression_inner(di);
}

comp *d_expr_primary(parse_state *di) {
  if (!check_char(di, 'L')) return nullptr;
  comp *ret;
  char c = peek(di);
  if (c == '_' || c == 'Z') {
    // A literal that names an entity holds a whole mangled name. With top_level 0 the leading "_"
    // is optional and clone suffixes are not read.
    ret = cplus_demangle_mangled_name(di, 0);
  } else {
    comp *type = d_type(di);
    if (type == nullptr) return nullptr;
    // d_builtin had added the length of the type's name; for types with a literal style of their
    // own that is taken back.
    if (type->type == DC_BUILTIN_TYPE && type->u.s_builtin.type->print != LITERAL_PLAIN)
      di->expansion -= type->u.s_builtin.type->len;
    int t = DC_LITERAL;
    if (peek(di) == 'n') {
      t = DC_NEGATIVE_LITERAL;
      advance(di, 1);
    }
    // The value is kept as raw text up to "E" without being interpreted. "Lin5E" gives a negative
    // literal with the text "5".
    const char *s = di->n;
    while (peek(di) != 'E') {
      if (peek(di) == '\0') return nullptr;
      advance(di, 1);
    }
    ret = d_make_comp(di, t, type, d_make_name(di, s, (int)(di->n - s)));
  }
  if (!check_char(di, 'E')) return nullptr;
  return ret;
}

comp *d_clone_suffix(parse_state *di, comp *encoding) {
  const char *suffix = di->n;
  const char *pend = suffix;
  const char *end = di->send;
  auto at = [end](const char *p) { return p < end ? *p : '\0'; };
  // Takes at most one word and then a run of number groups. ".isra.0.cold" needs two calls, one
  // for ".isra.0" and one for ".cold". The caller has checked the character after the dot, so at
  // least two characters are consumed.
  if (at(pend) == '.' && (is_lower(at(pend + 1)) || at(pend + 1) == '_')) {
    pend += 2;
    while (is_lower(at(pend)) || at(pend) == '_') ++pend;
  }
  while (at(pend) == '.' && is_digit(at(pend + 1))) {
    pend += 2;
    while (is_digit(at(pend))) ++pend;
  }
  advance(di, pend - suffix);
  comp *n = d_make_name(di, suffix, (int)(pend - suffix));
  return d_make_comp(di, DC_CLONE, encoding, n);
}

comp *d_encoding_inner(parse_state *di, bool top_level) {
  char c = peek(di);
  if (c == 'G' || c == 'T') return d_special_name(di);
  comp *dc = d_name(di);
  // Without parameters wanted, the qualifiers of the member function go as well, also those on the
  // entity inside a local name. The signature stays unread, so the cursor is not at the end of the
  // text.
  if (dc != nullptr && top_level && (di->options & DEMANGLE_PARAMS) == 0) {
    while (is_fnqual(dc->type)) dc = d_left(dc);
    if (dc->type == DC_LOCAL_NAME) {
      comp *dcr = d_right(dc);
      while (dcr != nullptr && is_fnqual(dcr->type)) dcr = d_left(dcr);
      d_right(dc) = dcr;
    }
    return dc;
  }
  c = peek(di);
  // Nothing after the name, or the "E" of an enclosing construct, means that it has no signature,
  // as for a variable.
  if (dc == nullptr || c == '\0' || c == 'E') return dc;
  return d_make_comp(di, DC_TYPED_NAME, dc, d_bare_function_type(di, has_return_type(dc)));
}

}  // namespace

namespace kel_demangler {

comp *d_encoding(parse_state *di, bool top_level) {
  depth_guard g(di);
  if (!g.ok) return nullptr;
  return d_encoding_inner(di, top_level);
}

comp *d_expression(parse_state *di) {
  // The flag makes "cv" a cast for as long as the expression lasts. The old value is put back
  // because expressions also occur inside types and names.
  int was_expression = di->is_expression;
  di->is_expression = 1;
  comp *ret = d_expression_1(di);
  di->is_expression = was_expression;
  return ret;
}

comp *d_name(parse_state *di) {
  depth_guard g(di);
  if (!g.ok) return nullptr;
  comp *dc;
  switch (peek(di)) {
    case 'N': return d_nested_name(di);
    case 'Z': return d_local_name(di);
    case 'U': return d_unqualified_name(di);
    case 'S': {
      bool subst;
      if (peek_next(di) != 't') {
        dc = d_substitution(di, false);
        subst = true;
      } else {
        advance(di, 2);
        dc = d_make_comp(di, DC_QUALIFIED_NAME, d_make_name(di, "std", 3), d_unqualified_name(di));
        di->expansion += 3;
        subst = false;
      }
      if (dc != nullptr && peek(di) == 'I') {
        // The template's own name becomes a candidate before its arguments are read:
        // "St6vectorIiE" enters std::vector first. A name that came from a substitution is not
        // entered again.
        if (!subst && !d_add_substitution(di, dc)) return nullptr;
        dc = d_make_comp(di, DC_TEMPLATE, dc, d_template_args(di));
      }
      return dc;
    }
    default:
      dc = d_unqualified_name(di);
      if (dc != nullptr && peek(di) == 'I') {
        if (!d_add_substitution(di, dc)) return nullptr;
        dc = d_make_comp(di, DC_TEMPLATE, dc, d_template_args(di));
      }
      return dc;
  }
}

}  // namespace kel_demangler

extern "C" {

KEL_API demangle_component *cplus_demangle_mangled_name(demangle_parse_state *di, int top_level) {
  // The leading "_" is required at top level but may be missing for a name nested in an
  // expression.
  if (!check_char(di, '_') && top_level) return nullptr;
  if (!check_char(di, 'Z')) return nullptr;
  comp *p = d_encoding(di, top_level != 0);
  // Suffixes are read only for a top-level name with parameters requested. Each pass wraps the
  // tree so far, so the last suffix ends up outermost; text that does not look like a suffix is
  // left for the caller.
  if (p != nullptr && top_level && (di->options & DEMANGLE_PARAMS) != 0) {
    for (;;) {
      char c2 = peek_next(di);
      if (peek(di) != '.' || !(is_lower(c2) || c2 == '_' || is_digit(c2))) break;
      p = d_clone_suffix(di, p);
      if (p == nullptr) break;
    }
  }
  return p;
}

// Reads one type from the cursor and does not check that the text ends there.
KEL_API demangle_component *cplus_demangle_type(demangle_parse_state *di) { return d_type(di); }

}  // extern "C"
