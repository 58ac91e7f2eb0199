// Demangling of D symbol names ("_D" prefix): the qualified name with its
// template arguments and function parameter lists, without the symbol's own
// type.  A recursive-descent parser: every step returns the position after
// what it consumed, or null, and a null position given to a step yields
// null, so a failure anywhere runs out to the top.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demangle/chars.h"
#include "demangle/text.h"
#include "kel/demangle.h"
#include "kel/support-xmalloc.h"

namespace {

using kel_demangler::growable_string;
using kel_demangler::hex_value;
using kel_demangler::is_digit;
using kel_demangler::is_print;
using kel_demangler::is_xdigit;

// The kind decides what may follow the name. The first two also read a type after it, and
// top_level_symbol further demands that the input ends there. The next two stop right after the
// name, and template_param_symbol makes dlang_identifier try several readings of the length.
enum symbol_kind {
  top_level_symbol = 0,
  function_symbol = 1,
  type_name_symbol = 2,
  template_name_symbol = 3,
  template_param_symbol = 4
};

// Nesting beyond this depth is refused, so that hostile input cannot
// exhaust the stack.
constexpr int max_depth = 512;

// Reads a decimal number at P: false when there is none.  Values beyond
// LONG_MAX saturate there.
bool read_decimal(const char *p, const char **end, long *value) {
  // On false, neither END nor VALUE is written. Callers pass the address of their own position as
  // END, so that position stays put when no number is found.
  if (!is_digit(*p)) return false;
  unsigned long v = 0;
  bool big = false;
  while (is_digit(*p)) {
    unsigned d = (unsigned)(*p - '0');
    // Tested before multiplying, so v * 10 + d cannot pass LONG_MAX. Once big is set, the
    // remaining digits are still consumed and END lands after the whole number.
    if (!big && v > ((unsigned long)LONG_MAX - d) / 10) big = true;
    if (!big) v = v * 10 + d;
    ++p;
  }
  *end = p;
  *value = big ? LONG_MAX : (long)v;
  return true;
}

// "V" is both the Pascal convention here and the mark of a value argument in template_instance,
// which is why dlang_parse_symbol may have to back out of a function reading.
bool call_convention_letter(char c) {
  return c == 'F' || c == 'U' || c == 'W' || c == 'V' || c == 'R' || c == 'Y';
}

// Parser state for a single name: the position and the output travel as arguments, while the
// nesting depth and the remaining work are shared by the steps through the members. fuel_ is set
// once in the constructor and not refilled, so a second name needs a new object. Text written
// before a failure stays in the output, so whoever goes on after a null must truncate it.
class dlang_demangler {
 public:
  explicit dlang_demangler(size_t input_length) {
    // Work allowed for one name: the retries of template parameters can
    // otherwise multiply without bound on hostile input.
    fuel_ = 4000000 + 64 * (int64_t)input_length;
  }

  const char *dlang_parse_symbol(growable_string *text, const char *p, symbol_kind kind);
  // Whether the work allowed for the name ran out (the result is then void).
  bool exhausted() const { return fuel_ <= 0; }

 private:
  // Counts one level of nesting for the lifetime of a call and charges one unit of work. The depth
  // goes up even when ok comes out false, so the destructor lowers it unconditionally. The
  // recursive steps check ok before doing anything else.
  struct depth_guard {
    dlang_demangler *d;
    bool ok;
    explicit depth_guard(dlang_demangler *dm)
        : d(dm), ok(++dm->depth_ <= max_depth && --dm->fuel_ > 0) {}
    ~depth_guard() { --d->depth_; }
  };

  // Charges one unit plus one for each full 32 of AMOUNT: spend(0) costs 1 and spend(64) costs 3.
  // False means that the allowance is used up.
  bool spend(size_t amount) {
    fuel_ -= (int64_t)(amount / 32 + 1);
    return fuel_ > 0;
  }

