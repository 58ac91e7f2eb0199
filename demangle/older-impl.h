// Internal interface of the demangler of the older C++ schemes, shared by
// its three parts: the working state, budgets and tables
// (older-state.cpp), types, parameter lists, class names and templates
// (older-types.cpp), and special names, function names, signatures and
// the driver (older-names.cpp).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "demangle/chars.h"
#include "demangle/older.h"
#include "demangle/text.h"
#include "kel/demangle.h"
#include "kel/support-xmalloc.h"

namespace kel_demangler {

// ---- Budgets shared by a name and the names demangled inside it ----

struct older_budget {
  int nested;    // active older-scheme demanglings (outermost is 1)
  int depth;     // nesting of type, template and value steps
  long steps;    // type and argument steps taken
  size_t bytes;  // text written
  bool spent;    // a budget ran out: the outermost name fails
};

extern older_budget g_budget;

// Counts N bytes of text against the budget; false once it is spent.
bool charge(size_t n);
// Counts one type or argument step; false once the budget is spent.
bool take_step();

// Scoped nesting of one recursive step.
struct older_depth_guard {
  bool ok;
  older_depth_guard() {
    ok = !g_budget.spent && g_budget.depth < older_max_depth;
    if (!ok) g_budget.spent = true;
    ++g_budget.depth;
  }
  ~older_depth_guard() { --g_budget.depth; }
  older_depth_guard(const older_depth_guard &) = delete;
  older_depth_guard &operator=(const older_depth_guard &) = delete;
};

// ---- Marker characters ----

// Whether C is one of the marker characters of special names.
bool is_marker(char c);
// The first marker character of S, or null.
const char *find_marker(const char *s);
// Whether S holds at least N characters; looks at no more than N of them.
inline bool has_chars(const char *s, size_t n) { return strnlen(s, n) == n; }
// The first occurrence of PAT that starts within the first N characters of S.
const char *find_within(const char *s, size_t n, const char *pat);
// The number of characters of S before its first marker character.
size_t span_non_marker(const char *s);

// ---- Text ----

// The text of the older schemes: fail-stop, and every write is counted
// against the text budget of the name.
struct old_text : growable_string {
  old_text() : growable_string(on_exhaustion::stop, 32, charge) {}
};

// A space, unless the text is empty.
inline void append_blank(growable_string *s) {
  if (!s->empty()) s->append(' ');
}

// A NUL-terminated heap copy of N characters of S, counted against the
// text budget.
char *copy_text(const char *s, size_t n);

// ---- Working state ----

struct old_demangle_state {
  int options;
  char **typevec;
  char **ktypevec;
  char **btypevec;
  int numk, numb, ksize, bsize;
  int ntypes, typevec_size;
  int constructor, destructor;
  int static_type;
  int temp_start;
  int type_quals;
  int dllimported;
  char **tmpl_argvec;
  int ntmpl_args;
  int forgetting_types;
  old_text *previous_argument;  // null when there is none
  int nrepeats;
  int nrecurse;
};

// Style tests.
inline bool auto_style(const old_demangle_state *w) {
  return (w->options & DEMANGLE_STYLE_AUTO) != 0;
}
inline bool vor_style(const old_demangle_state *w) {
  return (w->options & DEMANGLE_STYLE_VOR) != 0;
}
inline bool vor_like(const old_demangle_state *w) { return auto_style(w) || vor_style(w); }
inline bool lucid_style(const old_demangle_state *w) {
  return (w->options & DEMANGLE_STYLE_LUCID) != 0;
}
inline bool arm_style(const old_demangle_state *w) {
  return (w->options & DEMANGLE_STYLE_ARM) != 0;
}
inline bool hp_style(const old_demangle_state *w) { return (w->options & DEMANGLE_STYLE_HP) != 0; }
inline bool edg_style(const old_demangle_state *w) {
  return (w->options & DEMANGLE_STYLE_EDG) != 0;
}
inline bool arm_family(const old_demangle_state *w) {
  return lucid_style(w) || arm_style(w) || hp_style(w) || edg_style(w);
}
inline bool print_args(const old_demangle_state *w) { return (w->options & DEMANGLE_PARAMS) != 0; }
inline bool print_ansi(const old_demangle_state *w) { return (w->options & DEMANGLE_ANSI) != 0; }
inline bool java_mode(const old_demangle_state *w) { return (w->options & DEMANGLE_JAVA) != 0; }
inline bool no_limits(const old_demangle_state *w) {
  return (w->options & DEMANGLE_NO_LIMITS) != 0;
}
inline const char *scope(const old_demangle_state *w) { return java_mode(w) ? "." : "::"; }

constexpr int max_qualifiers = 2048;
constexpr int max_arg_nesting = 2048;

enum type_kind {
  TYPE_KIND_NONE = 0,
  TYPE_KIND_POINTER = 1,
  TYPE_KIND_REFERENCE = 2,
  TYPE_KIND_INTEGRAL = 3,
  TYPE_KIND_BOOL = 4,
  TYPE_KIND_CHAR = 5,
  TYPE_KIND_REAL = 6
};

// ---- Old operator table ----

struct old_operator {
  const char *in;
  const char *out;
  int flags;
};


inline constexpr int old_operator_count = 79;
extern const old_operator old_operators[old_operator_count];

// The first row whose code is exactly TEXT[0..LEN).
const old_operator *find_operator(const char *text, size_t len);

// ---- Qualifiers, counts and remembered types (older-state.cpp) ----

int code_for_qualifier(char c);
const char *qualifier_string(int quals);
int consume_count(const char **m);
int consume_count_with_underscores(const char **m);
bool get_count(const char **type, int *count);
void remember_type(old_demangle_state *w, const char *start, size_t len);
void remember_Ktype(old_demangle_state *w, const char *start, size_t len);
int register_Btype(old_demangle_state *w);
void remember_Btype(old_demangle_state *w, const char *start, size_t len, int index);
void forget_types(old_demangle_state *w);
void string_append_template_idx(growable_string *s, int idx);
void free_tmpl_args(old_demangle_state *w);
void delete_non_B_K_work_stuff(old_demangle_state *w);
void squangle_mop_up(old_demangle_state *w);
void delete_work_stuff(old_demangle_state *w);
old_text *new_dstring();
void work_stuff_copy_to_from(old_demangle_state *to, const old_demangle_state *from);

// ---- Types, parameter lists, class names and templates (older-types.cpp) ----

int do_type(old_demangle_state *w, const char **mangled, old_text *result);
bool demangle_args(old_demangle_state *w, const char **mangled, old_text *declp);
bool demangle_nested_args(old_demangle_state *w, const char **mangled, old_text *declp);
bool demangle_qualified(old_demangle_state *w, const char **mangled, old_text *result,
                        bool isfuncname, bool append);
bool demangle_template(old_demangle_state *w, const char **mangled, old_text *tname,
                       old_text *trawname, bool is_type, bool remember);
bool demangle_template_value_parm(old_demangle_state *w, const char **mangled, old_text *s, int tk);
bool demangle_class_name(old_demangle_state *w, const char **mangled, old_text *declp);
bool demangle_class(old_demangle_state *w, const char **mangled, old_text *declp);
void demangle_arm_hp_template(old_demangle_state *w, const char **mangled, int n, old_text *declp);

}  // namespace kel_demangler
