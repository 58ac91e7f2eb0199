// Demangling of the external names of Ada entities into dotted Ada names.
// A name that does not follow the encoding comes back in angle brackets.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "demangle/chars.h"
#include "demangle/text.h"
#include "kel/demangle.h"
#include "kel/support-xmalloc.h"

namespace {

using kel_demangler::growable_string;
using kel_demangler::is_digit;
using kel_demangler::is_lower;

struct ada_code {
  const char *code;
  const char *text;
};

// Operator codes, tried in this order.
constexpr ada_code ada_operators[] = {
    {"Oabs", "abs"},  {"Oand", "and"},     {"Omod", "mod"},      {"Onot", "not"},
    {"Oor", "or"},    {"Orem", "rem"},     {"Oxor", "xor"},      {"Oeq", "="},
    {"One", "/="},    {"Olt", "<"},        {"Ole", "<="},        {"Ogt", ">"},
    {"Oge", ">="},    {"Oadd", "+"},       {"Osubtract", "-"},   {"Oconcat", "&"},
    {"Omultiply", "*"}, {"Odivide", "/"},  {"Oexpon", "**"},
};

constexpr ada_code ada_suffixes[] = {
    {"_elabb", "'Elab_Body"}, {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""},
};

// Whether no code of TABLE is a prefix of another: then the first row whose
// code starts the text is the only one.
template <size_t n>
constexpr bool prefix_free(const ada_code (&table)[n]) {
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < n; j++) {
      if (i == j) continue;
      const char *a = table[i].code, *b = table[j].code;
      while (*a != '\0' && *a == *b) ++a, ++b;
      if (*a == '\0') return false;
    }
  return true;
}
static_assert(prefix_free(ada_operators));
static_assert(prefix_free(ada_suffixes));

const char *skip_nested_body(const char *p) {
  // An "X" marks a nested body; "n" and "b" characters may follow it.
  ++p;
  while (*p == 'n' || *p == 'b') ++p;
  return p;
}

// Demangles NAME into OUT; false when NAME does not follow the encoding.
bool demangle_into(const char *p, growable_string &out) {
  if (!is_lower(*p)) return false;
  for (;;) {
    // One entity: an identifier or an operator.
    if (is_lower(*p)) {
      out.append(*p++);
      for (;;) {
        if (is_lower(*p) || is_digit(*p)) {
          out.append(*p++);
        } else if (p[0] == '_' && (is_lower(p[1]) || is_digit(p[1]))) {
          out.append(p[0]);
          out.append(p[1]);
          p += 2;
        } else {
          break;
        }
      }
    } else if (*p == 'O') {
      const ada_code *op = nullptr;
      for (const ada_code &c : ada_operators) {
        if (strncmp(p, c.code, strlen(c.code)) == 0) {
          op = &c;
          break;
        }
      }
      if (op == nullptr) return false;
      out.append('"');
      out.append(op->text);
      out.append('"');
      p += strlen(op->code);
    } else {
      return false;
    }

    // What may follow an entity.
    if (p[0] == 'T' && p[1] == 'K') {
      if (p[2] == 'B' && p[3] == '\0') return true;  // task body
      if (p[2] == '_' && p[3] == '_') {
        out.append('.');
        p += 4;
        continue;
      }
      return false;
    }
    if (p[0] == 'E' && p[1] == '\0') return false;  // an exception name
    if ((p[0] == 'P' || p[0] == 'N') && p[1] == '\0') return true;  // protected subprogram
    if (p[0] == 'S' && p[1] == '\0') return false;  // an enumeration name table
    if (p[0] == 'X') p = skip_nested_body(p);
    if (p[0] == 'S' && p[1] != '\0' && (p[2] == '_' || p[2] == '\0')) {
      // A stream attribute.
      switch (p[1]) {
        case 'R': out.append("'Read"); break;
        case 'W': out.append("'Write"); break;
        case 'I': out.append("'Input"); break;
        case 'O': out.append("'Output"); break;
        default: return false;
      }
      p += 2;
    } else if (p[0] == 'D') {
      if (p[1] == 'F') {
        out.append(".Finalize");
        return true;
      }
      if (p[1] == 'A') {
        out.append(".Adjust");
        return true;
      }
      return false;
    }
    if (p[0] == '_') {
      if (p[1] == '_') {
        p += 2;
        if (is_digit(*p)) {
          // An overload number, with an optional nested-body mark.
          while (is_digit(*p) || (p[0] == '_' && is_digit(p[1]))) ++p;
          if (*p == 'X') p = skip_nested_body(p);
        } else if (p[0] == '_' && p[1] != '_') {
          for (const ada_code &s : ada_suffixes) {
            if (strncmp(p, s.code, strlen(s.code)) == 0) {
              out.append(s.text);
              return true;
            }
          }
          return false;
        } else {
          out.append('.');
          continue;
        }
      } else if (p[1] == 'B' || p[1] == 'E') {
        // An entry body or barrier function.
        p += 2;
        while (is_digit(*p)) ++p;
        return p[0] == 's' && p[1] == '\0';
      } else {
        return false;
      }
    }
    if (p[0] == '.' && is_digit(p[1])) {
      // A nested subprogram.
      ++p;
      while (is_digit(*p)) ++p;
    }
    return *p == '\0';
  }
}

}  // namespace

extern "C" {

KEL_API char *ada_demangle(const char *mangled, int options) {
  (void)options;
  if (mangled == nullptr) mangled = "";
  if (strncmp(mangled, "_ada_", 5) == 0) mangled += 5;  // library-level subprogram
  {
    growable_string out;
    if (demangle_into(mangled, out)) return out.release();
  }
  if (mangled[0] == '<') return xstrdup(mangled);
  size_t n = strlen(mangled);
  char *r = static_cast<char *>(xmalloc(n + 3));
  r[0] = '<';
  memcpy(r + 1, mangled, n);
  r[n + 1] = '>';
  r[n + 2] = '\0';
  return r;
}

}  // extern "C"