  const char *dlang_identifier(growable_string *text, const char *p, symbol_kind kind);
  const char *template_instance(growable_string *text, const char *p, long len);
  const char *dlang_type(growable_string *text, const char *p);
  const char *dlang_type_modifiers(growable_string *text, const char *p);
  const char *dlang_function_type(growable_string *text, const char *p);
  const char *dlang_call_convention(growable_string *text, const char *p);
  const char *dlang_attributes(growable_string *text, const char *p);
  const char *dlang_function_args(growable_string *text, const char *p);
  const char *dlang_value(growable_string *text, const char *p, const char *name, char type_char);
  const char *dlang_parse_integer(growable_string *text, const char *p, char type_char);
  const char *dlang_parse_real(growable_string *text, const char *p);
  const char *dlang_parse_string(growable_string *text, const char *p);
  const char *parse_values(growable_string *text, const char *p, long count, bool pairs);

  int depth_ = 0;
  // Signed, because spend() subtracts first and tests afterwards, so the value can drop below
  // zero.
  int64_t fuel_ = 0;
};

// Whether a function follows: an optional "M", any run of "O" and "Ng", at
// most one "x" or "y", and then a calling-convention letter.
bool function_follows(const char *p) {
  // This only looks ahead; the caller's position does not move, and dlang_parse_symbol then reads
  // the same letters again.
  if (*p == 'M') ++p;
  for (;;) {
    if (*p == 'O') {
      ++p;
    } else if (p[0] == 'N' && p[1] == 'g') {
      p += 2;
    } else {
      break;
    }
  }
  if (*p == 'x' || *p == 'y') ++p;
  return call_convention_letter(*p);
}

// Reads a run of length-prefixed names joined by ".", each with an optional function part whose
// parameters are printed. For "3fooFZ3barFZv" as a top-level symbol the text becomes
// "foo().bar()", and the closing "v" is checked as a type and dropped.
const char *dlang_demangler::dlang_parse_symbol(growable_string *text, const char *p,
                                                symbol_kind kind) {
  depth_guard guard(this);
  if (!guard.ok || p == nullptr) return nullptr;
  int n = 0;
  do {
    if (n++) text->append(".");
    p = dlang_identifier(text, p, kind);
    if (p != nullptr && function_follows(p)) {
      const char *saved = nullptr;
      size_t saved_len = 0;
      if (*p == 'M') ++p;  // the "this" pointer
      // A Pascal-convention function is rare: this may as well be a
      // template value, tried again below when the arguments fail.
      if (*p == 'V' && !text->empty()) {
        // In the template arguments "S3fooVi5Z", the "V" after foo looks like a Pascal function.
        // The try reads "i" as a parameter and fails at "5", so position and text go back to just
        // after foo, and template_instance then reads "Vi5" as a value.
        saved = p;
        saved_len = text->size();
      }
      // The modifiers stand before the convention letter in the input but are printed after the
      // closing parenthesis, so they wait in a string of their own.
      growable_string mods;
      p = dlang_type_modifiers(&mods, p);
      // Convention and attributes are parsed only to move past them; the truncate below drops
      // their text before the parameter list is written.
      size_t before = text->size();
      p = dlang_call_convention(text, p);
      p = dlang_attributes(text, p);
      text->truncate(before);
      text->append("(");
      p = dlang_function_args(text, p);
      text->append(")");
      text->append(mods);
      if (p == nullptr && saved != nullptr) {
        p = saved;
        text->truncate(saved_len);
      }
    }
  } while (p != nullptr && is_digit(*p));

  if (p != nullptr && (kind == top_level_symbol || kind == function_symbol)) {
    if (*p == 'Z') {
      ++p;  // an artificial symbol has no type
    } else {
      // The type must parse for the symbol to be accepted, but it is not part of the output.
      size_t before = text->size();
      p = dlang_type(text, p);
      text->truncate(before);
    }
    // Only the outermost symbol has to use up the input. Nested ones end in the middle of it, and
    // their callers judge the end position.
    if (kind == top_level_symbol && p != nullptr && *p != '\0') return nullptr;
  }
  return p;
}

// Reads one length-prefixed name and appends it, either as it stands, as a template instance or as
// the wording for a special member. A missing or zero length is refused.
const char *dlang_demangler::dlang_identifier(growable_string *text, const char *p,
                                              symbol_kind kind) {
  depth_guard guard(this);
  if (!guard.ok || p == nullptr || *p == '\0') return nullptr;
  const char *digits_end;
  long len;
  if (!read_decimal(p, &digits_end, &len) || len <= 0) return nullptr;

  if (kind == template_param_symbol) {
    // The digits of the length may run into a name that itself begins
    // with digits: try the length as read, then with its last digit
    // dropped, each try starting the name one character earlier.
    size_t before = text->size();
    size_t ndigits = (size_t)(digits_end - p);
    // For "103std5stdio" the first length, 103, does not fit. Dropping one digit gives length 10
    // and a start at "3std5stdio", which parses as std.stdio and ends exactly at WANT.
    for (size_t drop = 0; drop <= ndigits; ++drop) {
      const char *start;
      const char *want;
      if (drop < ndigits) {
        long tried = 0;
        for (size_t i = 0; i < ndigits - drop; ++i) {
          // Saturating keeps the multiplication from overflowing, and such a length then fails the
          // strnlen test below.
          if (tried > (LONG_MAX - 9) / 10) {
            tried = LONG_MAX;
            break;
          }
          tried = tried * 10 + (p[i] - '0');
        }
        start = digits_end - drop;
        if (tried > (long)strnlen(start, (size_t)tried)) {
          continue;  // cannot end inside the input
        }
        want = start + tried;
      } else {
        // The last try: the name starts at the first digit and ends the
        // full length after the digits.
        start = p;
        // This reading serves a plain name such as "3foo": the inner parse needs the length digits
        // itself, so it starts at them and must end three characters after them.
        if (len > (long)strnlen(digits_end, (size_t)len)) break;
        want = digits_end + len;
      }
      if (!spend(0)) return nullptr;
      // Stays null when the start is neither a digit nor "_D", so that such a try counts as
      // failed.
      const char *end = nullptr;
      if (is_digit(*start)) {
        end = dlang_parse_symbol(text, start, template_name_symbol);
      } else if (start[0] == '_' && start[1] == 'D') {
        end = dlang_parse_symbol(text, start + 2, function_symbol);
      }
      // Parsing is not enough; the inner symbol must also fill the tried length exactly. Otherwise
      // its text is removed before the next try.
      if (end != nullptr && end == want) return end;
      text->truncate(before);
      // The inner parse may have failed only because the work ran out, and then further tries
      // would be pointless.
      if (fuel_ <= 0) return nullptr;
    }
    return nullptr;
  }

  p = digits_end;
  // strnlen stops at the terminator, so a length larger than the rest of the input is refused
  // before the name is read. The charge grows with the length.
  if (len > (long)strnlen(p, (size_t)len) || !spend((size_t)len)) return nullptr;

  if (len >= 5 && strncmp(p, "__T", 3) == 0) return template_instance(text, p, len);

  // A compiler-made member name and its wording. A row matches only if both the encoded length and
  // the first COMPARED characters agree.
  struct special_name {
    long len;
    const char *code;
    // Where this exceeds len, the comparison also covers what follows the name. "6__initZ" matches
    // on seven characters, but only six are consumed, which leaves the "Z" for dlang_parse_symbol
    // to take as the mark of a symbol without a type.
    size_t compared;
    const char *text;
    bool prepend;
  };
  static constexpr special_name special_names[] = {
      {6, "__ctor", 6, "this", false},
      {6, "__dtor", 6, "~this", false},
      {6, "__initZ", 7, "init$", false},
      {6, "__vtblZ", 7, "vtable for ", true},
      {7, "__ClassZ", 8, "ClassInfo for ", true},
      {10, "__postblitMFZ", 13, "this(this)", false},
      {11, "__InterfaceZ", 12, "Interface for ", true},
      {12, "__ModuleInfoZ", 13, "ModuleInfo for ", true},
  };
  for (const special_name &s : special_names) {
    if (len != s.len || strncmp(p, s.code, s.compared) != 0) continue;
    // For "3foo7__ClassZ" the text is "foo." at this point; it loses the dot and becomes
    // "ClassInfo for foo".
    if (s.prepend) {
      // The "." put before this name goes: the name now heads the text.
      if (!text->empty() && text->last() == '.') text->truncate(text->size() - 1);
      // Charged by the length of the text, not of the name, since the prefix goes in front of what
      // is already there.
      if (!spend(text->size())) return nullptr;
      text->prepend(s.text);
      // With no name before it, the prefix loses its trailing space instead.
      if (text->size() > 0 && text->last() == ' ') text->truncate(text->size() - 1);
    } else {
      text->append(s.text);
    }
    // Stepping over the "MFZ" keeps dlang_parse_symbol from seeing a function here and adding "()"
    // after "this(this)".
    if (s.len == 10) return p + len + 3;  // "MFZ" follows the postblit name
    return p + len;
  }
  text->append(p, (size_t)len);
  return p + len;
}

// A template instance "__T" name arguments "Z" of LEN characters at P.
const char *dlang_demangler::template_instance(growable_string *text, const char *p, long len) {
  // Kept to check the length at the end. "__T3fooTiZ" with a LEN of 10 gives "foo!(int)".
  const char *start = p;
  p += 3;
  if (!is_digit(*p) || *p == '0') return nullptr;
  p = dlang_identifier(text, p, template_name_symbol);
  text->append("!(");
  int n = 0;
  while (p != nullptr && *p != '\0' && *p != 'Z') {
    if (n++) text->append(", ");
    // An "H" before an argument is passed over and leaves no trace in the text.
    if (*p == 'H') ++p;
    switch (*p) {
      case 'S': p = dlang_parse_symbol(text, p + 1, template_param_symbol); break;
      case 'T': p = dlang_type(text, p + 1); break;
      case 'V': {
        // The first letter of the type selects how the value is printed: "Vi5" gives 5, "Vk5"
        // gives 5u and "Vb1" gives true. The type's text is kept apart and appears only as the
        // name before a struct value.
        char type_char = p[1];
        growable_string name;
        p = dlang_type(&name, p + 1);
        p = dlang_value(text, p, name.c_str(), type_char);
        break;
      }
      default: p = nullptr; break;
    }
  }
  if (p == nullptr) {
    text->append(")");
    return nullptr;
  }
  if (*p == 'Z') ++p;
  text->append(")");
  // The arguments have to fill the stated length exactly; an instance that ends early or late is
  // refused.
  if (p - start != len) return nullptr;
  return p;
}

// Appends modifiers with a leading space, so they can follow ")" or "delegate" directly. "x" or
// "y" ends the run at once, while "O" and "Ng" may repeat and may be followed by others.
const char *dlang_demangler::dlang_type_modifiers(growable_string *text, const char *p) {
  if (p == nullptr) return nullptr;
  for (;;) {
    switch (*p) {
      case '\0': return nullptr;
      case 'x': text->append(" const"); return p + 1;
      case 'y': text->append(" immutable"); return p + 1;
      case 'O':
        text->append(" shared");
        ++p;
        break;
      case 'N':
        if (p[1] != 'g') return nullptr;
        text->append(" inout");
        p += 2;
        break;
      default: return p;
    }
  }
}

const char *dlang_demangler::dlang_call_convention(growable_string *text, const char *p) {
  if (p == nullptr) return nullptr;
  switch (*p) {
    // The D convention is the default and prints nothing.
    case 'F': break;
    case 'U': text->append("extern(C) "); break;
    case 'W': text->append("extern(Windows) "); break;
    case 'V': text->append("extern(Pascal) "); break;
    case 'R': text->append("extern(C++) "); break;
    case 'Y': text->append("extern(Objective-C) "); break;
    default: return nullptr;
  }
  return p + 1;
}

// Appends attributes with a trailing space until something other than an attribute comes: "NaNbi"
// gives "pure nothrow " and stops at "i".
const char *dlang_demangler::dlang_attributes(growable_string *text, const char *p) {
  if (p == nullptr || *p == '\0') return nullptr;
  while (*p == 'N') {
    switch (p[1]) {
      case 'a': text->append("pure "); break;
      case 'b': text->append("nothrow "); break;
      case 'c': text->append("ref "); break;
      case 'd': text->append("@property "); break;
      case 'e': text->append("@trusted "); break;
      case 'f': text->append("@safe "); break;
      case 'i': text->append("@nogc "); break;
      case 'j': text->append("return "); break;
      // The position stays on the "N", because dlang_type reads "Ng" and "Nh" and
      // dlang_function_args reads "Nk" from there.
      case 'g':
      case 'h':
      case 'k': return p;  // these belong to the parameters
      default: return nullptr;
    }
    p += 2;
  }
  return p;
}

// Reads parameters up to the closing "X", "Y" or "Z". Input that ends first leaves the position on
// the terminator, where a type expected next fails.
const char *dlang_demangler::dlang_function_args(growable_string *text, const char *p) {
  depth_guard guard(this);
  if (!guard.ok) return nullptr;
  int n = 0;
  while (p != nullptr && *p != '\0') {
    switch (*p) {
      // "X" makes the last parameter itself variadic, so no comma goes before the dots; "Y" adds a
      // separate variadic part after a comma.
      case 'X':
        text->append("...");
        return p + 1;
      case 'Y':
        text->append(n ? ", ..." : "...");
        return p + 1;
      case 'Z': return p + 1;
      default: break;
    }
    if (n++) text->append(", ");
    // The prefixes are accepted in this order only: "MNkKi" gives "scope return ref int".
    if (*p == 'M') {
      ++p;
      text->append("scope ");
    }
    if (p[0] == 'N' && p[1] == 'k') {
      p += 2;
      text->append("return ");
    }
    switch (*p) {
      case 'J': ++p; text->append("out "); break;
      case 'K': ++p; text->append("ref "); break;
      case 'L': ++p; text->append("lazy "); break;
      default: break;
    }
    p = dlang_type(text, p);
  }
  return p;
}

const char *dlang_demangler::dlang_function_type(growable_string *text, const char *p) {
  depth_guard guard(this);
  if (!guard.ok || p == nullptr) return nullptr;
  // The input order is convention, attributes, parameters, return type, but the return type is
  // printed first, so the parts are collected separately. "FNaiZv" gives "void(int) pure ", whose
  // final space separates the word "function" or "delegate" that the caller adds.
  growable_string attr, args, ret;
  p = dlang_call_convention(text, p);
  p = dlang_attributes(&attr, p);
  p = dlang_function_args(&args, p);
  p = dlang_type(&ret, p);
  if (p == nullptr) return nullptr;
  text->append(ret);
  text->append("(");
  text->append(args);
  text->append(") ");
  text->append(attr);
  return p;
}

// Appends the text of one type and returns the position after it. Suffixes such as "[]" are
// appended even when the inner type failed; the null position still reports the failure.
const char *dlang_demangler::dlang_type(growable_string *text, const char *p) {
  depth_guard guard(this);
  if (!guard.ok || p == nullptr || *p == '\0') return nullptr;
  // Indexed by letter minus 'a'. The range test below ends at "w", so the three null entries are
  // not reached; "x", "y" and "z" have cases of their own.
  static constexpr const char *basic_types[26] = {
      "char",    "bool",    "creal", "double", "real",  "float", "byte",  "ubyte", "int",
      "ireal",   "uint",    "long",  "ulong",  "none",  "ifloat", "idouble", "cfloat",
      "cdouble", "short",   "ushort", "wchar", "void",  "dchar", nullptr, nullptr, nullptr};
  char c = *p;
  if (c >= 'a' && c <= 'w') {
    text->append(basic_types[c - 'a']);
    return p + 1;
  }
  switch (c) {
    case 'z':
      if (p[1] == 'i') {
        text->append("cent");
      } else if (p[1] == 'k') {
        text->append("ucent");
      } else {
        return nullptr;
      }
      return p + 2;
    case 'A':
      p = dlang_type(text, p + 1);
      text->append("[]");
      return p;
    case 'G': {
      // The dimension is copied as digits, not converted, so its size does not matter: "G4i" gives
      // "int[4]".
      const char *num = ++p;
      while (is_digit(*p)) ++p;
      const char *num_end = p;
      p = dlang_type(text, p);
      text->append("[");
      text->append(num, (size_t)(num_end - num));
      text->append("]");
      return p;
    }
    case 'H': {
      // The key type comes first in the input but is printed last: "HiAa" gives "char[][int]".
      growable_string key;
      p = dlang_type(&key, p + 1);
      p = dlang_type(text, p);
      text->append("[");
      text->append(key);
      text->append("]");
      return p;
    }
    case 'P':
      ++p;
      // A pointer to a function prints as "function" without a star: "PFiZv" gives "void(int)
      // function".
      if (call_convention_letter(*p)) {
        p = dlang_function_type(text, p);
        text->append("function");
        return p;
      }
      p = dlang_type(text, p);
      text->append("*");
      return p;
    case 'O':
      text->append("shared(");
      p = dlang_type(text, p + 1);
      text->append(")");
      return p;
    case 'x':
      text->append("const(");
      p = dlang_type(text, p + 1);
      text->append(")");
      return p;
    case 'y':
      text->append("immutable(");
      p = dlang_type(text, p + 1);
      text->append(")");
      return p;
    case 'N':
      if (p[1] == 'g') {
        text->append("inout(");
      } else if (p[1] == 'h') {
        text->append("__vector(");
      } else {
        return nullptr;
      }
      p = dlang_type(text, p + 2);
      text->append(")");
      return p;
    // These letters introduce a type known by its qualified name; the letter itself is not
    // printed. type_name_symbol keeps the parse from taking what follows as the symbol's own type.
    case 'I':
    case 'C':
    case 'S':
    case 'E':
    case 'T': return dlang_parse_symbol(text, p + 1, type_name_symbol);
    case 'D': {
      // Modifiers precede the function type in the input and follow the keyword in the text:
      // "DxFZv" gives "void() delegate const".
      growable_string mods;
      p = dlang_type_modifiers(&mods, p + 1);
      p = dlang_function_type(text, p);
      text->append("delegate");
      text->append(mods);
      return p;
    }
    case 'B': {
      long count;
      if (!read_decimal(p + 1, &p, &count)) return nullptr;
      text->append("Tuple!(");
      // "B2ia" gives "Tuple!(int, char)". The loop ends at the first element that fails, so a huge
      // count does not keep it running beyond the input.
      for (long i = 0; i < count && p != nullptr; ++i) {
        if (i) text->append(", ");
        p = dlang_type(text, p);
      }
      text->append(")");
      return p;
    }
    default: return nullptr;
  }
}

const char *dlang_demangler::dlang_parse_integer(growable_string *text, const char *p,
                                                 char type_char) {
  if (p == nullptr) return nullptr;
  // Character and bool values need their number; other types only have their digits copied further
  // down.
  if (type_char == 'a' || type_char == 'u' || type_char == 'w' || type_char == 'b') {
    // A value that needs more than ten hexadecimal digits is refused.
    uint64_t v = 0;
    if (!is_digit(*p)) return nullptr;
    while (is_digit(*p)) {
      v = v * 10 + (uint64_t)(*p - '0');
      if (v > 0xffffffffffull) return nullptr;
      ++p;
    }
    if (type_char == 'b') {
      text->append(v != 0 ? "true" : "false");
      return p;
    }
    char buf[32];
    if (type_char == 'a' && v >= 32 && v <= 126) {
      snprintf(buf, sizeof buf, "'%c'", (char)v);
    } else {
      const char *esc = type_char == 'a' ? "\\x" : type_char == 'u' ? "\\u" : "\\U";
      int width = type_char == 'a' ? 2 : type_char == 'u' ? 4 : 8;
      snprintf(buf, sizeof buf, "'%s%0*llx'", esc, width, (unsigned long long)v);
    }
    text->append(buf);
    return p;
  }
  const char *start = p;
  while (is_digit(*p)) ++p;
  if (p == start) return nullptr;
  text->append(start, (size_t)(p - start));
  // The suffix marks unsigned and long types as in D literals. Elements of arrays and structs
  // arrive with a zero type_char and get none.
  switch (type_char) {
    case 'h':
    case 't':
    case 'k': text->append("u"); break;
    case 'l': text->append("L"); break;
    case 'm': text->append("uL"); break;
    default: break;
  }
  return p;
}

const char *dlang_demangler::dlang_parse_real(growable_string *text, const char *p) {
  if (p == nullptr) return nullptr;
  // The special forms must be tested before the sign, since "NAN" and "NINF" also begin with the
  // "N" that stands for minus.
  if (strncmp(p, "NAN", 3) == 0) {
    text->append("NaN");
    return p + 3;
  }
  if (strncmp(p, "INF", 3) == 0) {
    text->append("Inf");
    return p + 3;
  }
  if (strncmp(p, "NINF", 4) == 0) {
    text->append("-Inf");
    return p + 4;
  }
  // Written as the hexadecimal floating-point text, never converted; a
  // form longer than 63 characters is refused.
  constexpr size_t max_real_length = 63;
  // Marks where this number starts, for the length test at the end. "N18P3" gives "-0x1.8p3".
  size_t before = text->size();
  if (*p == 'N') {
    text->append("-");
    ++p;
  }
  if (!is_xdigit(*p)) return nullptr;
  text->append("0x");
  text->append(p, 1);
  text->append(".");
  ++p;
  const char *run = p;
  while (is_xdigit(*p)) ++p;
  // Tested before copying, so an overlong run of digits does not reach the text. The last test
  // counts the whole form, with sign, "0x", point and "p".
  if ((size_t)(p - run) > max_real_length) return nullptr;
  text->append(run, (size_t)(p - run));
  if (*p != 'P') return nullptr;
  text->append("p");
  ++p;
  if (*p == 'N') {
    text->append("-");
    ++p;
  }
  run = p;
  while (is_digit(*p)) ++p;
  if ((size_t)(p - run) > max_real_length) return nullptr;
  text->append(run, (size_t)(p - run));
  if (text->size() - before > max_real_length) return nullptr;
  return p;
}

// P must be non-null and stand on the kind letter, as dlang_value ensures. The length counts
// characters of two hexadecimal digits each: "a3_616263" gives "abc" in quotes.
const char *dlang_demangler::dlang_parse_string(growable_string *text, const char *p) {
  char kind = *p++;
  long len;
  if (!read_decimal(p, &p, &len) || *p != '_') return nullptr;
  ++p;
  text->append("\"");
  for (long i = 0; i < len; ++i) {
    // The terminator is not a hexadecimal digit, so a length beyond the input fails here and p[1]
    // is not read past the end.
    if (!is_xdigit(p[0]) || !is_xdigit(p[1])) return nullptr;
    unsigned v = (unsigned)((hex_value(p[0]) << 4) | hex_value(p[1]));
    switch (v) {
      case 9: text->append("\\t"); break;
      case 10: text->append("\\n"); break;
      case 11: text->append("\\v"); break;
      case 12: text->append("\\f"); break;
      case 13: text->append("\\r"); break;
      case 32: text->append(" "); break;
      default:
        if (is_print((char)v)) {
          char ch = (char)v;
          text->append(&ch, 1);
        } else {
          text->append("\\x");
          text->append(p, 2);
        }
        break;
    }
    p += 2;
  }
  text->append("\"");
  // Wide strings keep their letter after the closing quote; the plain kind "a" has none.
  if (kind != 'a') text->append(&kind, 1);
  return p;
}

// COUNT values (or key:value pairs) with ", " between them.
const char *dlang_demangler::parse_values(growable_string *text, const char *p, long count,
                                          bool pairs) {
  for (long i = 0; i < count && p != nullptr; ++i) {
    if (i) text->append(", ");
    // Elements carry no type of their own, so neither a struct name nor a suffix is available for
    // them.
    p = dlang_value(text, p, nullptr, '\0');
    if (pairs) {
      text->append(":");
      p = dlang_value(text, p, nullptr, '\0');
    }
  }
  return p;
}

// Prints one value, choosing the form by its first letter. TYPE_CHAR refines integers and tells
// associative arrays from plain ones; NAME, which may be null, heads a struct value.
const char *dlang_demangler::dlang_value(growable_string *text, const char *p, const char *name,
                                         char type_char) {
  depth_guard guard(this);
  if (!guard.ok || p == nullptr || *p == '\0') return nullptr;
  switch (*p) {
    case 'n':
      text->append("null");
      return p + 1;
    case 'N':
      text->append("-");
      return dlang_parse_integer(text, p + 1, type_char);
    // The "i" separates a number from digits before it: in "A2i1i2" the count 2 would otherwise
    // run into the first element. The result is "[1, 2]".
    case 'i':
      ++p;
      if (!is_digit(*p)) return nullptr;
      return dlang_parse_integer(text, p, type_char);
    case 'e': return dlang_parse_real(text, p + 1);
    case 'c':
      p = dlang_parse_real(text, p + 1);
      text->append("+");
      // The exponent of the first part takes decimal digits only, so this "c" is left over as the
      // separator even though it is also a hexadecimal digit.
      if (p == nullptr || *p != 'c') return nullptr;
      p = dlang_parse_real(text, p + 1);
      text->append("i");
      return p;
    case 'a':
    case 'w':
    case 'd': return dlang_parse_string(text, p);
    case 'A': {
      long count;
      if (!read_decimal(p + 1, &p, &count)) return nullptr;
      text->append("[");
      // With an associative type the count is of pairs: "A1i1i2" gives "[1:2]".
      p = parse_values(text, p, count, type_char == 'H');
      text->append("]");
      return p;
    }
    case 'S': {
      long count;
      if (!read_decimal(p + 1, &p, &count)) return nullptr;
      if (name != nullptr) text->append(name);
      text->append("(");
      p = parse_values(text, p, count, false);
      text->append(")");
      return p;
    }
    default:
      if (is_digit(*p)) return dlang_parse_integer(text, p, type_char);
      return nullptr;
  }
}

}  // namespace

extern "C" {

// Returns a new string, or null when the input is null, lacks the "_D" prefix or does not parse as
// a whole.
KEL_API char *dlang_demangle(const char *mangled, int options) {
  (void)options;
  if (mangled == nullptr || mangled[0] == '\0' || strncmp(mangled, "_D", 2) != 0) return nullptr;
  // This name has no length digits after "_D", so the parser would refuse it.
  if (strcmp(mangled, "_Dmain") == 0) return xstrdup("D main");
  growable_string text;
  dlang_demangler d(strlen(mangled));
  // The allowance is checked even after a successful parse: a reading may have been given up only
  // for lack of work, with a fallback taken in its place.
  if (d.dlang_parse_symbol(&text, mangled + 2, top_level_symbol) == nullptr || d.exhausted() ||
      text.empty())
    return nullptr;
  return text.release();
}

}  // extern "C"
