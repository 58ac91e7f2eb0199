// Demangler of the older C++ schemes: the VOR (zpp) scheme and those of the
// Lucid, ARM, HP (aCC) and EDG front ends, read with one set of rules that
// the style bits of the option word switch.
//
// Every step works on one working state and returns success or failure; a
// failed step leaves partial text for its caller to discard.  Memory comes
// from the fail-stop allocators.  Hostile names are kept in check by a
// nesting ceiling, a step budget and a budget on the text written (see
// older.h); once a budget is spent the whole name fails.
#include "demangle/older.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "demangle/styles.h"
#include "kel/demangle.h"
#include "kel/support-xmalloc.h"

namespace kel_demangler {
namespace {

// ---- Budgets shared by a name and the names demangled inside it ----

struct older_budget {
  int nested;    // active older-scheme demanglings (outermost is 1)
  int depth;     // nesting of type, template and value steps
  long steps;    // type and argument steps taken
  size_t bytes;  // text written
  bool spent;    // a budget ran out: the outermost name fails
};

// One plain global rather than a parameter, because recursively_demangle goes out through
// cplus_demangle, which takes just a name and options. A call that comes back into older_demangle
// thus draws on the same counters instead of starting with a full allowance.
constinit older_budget g_budget = {0, 0, 0, 0, false};

// The amount is added before the test, so a total of exactly older_max_bytes still passes and one
// byte more spends the budget. Once spent is set this fails at once and adds nothing, so the
// failure sticks until budget_scope resets the counters.
bool charge(size_t n) {
  if (g_budget.spent) return false;
  g_budget.bytes += n;
  if (g_budget.bytes > older_max_bytes) {
    g_budget.spent = true;
    return false;
  }
  return true;
}

// The step is counted before the comparison, so older_max_steps steps succeed and the next one
// fails. do_type, do_arg and each "T" hop pay one, which bounds names that are short but expand
// through repeats and back references.
bool take_step() {
  if (g_budget.spent) return false;
  if (++g_budget.steps > older_max_steps) {
    g_budget.spent = true;
    return false;
  }
  return true;
}

// Scoped nesting of one recursive step.
struct depth_guard {
  bool ok;
  depth_guard() {
    // Reaching the ceiling marks the whole budget as spent, not just this step, so callers further
    // out can't try another reading of the same name. The depth goes up even when ok is false
    // because the destructor takes one off in both cases.
    ok = !g_budget.spent && g_budget.depth < older_max_depth;
    if (!ok) g_budget.spent = true;
    ++g_budget.depth;
  }
  ~depth_guard() { --g_budget.depth; }
  depth_guard(const depth_guard &) = delete;
  depth_guard &operator=(const depth_guard &) = delete;
};

// ---- Character classes (locale-free) ----

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// NUL is ruled out before the table is looked at, so the end of a name is never taken for a
// marker, whatever demangle_marker_chars holds. Callers rely on this when they test a character
// such as m[1] that may be the terminator.
bool is_marker(char c) {
  if (c == '\0') return false;
  for (char m : demangle_marker_chars)
    if (m == c) return true;
  return false;
}

const char *find_marker(const char *s) {
  for (; *s != '\0'; ++s)
    if (is_marker(*s)) return s;
  return nullptr;
}

// Whether S holds at least N characters; looks at no more than N of them.
inline bool has_chars(const char *s, size_t n) { return strnlen(s, n) == n; }

// The first occurrence of PAT that starts within the first N characters of S.
const char *find_within(const char *s, size_t n, const char *pat) {
  // The match has to start inside the first N characters but may run past them. arm_pt tolerates
  // this: its length check then gets a negative remainder, which can't equal a count.
  size_t plen = strlen(pat);
  for (size_t i = 0; i < n && s[i] != '\0'; i++)
    if (s[i] == pat[0] && strncmp(s + i, pat, plen) == 0) return s + i;
  return nullptr;
}

size_t span_non_marker(const char *s) {
  size_t n = 0;
  while (s[n] != '\0' && !is_marker(s[n])) ++n;
  return n;
}

// ---- Growable text ----

class DString {
 public:
  // The text runs from b up to p, and the buffer ends at e. It has no terminating NUL, so code
  // that needs a C string has to add one, as release does. The three are null together until the
  // first byte is asked for, and b may therefore be null whenever the text is empty.
  char *b = nullptr;
  char *p = nullptr;
  char *e = nullptr;

  DString() = default;
  ~DString() { free(b); }
  DString(const DString &) = delete;
  DString &operator=(const DString &) = delete;

  size_t len() const { return (size_t)(p - b); }
  bool empty() const { return b == p; }
  // Keeps the buffer for reuse, which suits the loops that empty one DString per argument. The
  // bytes already charged to the budget are not given back.
  void clear() { p = b; }
  void reset() {
    free(b);
    b = p = e = nullptr;
  }
  char last() const { return empty() ? '\0' : p[-1]; }
  void swap(DString &o) {
    char *t;
    t = b, b = o.b, o.b = t;
    t = p, p = o.p, o.p = t;
    t = e, e = o.e, o.e = t;
  }

  // Room for N more bytes; false (nothing changed) when the text budget
  // is spent.
  bool need(size_t n) {
    // The charge is made on each request, even when the buffer already has room, so the budget
    // measures text produced and not memory held. p doesn't move here: the caller writes and
    // advances it.
    if (!charge(n)) return false;
    if (b == nullptr) {
      if (n < 32) n = 32;
      b = p = static_cast<char *>(xmalloc(n));
      e = b + n;
    } else if ((size_t)(e - p) < n) {
      size_t used = len();
      // Growing to twice the needed size keeps repeated appends cheap. With 30 bytes used of 32
      // and 10 more wanted, the new size is 80. p and e are rebuilt from b because xrealloc may
      // move the block, so pointers taken into the text earlier are no longer valid.
      size_t size = (used + n) * 2;
      b = static_cast<char *>(xrealloc(b, size));
      p = b + used;
      e = b + size;
    }
    return true;
  }
  void appendn(const char *s, size_t n) {
    // When the budget is spent the text is dropped without a word to the caller, who learns of it
    // from g_budget.spent. The test for zero also covers the null pointer of an empty DString,
    // which must not reach memcpy.
    if (n == 0 || !need(n)) return;
    memcpy(p, s, n);
    p += n;
  }
  void append(const char *s) {
    if (s != nullptr) appendn(s, strlen(s));
  }
  void append(const DString &s) { appendn(s.b, s.len()); }
  // S must not point into this same text, since need may move the buffer before S is read. The old
  // text is shifted with memmove because source and target overlap.
  void prependn(const char *s, size_t n) {
    if (n == 0 || !need(n)) return;
    if (p != b) memmove(b + n, b, len());
    memcpy(b, s, n);
    p += n;
  }
  void prepend(const char *s) {
    if (s != nullptr) prependn(s, strlen(s));
  }
  void prepend(const DString &s) { prependn(s.b, s.len()); }
  void blank() {
    if (!empty()) append(" ");
  }
  // A NUL-terminated heap copy handed to the caller; the text is released.
  char *release() {
    // The byte for the NUL is obtained directly and not through need, so a spent budget can't
    // leave the result without an end. An empty text gives a one-byte empty string, not null. The
    // caller releases the result with free.
    if (b == nullptr) {
      b = p = static_cast<char *>(xmalloc(1));
      e = b + 1;
    } else if (p == e) {
      size_t used = len();
      b = static_cast<char *>(xrealloc(b, used + 1));
      p = b + used;
      e = p + 1;
    }
    *p = '\0';
    char *r = b;
    b = p = e = nullptr;
    return r;
  }
};

char *copy_text(const char *s, size_t n) {
  // The result of the charge is ignored on purpose of the return value: the copy is made anyway
  // and is never null, so callers need no check. An overrun still sets the spent flag, which fails
  // the name at a later test.
  charge(n + 1);
  char *t = static_cast<char *>(xmalloc(n + 1));
  if (n != 0) memcpy(t, s, n);
  t[n] = '\0';
  return t;
}

// ---- Working state ----

struct old_demangle_state {
  // Zero-filled state is the valid starting point: no tables, no counts, no pending constructor or
  // destructor. The three tables hold different things. typevec keeps mangled text that is read
  // again for "T" and "N", while ktypevec and btypevec keep finished text that is copied out for
  // "K" and "B".
  int options;
  char **typevec;
  char **ktypevec;
  char **btypevec;
  int numk, numb, ksize, bsize;
  int ntypes, typevec_size;
  // Bit 0 says that a constructor or destructor name is still to be built from the class name that
  // follows. The value 2 instead marks a file-level constructor or destructor function, and leaves
  // bit 0 clear so that the class code ignores it.
  int constructor, destructor;
  int static_type;
  // Tells demangle_class where the template arguments start in a class name. It is set to -1 to
  // ask for the position; demangle_arm_hp_template then stores the length before "<", or 0 for a
  // plain name.
  int temp_start;
  int type_quals;
  int dllimported;
  // Null until the arguments of a function template ("H") are read. While it is null, a parameter
  // reference prints as "T" and its index; afterwards it prints the stored argument text.
  char **tmpl_argvec;
  int ntmpl_args;
  // A depth, not a flag: remember_type does nothing while it is above zero, so nested parameter
  // lists can raise and lower it independently.
  int forgetting_types;
  DString *previous_argument;  // null when there is none
  // How many more times do_arg has to hand out previous_argument before it reads the name again.
  int nrepeats;
  int nrecurse;
};

// Style tests.
inline bool auto_style(const old_demangle_state *w) { return (w->options & DEMANGLE_STYLE_AUTO) != 0; }
inline bool vor_style(const old_demangle_state *w) { return (w->options & DEMANGLE_STYLE_VOR) != 0; }
inline bool vor_like(const old_demangle_state *w) { return auto_style(w) || vor_style(w); }
inline bool lucid_style(const old_demangle_state *w) { return (w->options & DEMANGLE_STYLE_LUCID) != 0; }
inline bool arm_style(const old_demangle_state *w) { return (w->options & DEMANGLE_STYLE_ARM) != 0; }
inline bool hp_style(const old_demangle_state *w) { return (w->options & DEMANGLE_STYLE_HP) != 0; }
inline bool edg_style(const old_demangle_state *w) { return (w->options & DEMANGLE_STYLE_EDG) != 0; }
// The automatic style is not part of this family, although some steps below accept both. Code that
// depends on numbering or on "__ct" and "__dt" tests this; code for the zpp rules tests vor_like.
inline bool arm_family(const old_demangle_state *w) {
  return lucid_style(w) || arm_style(w) || hp_style(w) || edg_style(w);
}
inline bool print_args(const old_demangle_state *w) { return (w->options & DEMANGLE_PARAMS) != 0; }
inline bool print_ansi(const old_demangle_state *w) { return (w->options & DEMANGLE_ANSI) != 0; }
inline bool java_mode(const old_demangle_state *w) { return (w->options & DEMANGLE_JAVA) != 0; }
inline bool no_limits(const old_demangle_state *w) { return (w->options & DEMANGLE_NO_LIMITS) != 0; }
inline const char *scope(const old_demangle_state *w) { return java_mode(w) ? "." : "::"; }

// DEMANGLE_NO_LIMITS lifts this bound and the next, but not the budgets, which are tested
// separately.
constexpr int max_qualifiers = 2048;
constexpr int max_arg_nesting = 2048;

// The kind of a type decides how a template argument value of that type is spelled in the name.
// Zero doubles as the failure result of do_type, so a successful type has to report some other
// kind.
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

constexpr int A = DEMANGLE_ANSI;

// Row order matters in two places. demangle_expression takes the first code that is a prefix of
// the text, so "plus" has to stand before "pl", or "plus" would be read as "pl" with "us" left
// over. cplus_mangle_opname returns the first row with a given output.
constexpr old_operator old_operators[] = {
    {"nw", " new", A},
    {"dl", " delete", A},
    {"new", " new", 0},
    {"delete", " delete", 0},
    {"vn", " new []", A},
    {"vd", " delete []", A},
    {"as", "=", A},
    {"ne", "!=", A},
    {"eq", "==", A},
    {"ge", ">=", A},
    {"gt", ">", A},
    {"le", "<=", A},
    {"lt", "<", A},
    {"plus", "+", 0},
    {"pl", "+", A},
    {"apl", "+=", A},
    {"minus", "-", 0},
    {"mi", "-", A},
    {"ami", "-=", A},
    {"mult", "*", 0},
    {"ml", "*", A},
    {"amu", "*=", A},
    {"aml", "*=", A},
    {"convert", "+", 0},
    {"negate", "-", 0},
    {"trunc_mod", "%", 0},
    {"md", "%", A},
    {"amd", "%=", A},
    {"trunc_div", "/", 0},
    {"dv", "/", A},
    {"adv", "/=", A},
    {"truth_andif", "&&", 0},
    {"aa", "&&", A},
    {"truth_orif", "||", 0},
    {"oo", "||", A},
    {"truth_not", "!", 0},
    {"nt", "!", A},
    {"postincrement", "++", 0},
    {"pp", "++", A},
    {"postdecrement", "--", 0},
    {"mm", "--", A},
    {"bit_ior", "|", 0},
    {"or", "|", A},
    {"aor", "|=", A},
    {"bit_xor", "^", 0},
    {"er", "^", A},
    {"aer", "^=", A},
    {"bit_and", "&", 0},
    {"ad", "&", A},
    {"aad", "&=", A},
    {"bit_not", "~", 0},
    {"co", "~", A},
    {"call", "()", 0},
    {"cl", "()", A},
    {"alshift", "<<", 0},
    {"ls", "<<", A},
    {"als", "<<=", A},
    {"arshift", ">>", 0},
    {"rs", ">>", A},
    {"ars", ">>=", A},
    {"component", "->", 0},
    {"pt", "->", A},
    {"rf", "->", A},
    {"indirect", "*", 0},
    {"method_call", "->()", 0},
    {"addr", "&", 0},
    {"array", "[]", 0},
    {"vc", "[]", A},
    {"compound", ", ", 0},
    {"cm", ", ", A},
    {"cond", "?:", 0},
    {"cn", "?:", A},
    {"max", ">?", 0},
    {"mx", ">?", A},
    {"min", "<?", 0},
    {"mn", "<?", A},
    {"nop", "", 0},
    {"rm", "->*", A},
    {"sz", "sizeof ", A},
};
static_assert(sizeof(old_operators) / sizeof(old_operators[0]) == 79, "old operator table has 79 rows");

// The first row whose code is exactly TEXT[0..LEN).
const old_operator *find_operator(const char *text, size_t len) {
  // The lengths are compared first, so memcmp stays inside both texts and TEXT needs no NUL after
  // it. A null result means the code is unknown, and callers then leave the name as it was.
  for (const old_operator &op : old_operators)
    if (strlen(op.in) == len && memcmp(op.in, text, len) == 0) return &op;
  return nullptr;
}

// ---- Qualifiers ----

int code_for_qualifier(char c) {
  // The codes are separate bits so that several qualifiers can be joined with "|" and printed by
  // qualifier_string; const and volatile give 3. Another letter aborts the program, so callers
  // test the character first.
  switch (c) {
    case 'C': return 1;
    case 'V': return 2;
    case 'u': return 4;
    default: abort();
  }
}

const char *qualifier_string(int quals) {
  switch (quals) {
    case 0: return "";
    case 1: return "const";
    case 2: return "volatile";
    case 3: return "const volatile";
    case 4: return "__restrict";
    case 5: return "const __restrict";
    case 6: return "volatile __restrict";
    case 7: return "const volatile __restrict";
    default: abort();
  }
}

// ---- Counts ----

int consume_count(const char **m) {
  // Takes the whole run of digits and returns -1 when there is none or the number doesn't fit an
  // int. On overflow the cursor still passes the digits, so a caller that fails has not stopped in
  // the middle of a number.
  if (!is_digit(**m)) return -1;
  int count = 0;
  bool overflow = false;
  while (is_digit(**m)) {
    int d = **m - '0';
    if (!overflow) {
      // Tests before multiplying, so the int never overflows. With a 32-bit int and count
      // 214748364, a digit 7 gives the limit 214748364 and is accepted as 2147483647; a digit 8
      // gives 214748363 and is refused.
      if (count > (INT_MAX - d) / 10)
        overflow = true;
      else
        count = count * 10 + d;
    }
    ++*m;
  }
  return overflow ? -1 : count;
}

// Without underscores exactly one digit is taken: "12" yields 1 and leaves the cursor on "2". A
// longer number needs both underscores, so "_12_" yields 12. This lets two indexes stand side by
// side, as in "01".
int consume_count_with_underscores(const char **m) {
  if (**m == '_') {
    ++*m;
    if (!is_digit(**m)) return -1;
    int idx = consume_count(m);
    if (**m != '_') return -1;
    ++*m;
    return idx;
  }
  if (!is_digit(**m)) return -1;
  int idx = **m - '0';
  ++*m;
  return idx;
}

// Reads one digit unless a longer run is closed by "_". "12_" gives 12, while "12i" gives 1 and
// leaves "2i" unread, because the later digits may belong to what follows, such as the length of a
// class name.
bool get_count(const char **type, int *count) {
  if (!is_digit(**type)) return false;
  *count = **type - '0';
  ++*type;
  const char *p = *type;
  if (is_digit(*p)) {
    long n = *count;
    bool overflow = false;
    do {
      n = n * 10 + (*p - '0');
      if (n > INT_MAX) overflow = true, n = INT_MAX;
      ++p;
    } while (is_digit(*p));
    if (*p == '_') {
      // An oversized number is an error just when the underscore shows that the whole run was
      // meant as the count. Without it the first digit stands and the rest is left for the next
      // step.
      if (overflow) return false;
      *type = p + 1;
      *count = (int)n;
    }
  }
  return true;
}

// ---- Remembering ----

// Makes room for one more entry in a table of remembered texts: INITIAL
// entries at first, then twice as many each time it is full.
void grow_table(char **&vec, int &size, int used, int initial) {
  // USED is the index about to be written, so a call before each store is enough to keep it in
  // range. A table with INITIAL 3 grows 3, 6, 12. Doubling past INT_MAX is handed to the
  // allocator's failure routine instead of wrapping.
  if (used < size) return;
  if (size == 0) {
    size = initial;
    vec = static_cast<char **>(xmalloc(sizeof(char *) * (size_t)initial));
    return;
  }
  if (size > INT_MAX / 2) xmalloc_failed(INT_MAX);
  size *= 2;
  vec = static_cast<char **>(xrealloc(vec, sizeof(char *) * (size_t)size));
}

// Stores the mangled characters, not the printed type; do_type reads them again when a back
// reference names the entry. The order of calls is the numbering that "T" and "N" use, so an added
// or dropped call shifts later references.
void remember_type(old_demangle_state *w, const char *start, size_t len) {
  if (w->forgetting_types) return;
  grow_table(w->typevec, w->typevec_size, w->ntypes, 3);
  w->typevec[w->ntypes++] = copy_text(start, len);
}

void remember_Ktype(old_demangle_state *w, const char *start, size_t len) {
  grow_table(w->ktypevec, w->ksize, w->numk, 5);
  w->ktypevec[w->numk++] = copy_text(start, len);
}

// Reserves a number before the type is read, so an enclosing class gets a lower index than those
// inside it. The entry stays null until remember_Btype fills it, and do_base_type refuses a null
// entry, so a type can't refer to itself while it is being read.
int register_Btype(old_demangle_state *w) {
  grow_table(w->btypevec, w->bsize, w->numb, 5);
  w->btypevec[w->numb] = nullptr;
  return w->numb++;
}

void remember_Btype(old_demangle_state *w, const char *start, size_t len, int index) {
  if (index < 0 || index >= w->numb) return;
  free(w->btypevec[index]);
  w->btypevec[index] = copy_text(start, len);
}

// Empties the list but keeps the table itself, so numbering restarts at 0 without a new
// allocation.
void forget_types(old_demangle_state *w) {
  while (w->ntypes > 0) {
    --w->ntypes;
    free(w->typevec[w->ntypes]);
    w->typevec[w->ntypes] = nullptr;
  }
}

void string_append_template_idx(DString *s, int idx) {
  char buf[24];
  snprintf(buf, sizeof buf, "T%d", idx);
  s->append(buf);
}

void free_tmpl_args(old_demangle_state *w) {
  if (w->tmpl_argvec != nullptr) {
    for (int i = 0; i < w->ntmpl_args; i++) free(w->tmpl_argvec[i]);
    free(w->tmpl_argvec);
    w->tmpl_argvec = nullptr;
  }
  w->ntmpl_args = 0;
}

// The "B" and "K" tables outlive a single run of internal_cplus_demangle and are released later by
// delete_work_stuff. previous_argument lives in memory from xmalloc, so its destructor is called
// by hand before the block is freed.
void delete_non_B_K_work_stuff(old_demangle_state *w) {
  forget_types(w);
  free(w->typevec);
  w->typevec = nullptr;
  w->typevec_size = 0;
  free_tmpl_args(w);
  if (w->previous_argument != nullptr) {
    w->previous_argument->~DString();
    free(w->previous_argument);
    w->previous_argument = nullptr;
  }
}

void squangle_mop_up(old_demangle_state *w) {
  for (int i = 0; i < w->numk; i++) free(w->ktypevec[i]);
  for (int i = 0; i < w->numb; i++) free(w->btypevec[i]);
  free(w->ktypevec);
  free(w->btypevec);
  w->ktypevec = w->btypevec = nullptr;
  w->numk = w->numb = w->ksize = w->bsize = 0;
}

void delete_work_stuff(old_demangle_state *w) {
  delete_non_B_K_work_stuff(w);
  squangle_mop_up(w);
}

// The object is built in place in memory from the fail-stop allocator. Its owner must destroy it
// and then call free; delete would not match the allocation.
DString *new_dstring() {
  void *mem = xmalloc(sizeof(DString));
  return new (mem) DString();
}

// COUNT entries are copied into a table with room for SIZE, so SIZE must be at least COUNT. A null
// table stays null, and a SIZE of zero still gets one slot.
char **copy_vec(char *const *from, int count, int size) {
  if (from == nullptr) return nullptr;
  char **to = static_cast<char **>(xmalloc(sizeof(char *) * (size_t)(size > 0 ? size : 1)));
  for (int i = 0; i < count; i++) to[i] = from[i] != nullptr ? copy_text(from[i], strlen(from[i])) : nullptr;
  return to;
}

// Makes TO a deep copy of FROM (empty entries stay empty).
void work_stuff_copy_to_from(old_demangle_state *to, const old_demangle_state *from) {
  // TO is released first, so it must be a valid state, zero-filled at least, and must not be FROM
  // itself. Sizes are set to zero where FROM has no table, because grow_table would otherwise
  // trust a size with no memory behind it.
  delete_work_stuff(to);
  to->options = from->options;
  to->typevec = copy_vec(from->typevec, from->ntypes, from->typevec_size);
  to->ntypes = from->ntypes;
  to->typevec_size = from->typevec ? from->typevec_size : 0;
  to->ktypevec = copy_vec(from->ktypevec, from->numk, from->ksize);
  to->numk = from->numk;
  to->ksize = from->ktypevec ? from->ksize : 0;
  to->btypevec = copy_vec(from->btypevec, from->numb, from->bsize);
  to->numb = from->numb;
  to->bsize = from->btypevec ? from->bsize : 0;
  to->tmpl_argvec = copy_vec(from->tmpl_argvec, from->ntmpl_args, from->ntmpl_args);
  to->ntmpl_args = from->tmpl_argvec ? from->ntmpl_args : 0;
  to->constructor = from->constructor;
  to->destructor = from->destructor;
  to->static_type = from->static_type;
  to->temp_start = from->temp_start;
  to->type_quals = from->type_quals;
  to->dllimported = from->dllimported;
  to->forgetting_types = from->forgetting_types;
  to->nrepeats = from->nrepeats;
  to->nrecurse = from->nrecurse;
  if (from->previous_argument != nullptr) {
    to->previous_argument = new_dstring();
    to->previous_argument->append(*from->previous_argument);
  }
}

// ---- Forward declarations ----

int do_type(old_demangle_state *w, const char **mangled, DString *result);
bool demangle_args(old_demangle_state *w, const char **mangled, DString *declp);
bool demangle_nested_args(old_demangle_state *w, const char **mangled, DString *declp);
bool demangle_qualified(old_demangle_state *w, const char **mangled, DString *result, bool isfuncname, bool append);
bool demangle_template(old_demangle_state *w, const char **mangled, DString *tname, DString *trawname, bool is_type,
                       bool remember);
bool demangle_template_value_parm(old_demangle_state *w, const char **mangled, DString *s, int tk);
bool demangle_class_name(old_demangle_state *w, const char **mangled, DString *declp);
void demangle_arm_hp_template(old_demangle_state *w, const char **mangled, int n, DString *declp);
char *internal_cplus_demangle(old_demangle_state *w, const char *mangled);

// Demangles LEN characters at the cursor as a name of their own, taking
// them unchanged when that fails; the cursor moves past them.
void recursively_demangle(old_demangle_state *w, const char **mangled, DString *result, int len) {
  // The caller must have checked that LEN characters are there, since the copy doesn't look for
  // the end. The inner name gets a state of its own, so its types don't enter this name's
  // numbering; what it costs is still charged here through the copies.
  char *name = copy_text(*mangled, (size_t)len);
  char *dem = cplus_demangle(name, w->options);
  if (dem != nullptr) {
    result->append(dem);
    free(dem);
  } else {
    result->appendn(*mangled, (size_t)len);
  }
  free(name);
  *mangled += len;
}

// ---- Values ----

bool snarf_numeric_literal(const char **args, DString *arg) {
  // A minus sign is kept and a plus sign is dropped. At least one digit has to follow, and on
  // failure the minus may already stand in ARG.
  if (**args == '-') {
    arg->append("-");
    ++*args;
  } else if (**args == '+') {
    ++*args;
  }
  if (!is_digit(**args)) return false;
  while (is_digit(**args)) {
    arg->appendn(*args, 1);
    ++*args;
  }
  return true;
}

// Reads operands and operators in turn up to the closing "W" and puts them in parentheses.
// "E1pl2W" becomes "(1 + 2)": the first operand needs no operator, and need_operator then demands
// one before each further operand.
bool demangle_expression(old_demangle_state *w, const char **mangled, DString *s, int tk) {
  bool need_operator = false;
  bool success = true;
  s->append("(");
  ++*mangled;
  while (success && **mangled != 'W' && **mangled != '\0') {
    if (need_operator) {
      success = false;
      for (const old_operator &op : old_operators) {
        size_t l = strlen(op.in);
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
  // The loop also stops at the end of the name, so the closing letter is checked here and an
  // expression without it fails.
  if (**mangled != 'W') return false;
  s->append(")");
  ++*mangled;
  return success;
}

bool demangle_integral_value(old_demangle_state *w, const char **mangled, DString *s) {
  if (**mangled == 'E') return demangle_expression(w, mangled, s, TYPE_KIND_INTEGRAL);
  if (**mangled == 'Q' || **mangled == 'K') return demangle_qualified(w, mangled, s, false, true);
  // "_m" digits (a following "_" closes it), "_" count "_" or one digit,
  // "m" digits, or plain digits; only the first form eats a following "_".
  bool skip_underscore = false;
  int value;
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
  // Covers both a missing number and one too large for an int. The sign was written as text
  // beforehand, so a genuine value is not negative and can't be mistaken for -1: "m5" writes "-"
  // and then 5.
  if (value == -1) return false;
  char buf[24];
  snprintf(buf, sizeof buf, "%d", value);
  s->append(buf);
  if (skip_underscore && **mangled == '_') ++*mangled;
  return true;
}

bool demangle_template_value_parm(old_demangle_state *w, const char **mangled, DString *s, int tk) {
  depth_guard guard;
  if (!guard.ok) return false;
  // A reference to a template parameter is accepted whatever kind is expected. Two indexes follow:
  // the first picks the argument, the second must be readable but is not used. "Y01" without
  // stored arguments prints "T0".
  if (**mangled == 'Y') {
    ++*mangled;
    int idx = consume_count_with_underscores(mangled);
    if (idx == -1 || (w->tmpl_argvec != nullptr && idx >= w->ntmpl_args) ||
        consume_count_with_underscores(mangled) == -1)
      return false;
    if (w->tmpl_argvec != nullptr) {
      // An entry is null while its template argument list is still being read, and then nothing is
      // printed.
      if (w->tmpl_argvec[idx] != nullptr) s->append(w->tmpl_argvec[idx]);
    } else {
      string_append_template_idx(s, idx);
    }
    return true;
  }
  switch (tk) {
    case TYPE_KIND_INTEGRAL: return demangle_integral_value(w, mangled, s);
    case TYPE_KIND_CHAR: {
      if (**mangled == 'm') {
        s->append("-");
        ++*mangled;
      }
      s->append("'");
      // The character is given by its code, so "65" prints as 'A' in ASCII. Zero is refused
      // together with a failed count, which keeps a NUL out of the text.
      int val = consume_count(mangled);
      if (val <= 0) return false;
      char c = (char)val;
      s->appendn(&c, 1);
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
    // The number is copied piece by piece as text, so no rounding takes place. Sign, fraction and
    // exponent are optional, and this branch doesn't fail on missing digits.
    case TYPE_KIND_REAL:
      if (**mangled == 'm') {
        s->append("-");
        ++*mangled;
      }
      while (is_digit(**mangled)) s->appendn((*mangled)++, 1);
      if (**mangled == '.') {
        s->append(".");
        ++*mangled;
        while (is_digit(**mangled)) s->appendn((*mangled)++, 1);
      }
      if (**mangled == 'e') {
        s->append("e");
        ++*mangled;
        while (is_digit(**mangled)) s->appendn((*mangled)++, 1);
      }
      return true;
    case TYPE_KIND_POINTER:
    case TYPE_KIND_REFERENCE: {
      if (**mangled == 'Q') return demangle_qualified(w, mangled, s, false, true);
      int len = consume_count(mangled);
      // A length past the end of the name is refused rather than read.
      if (len == -1 || !has_chars(*mangled, (size_t)len)) return false;
      // A length of zero stands for a null pointer value and names no symbol. Otherwise the
      // counted characters are the mangled name of an object, printed with "&" for a pointer and
      // without it for a reference.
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

unsigned parse_hex(const char *s) {
  // Stops at the first character that is not a hexadecimal digit. The width in a sized integer is
  // written in this base, so "I20" is read as 32 and prints int32_t.
  unsigned v = 0;
  for (; *s != '\0'; ++s) {
    char c = *s;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = (unsigned)(c - 'A' + 10);
    else
      break;
    v = v * 16 + d;
  }
  return v;
}

// Reads modifiers until none is left and then one base type. Modifiers print in front, so "Ui"
// becomes "unsigned int". The kind returned serves later to read a template value of this type.
int demangle_fund_type(old_demangle_state *w, const char **mangled, DString *result) {
  bool done = false;
  bool success = true;
  int tk = TYPE_KIND_INTEGRAL;
  while (!done) {
    switch (**mangled) {
      case 'C':
      case 'V':
      case 'u':
        if (print_ansi(w)) {
          if (!result->empty()) result->prepend(" ");
          result->prepend(qualifier_string(code_for_qualifier(**mangled)));
        }
        ++*mangled;
        break;
      case 'U':
        ++*mangled;
        result->blank();
        result->append("unsigned");
        break;
      case 'S':
        ++*mangled;
        result->blank();
        result->append("signed");
        break;
      case 'J':
        ++*mangled;
        result->blank();
        result->append("__complex");
        break;
      default: done = true; break;
    }
  }
  auto word = [&](const char *text, int kind) {
    ++*mangled;
    result->blank();
    result->append(text);
    tk = kind;
  };
  switch (**mangled) {
    case '\0':
    // A modifier may stand alone before the end or "_", so "U" by itself prints "unsigned". The
    // terminator is not passed over.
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
        // At most 36 characters are kept, which leaves room for the NUL in the 40-byte buffer. A
        // longer run doesn't end on "_" here and fails.
        for (; i < 36 && **mangled != '\0' && **mangled != '_'; ++*mangled, ++i) buf[i] = **mangled;
        if (**mangled != '_') {
          success = false;
          break;
        }
        buf[i] = '\0';
        ++*mangled;
      } else {
        // The short form takes two characters, but strnlen stops at the end of the name so that
        // the cursor can't jump over the terminator.
        size_t n = strnlen(*mangled, 2);
        memcpy(buf, *mangled, n);
        buf[n] = '\0';
        *mangled += n;
      }
      char out[32];
      snprintf(out, sizeof out, "int%u_t", parse_hex(buf));
      result->blank();
      result->append(out);
      break;
    }
    case 't': {
      DString btype;
      success = demangle_template(w, mangled, &btype, nullptr, true, true);
      result->append(btype);
      break;
    }
    default:
      if (is_digit(**mangled)) {
        // The number is reserved before the name is read, because template arguments inside the
        // name can register types of their own.
        int bindex = register_Btype(w);
        DString btype;
        if (demangle_class_name(w, mangled, &btype)) {
          remember_Btype(w, btype.b, btype.len(), bindex);
          result->blank();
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

void wrap_declarator(DString *decl) {
  // Needed before an array or function part is added to a pointer, because "[]" and "()" bind
  // tighter than "*". For "PA5_i" the declarator goes from "*" to "(*)" to "(*)[5]", and the type
  // prints as "int (*)[5]".
  if (!decl->empty() && (decl->b[0] == '*' || decl->b[0] == '&')) {
    decl->prepend("(");
    decl->append(")");
  }
}

// The class part of a pointer to member ("M" function, "O" data) and what
// follows it, added to the declarator DECL; kept apart from do_type so that
// its locals do not weigh on every nesting level.
[[gnu::noinline]] bool do_member_type(old_demangle_state *w, const char **mangled, DString &decl) {
  // The declarator grows on both sides. For "PM3FooFi_v", with parameters printed, "*" becomes
  // "*)", then "::*)", "Foo::*)", "(Foo::*)" and last "(Foo::*)(int)"; do_type then puts "void "
  // in front through the base type.
  int n;
  int type_quals = 0;
  bool member = **mangled == 'M';
  ++*mangled;
  decl.append(")");
  // A qualified name is left out here because demangle_qualified adds the scope separator itself
  // when it prepends to text that isn't empty.
  if (**mangled != 'Q') decl.prepend(scope(w));
  if (is_digit(**mangled)) {
    n = consume_count(mangled);
    if (n == -1 || !has_chars(*mangled, (size_t)n)) {
      return false;
    }
    decl.prependn(*mangled, (size_t)n);
    *mangled += n;
  } else if (**mangled == 'X' || **mangled == 'Y') {
    DString temp;
    if (do_type(w, mangled, &temp) == TYPE_KIND_NONE) {
      return false;
    }
    decl.prepend(temp);
  } else if (**mangled == 't') {
    DString temp;
    if (!demangle_template(w, mangled, &temp, nullptr, true, true)) return false;
    decl.prepend(temp);
  } else if (**mangled == 'Q') {
    if (!demangle_qualified(w, mangled, &decl, false, false)) return false;
  } else {
    return false;
  }
  decl.prepend("(");
  // Only member functions carry a qualifier, the "F" and a parameter list. Both forms must then
  // reach "_", which separates this part from the function's return type or the data member's
  // type.
  if (member) {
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
[[gnu::noinline]] int do_base_type(old_demangle_state *w, const char **mangled, DString *result) {
  int n;
  bool success = true;
  int kind = TYPE_KIND_INTEGRAL;
  switch (**mangled) {
    case 'Q':
    case 'K': success = demangle_qualified(w, mangled, result, false, true); break;
    case 'B':
      ++*mangled;
      // The index must lie below the number of reserved entries and the entry must be filled; a
      // null one belongs to a type still being read. The stored text is already printable and is
      // just copied.
      if (!get_count(mangled, &n) || n >= w->numb || w->btypevec[n] == nullptr)
        success = false;
      else
        result->append(w->btypevec[n]);
      break;
    case 'X':
    case 'Y': {
      ++*mangled;
      int idx = consume_count_with_underscores(mangled);
      if (idx == -1 || (w->tmpl_argvec != nullptr && idx >= w->ntmpl_args) ||
          consume_count_with_underscores(mangled) == -1) {
        success = false;
        break;
      }
      if (w->tmpl_argvec != nullptr)
        result->append(w->tmpl_argvec[idx]);
      else
        string_append_template_idx(result, idx);
      break;
    }
    default:
      kind = demangle_fund_type(w, mangled, result);
      success = kind != TYPE_KIND_NONE;
      break;
  }
  return success ? kind : TYPE_KIND_NONE;
}

// Letters that modify a type come before the base type, so they are collected in decl and added
// after it at the end. "PCc" prepends "*" and then "const ", reads the base "char" and, with
// qualifiers printed, gives "char const *". On failure RESULT is emptied.
int do_type(old_demangle_state *w, const char **mangled, DString *result) {
  depth_guard guard;
  if (!guard.ok || !take_step()) {
    result->clear();
    return TYPE_KIND_NONE;
  }
  const char *remembered_type;
  bool done = false;
  bool success = true;
  int tk = TYPE_KIND_NONE;
  int n;
  DString decl;
  // A back reference moves the cursor into a remembered type's text; the
  // number of such moves in one step is bounded, since a reference can only
  // name a type remembered before the one it is part of.
  int hops = 0;

  while (success && !done) {
    switch (**mangled) {
      case 'P':
      case 'p':
        ++*mangled;
        if (!java_mode(w)) decl.prepend("*");
        // The first pointer or reference letter is the outermost one and fixes the kind. Later
        // letters leave it alone, so a pointer to a pointer is still a pointer when its template
        // value is read.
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
        if (**mangled != '_') success = demangle_template_value_parm(w, mangled, &decl, TYPE_KIND_INTEGRAL);
        if (**mangled == '_') ++*mangled;
        decl.append("]");
        break;
      case 'T':
        ++*mangled;
        // Each hop costs a step, and an index has to name an existing entry. Reading then
        // continues in the remembered text, so pointer letters read before the "T" still apply to
        // the type found there.
        if (!get_count(mangled, &n) || n >= w->ntypes || ++hops > w->ntypes + 1 || !take_step()) {
          success = false;
        } else {
          remembered_type = w->typevec[n];
          // Points the local parameter at the local cursor, so from here on the reads no longer
          // move the caller's cursor. That one stays just behind the index, where the next
          // argument begins.
          mangled = &remembered_type;
        }
        break;
      case 'F':
        ++*mangled;
        wrap_declarator(&decl);
        // A function type ends at the "_" before its return type or at the end of the name. The
        // return type is then read as the base type, which puts it to the left of the declarator.
        if (!demangle_nested_args(w, mangled, &decl) || (**mangled != '_' && **mangled != '\0')) {
          success = false;
          break;
        }
        if (**mangled == '_') ++*mangled;
        break;
      case 'M':
      case 'O': success = do_member_type(w, mangled, decl); break;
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
  // The budget is checked again because append drops text without reporting it; otherwise a
  // cut-off type could pass as a complete one.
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

bool do_arg(old_demangle_state *w, const char **mangled, DString *result) {
  if (!take_step()) return false;
  const char *start = *mangled;
  result->clear();
  // Pending repeats are served before the name is looked at. They take no characters and are not
  // remembered, so they don't shift the numbering of later back references.
  if (w->nrepeats > 0) {
    --w->nrepeats;
    if (w->previous_argument == nullptr) return false;
    result->append(*w->previous_argument);
    return true;
  }
  if (**mangled == 'n') {
    ++*mangled;
    // "n" and a count repeat the argument before it, counting only the extra copies: "in2" gives
    // three ints. The call below serves the first copy at once and leaves one pending. Counts
    // above 9 need a closing "_", as in "n12_", to part them from following digits.
    w->nrepeats = consume_count(mangled);
    if (w->nrepeats <= 0) {
      w->nrepeats = 0;
      return false;
    }
    if (w->nrepeats > 9) {
      if (**mangled != '_') {
        w->nrepeats = 0;
        return false;
      }
      ++*mangled;
    }
    return do_arg(w, mangled, result);
  }
  if (w->previous_argument != nullptr)
    w->previous_argument->clear();
  else
    w->previous_argument = new_dstring();
  // The type is read into previous_argument first and copied from there, so that a following "n"
  // finds it. On failure the entry is not remembered and the numbering stays as it was.
  if (do_type(w, mangled, w->previous_argument) == TYPE_KIND_NONE) return false;
  result->append(*w->previous_argument);
  remember_type(w, start, (size_t)(*mangled - start));
  return true;
}

// Reads arguments up to "_", "e" or the end, and leaves a "_" for the caller to judge. The work is
// done even when parameters aren't printed, since the cursor must advance and the types must still
// be numbered. An empty list at the end of the name prints "(void)".
bool demangle_args(old_demangle_state *w, const char **mangled, DString *declp) {
  DString arg;
  bool need_comma = false;
  if (print_args(w)) {
    declp->append("(");
    if (**mangled == '\0') declp->append("void");
  }
  while ((**mangled != '_' && **mangled != '\0' && **mangled != 'e') || w->nrepeats > 0) {
    if (g_budget.spent) return false;
    // "T" repeats one earlier argument once, and "N" repeats it as often as its count says. With
    // numbering from zero, "N20" writes the first remembered argument twice.
    if (**mangled == 'N' || **mangled == 'T') {
      char temptype = *(*mangled)++;
      int r, t;
      if (temptype == 'N') {
        if (!get_count(mangled, &r)) return false;
      } else {
        r = 1;
      }
      // Once ten types are remembered an index can have two digits, and these styles write it
      // without a closing "_". "T12" then means 12, whereas before that point it means 1 followed
      // by a "2".
      if ((hp_style(w) || arm_style(w) || edg_style(w)) && w->ntypes >= 10) {
        if ((t = consume_count(mangled)) <= 0) return false;
      } else {
        if (!get_count(mangled, &t)) return false;
      }
      // This family numbers arguments from 1, so "T1" is entry 0 here; the zpp scheme numbers from
      // 0. An index of 0 in this family becomes -1 and is refused on the next line.
      if (arm_family(w)) t--;
      if (t < 0 || t >= w->ntypes) return false;
      // Repeats left over from an earlier "n" are served first and don't use up the count r. The
      // copies made afterwards go through do_arg and are remembered like written arguments, which
      // takes up further numbers.
      while (w->nrepeats > 0 || --r >= 0) {
        // The remembered text is looked up each time: the table may grow.
        const char *tem = w->typevec[t];
        if (need_comma && print_args(w)) declp->append(", ");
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
  // The ellipsis can only close the list. It follows a comma without a space, as in "(int,...)",
  // and prints "(...)" when it stands alone.
  if (**mangled == 'e') {
    ++*mangled;
    if (print_args(w)) {
      if (need_comma) declp->append(",");
      declp->append("...");
    }
  }
  if (print_args(w)) declp->append(")");
  return true;
}

bool demangle_nested_args(old_demangle_state *w, const char **mangled, DString *declp) {
  // Parameter lists inside a type must leave the outer list untouched. Types read here are not
  // numbered, and the previous argument and pending repeats are put aside; otherwise an "n" after
  // a function pointer would repeat that function's last parameter.
  if (!no_limits(w) && w->nrecurse > max_arg_nesting) return false;
  ++w->nrecurse;
  ++w->forgetting_types;
  DString *saved_previous = w->previous_argument;
  int saved_nrepeats = w->nrepeats;
  w->previous_argument = nullptr;
  w->nrepeats = 0;
  bool result = demangle_args(w, mangled, declp);
  // The inner list's previous argument is destroyed before the saved pointer is put back, on
  // success and failure alike. Leaving before this point would lose the outer one.
  if (w->previous_argument != nullptr) {
    w->previous_argument->~DString();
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
bool arm_pt(old_demangle_state *w, const char *mangled, int n, const char **anchor, const char **args) {
  // The number after the anchor must equal the characters left in the name, counting the "_" that
  // follows it. In "Foo__pt__3_Ui" 13 characters are examined; after "3" the remaining "_Ui" has
  // length 3, so the arguments begin at "U". This keeps ordinary names that contain the pattern
  // from matching.
  auto check = [&](size_t skip) {
    *args = *anchor + skip;
    int len = consume_count(args);
    if (len == -1) return false;
    if ((mangled + n) - *args == (ptrdiff_t)len && **args == '_') {
      ++*args;
      return true;
    }
    return false;
  };
  if (arm_style(w) || hp_style(w)) {
    if ((*anchor = find_within(mangled, (size_t)n, "__pt__")) != nullptr && check(6)) return true;
  }
  if (auto_style(w) || edg_style(w)) {
    // The patterns are tried in this order, and the first that occurs decides; if its length
    // doesn't fit, the others are not tried.
    if ((*anchor = find_within(mangled, (size_t)n, "__tm__")) != nullptr ||
        (*anchor = find_within(mangled, (size_t)n, "__ps__")) != nullptr ||
        (*anchor = find_within(mangled, (size_t)n, "__pt__")) != nullptr) {
      return check(6);
    }
    if ((*anchor = find_within(mangled, (size_t)n, "__S")) != nullptr) return check(3);
  }
  return false;
}

bool do_hpacc_template_const_value(const char **mangled, DString *result) {
  // The first letter gives signedness and the second the sign: "SN5" prints "-5" and "UP5" prints
  // "5U". "M" stands for the lowest 32-bit value and carries no digits, so it returns at once.
  if (**mangled != 'U' && **mangled != 'S') return false;
  bool unsigned_const = **mangled == 'U';
  ++*mangled;
  switch (**mangled) {
    case 'N': result->append("-"); [[fallthrough]];
    case 'P': ++*mangled; break;
    case 'M':
      result->append("-2147483648");
      ++*mangled;
      return true;
    default: return false;
  }
  if (!is_digit(**mangled)) return false;
  while (is_digit(**mangled)) result->appendn((*mangled)++, 1);
  if (unsigned_const) result->append("U");
  return true;
}

bool do_hpacc_template_literal(old_demangle_state *w, const char **mangled, DString *result) {
  if (**mangled != 'A') return false;
  ++*mangled;
  // The address of a named object is written as a length and a mangled name. The length is checked
  // here because recursively_demangle relies on it.
  int len = consume_count(mangled);
  if (len <= 0 || !has_chars(*mangled, (size_t)len)) return false;
  result->append("&");
  recursively_demangle(w, mangled, result, len);
  return true;
}

// Writes the N-character class or function name at the cursor, with its template arguments if it
// has some. It reports no failure: arguments that can't be read end the list early. The caller
// must have checked that N characters exist, so index N is at worst the terminator.
void demangle_arm_hp_template(old_demangle_state *w, const char **mangled, int n, DString *declp) {
  const char *p;
  const char *args;
  const char *e = *mangled + n;
  if (hp_style(w) && (*mangled)[n] == 'X') {
    const char *lt = static_cast<const char *>(memchr(*mangled, '<', (size_t)n));
    if (lt != nullptr && lt - *mangled < n)
      declp->appendn(*mangled, (size_t)(lt - *mangled));
    else
      declp->appendn(*mangled, (size_t)n);
    *mangled += n + 1;
    // Recorded before "<" is added, so that a constructor of "Vec<int>" can later be named "Vec".
    // Later template names don't change it, because it is no longer -1.
    if (w->temp_start == -1) w->temp_start = (int)declp->len();
    int hold_options = w->options;
    // Function types among the arguments need their parameter lists to be told apart, so printing
    // is switched on here whatever the caller asked for. The saved options are put back once the
    // list is closed.
    w->options |= DEMANGLE_PARAMS;
    declp->append("<");
    DString arg;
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
    declp->appendn(*mangled, (size_t)(p - *mangled));
    if (w->temp_start == -1) w->temp_start = (int)declp->len();
    int hold_options = w->options;
    w->options |= DEMANGLE_PARAMS;
    declp->append("<");
    DString arg;
    DString type_str;
    bool all_read = true;
    while (args < e) {
      arg.clear();
      // "X" marks a value with its type and "L" a bare number; anything else is a type. "XiL5"
      // becomes "(int)5" and "L5" becomes "5".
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
        if (args == old_args) {
          // No progress: stop here rather than loop.
          w->options = hold_options;
          return;
        }
      }
      declp->append(arg);
      declp->append(",");
    }
    // Each argument is written with a comma after it, so the last comma is taken back when the
    // list was read to its end. The last character is dropped simply by moving p.
    if (all_read && args >= e && declp->last() == ',') --declp->p;
    declp->append(">");
    w->options = hold_options;
  } else if (n > 10 && strncmp(*mangled, "_GLOBAL_", 8) == 0 && (*mangled)[9] == 'N' &&
             (*mangled)[8] == (*mangled)[10] && is_marker((*mangled)[8])) {
    declp->append("{anonymous}");
  } else {
    // A plain name has no template part. Zero makes demangle_class use the full name for a
    // constructor.
    if (w->temp_start == -1) w->temp_start = 0;
    declp->appendn(*mangled, (size_t)n);
  }
  *mangled += n;
}

bool demangle_class_name(old_demangle_state *w, const char **mangled, DString *declp) {
  // The count gives the length of the name that follows it. It is checked against the rest of the
  // text here because demangle_arm_hp_template indexes up to it.
  int n = consume_count(mangled);
  if (n == -1) return false;
  if (!has_chars(*mangled, (size_t)n)) return false;
  demangle_arm_hp_template(w, mangled, n, declp);
  return true;
}

// Puts the class in front of the function name already in DECLP: "Foo" and "bar" give "Foo::bar".
// For a pending constructor DECLP is empty, so the class name is prepended first as the function
// name and again as the scope, giving "Foo::Foo".
bool demangle_class(old_demangle_state *w, const char **mangled, DString *declp) {
  DString class_name;
  int btype = register_Btype(w);
  if (!demangle_class_name(w, mangled, &class_name)) return false;
  if ((w->constructor & 1) || (w->destructor & 1)) {
    size_t cut = class_name.len();
    // Drops the template arguments from the function name but not from the scope: with "Vec<int>"
    // and temp_start 3 the result is "Vec<int>::Vec".
    if (w->temp_start > 0 && (size_t)w->temp_start < cut) cut = (size_t)w->temp_start;
    declp->prependn(class_name.b, cut);
    // Taking one off clears the pending bit, so a second class in the same signature isn't given a
    // constructor name again. A value of 2 never gets here, as its low bit is clear.
    if (w->destructor & 1) {
      declp->prepend("~");
      w->destructor -= 1;
    } else {
      w->constructor -= 1;
    }
  }
  remember_Ktype(w, class_name.b, class_name.len());
  remember_Btype(w, class_name.b, class_name.len(), btype);
  declp->prepend(scope(w));
  declp->prepend(class_name);
  return true;
}

bool read_k_reference(old_demangle_state *w, const char **mangled, DString *out) {
  ++*mangled;
  int idx = consume_count_with_underscores(mangled);
  // Entries hold printable class text in the order read. An index beyond those read so far fails,
  // so a reference can only point backwards.
  if (idx == -1 || idx >= w->numk) return false;
  out->append(w->ktypevec[idx]);
  return true;
}

// Joins the parts of a nested name into temp, then appends it to RESULT or puts it in front with a
// separator. "Q23Foo3Bar" gives "Foo::Bar". With ISFUNCNAME and a pending constructor the last
// part is repeated, giving "Foo::Bar::Bar".
bool demangle_qualified(old_demangle_state *w, const char **mangled, DString *result, bool isfuncname, bool append) {
  depth_guard guard;
  if (!guard.ok) return false;
  int qualifiers = 0;
  bool success = true;
  DString temp;
  DString last_name;
  int bindex = register_Btype(w);
  isfuncname = isfuncname && ((w->constructor & 1) || (w->destructor & 1));

  if (**mangled == 'K') {
    success = read_k_reference(w, mangled, &temp);
  } else {
    // Three spellings of the count are read: "Q2", "Q2_" and, for more than nine parts, "Q_12_". A
    // name ending after "Q" gives NUL here and fails. A leading "K" leaves the count at zero, so
    // the loop below is skipped.
    char c = (*mangled)[1];
    if (c == '_') {
      ++*mangled;
      qualifiers = consume_count_with_underscores(mangled);
      if (qualifiers == -1) success = false;
    } else if (c >= '1' && c <= '9') {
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
      success = demangle_template(w, mangled, &temp, &last_name, true, false);
      if (!success) break;
    } else if (**mangled == 'K') {
      success = read_k_reference(w, mangled, &temp);
      remember_K = false;
      if (!success) break;
    } else if (edg_style(w)) {
      // In this style a part is a mangled name with its length in front, so it goes through a full
      // demangling of its own rather than through do_type.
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
    // Stores the whole prefix up to this part, before the separator is added: "Q23Foo3Bar" stores
    // "Foo" and then "Foo::Bar". A part that was itself a "K" reference is not stored again, which
    // would shift later indexes.
    if (remember_K) remember_Ktype(w, temp.b, temp.len());
    if (qualifiers > 0) temp.append(scope(w));
  }
  remember_Btype(w, temp.b, temp.len(), bindex);
  if (isfuncname) {
    temp.append(scope(w));
    if (w->destructor & 1) temp.append("~");
    temp.append(last_name);
  }
  if (append) {
    result->append(temp);
  } else {
    if (!result->empty()) temp.append(scope(w));
    result->prepend(temp);
  }
  return success;
}

bool demangle_template_template_parm(old_demangle_state *w, const char **mangled, DString *tname) {
  depth_guard guard;
  if (!guard.ok) return false;
  int r;
  bool need_comma = false;
  bool success = true;
  DString temp;
  // Prints the parameter list of a template template parameter; "2ZZ" gives "template <class,
  // class> class". A missing count leaves the list empty without failing.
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
  // Keeps two closing brackets apart, since ">>" would read as a shift operator.
  if (tname->last() == '>') tname->append(" ");
  tname->append("> class");
  return success;
}

bool demangle_template(old_demangle_state *w, const char **mangled, DString *tname, DString *trawname, bool is_type,
                       bool remember) {
  depth_guard guard;
  if (!guard.ok) return false;
  // IS_TYPE tells a class template ("t"), whose name comes first, from a function template ("H"),
  // whose name is already in TNAME. "t3Foo1Zi" gives "Foo<int>". TRAWNAME, if given, receives the
  // name without arguments for use in constructors and destructors.
  bool need_comma = false;
  bool success = true;
  bool is_java_array = false;
  DString temp;
  int r;

  ++*mangled;
  if (is_type) {
    if (**mangled == 'z') {
      ++*mangled;
      if (**mangled == '\0') return false;
      ++*mangled;
      int idx = consume_count_with_underscores(mangled);
      if (idx == -1 || (w->tmpl_argvec != nullptr && idx >= w->ntmpl_args) ||
          consume_count_with_underscores(mangled) == -1)
        return false;
      if (w->tmpl_argvec != nullptr) {
        tname->append(w->tmpl_argvec[idx]);
        if (trawname != nullptr) trawname->append(w->tmpl_argvec[idx]);
      } else {
        string_append_template_idx(tname, idx);
        if (trawname != nullptr) string_append_template_idx(trawname, idx);
      }
    } else {
      if ((r = consume_count(mangled)) <= 0 || !has_chars(*mangled, (size_t)r)) return false;
      // The comparison reaches past the name into what follows: the name "JArray", the argument
      // count 1 and the type marker "Z". Then the name and brackets are left out, and
      // "t6JArray1Zi" prints as "int[]".
      is_java_array = java_mode(w) && strncmp(*mangled, "JArray1Z", 8) == 0;
      if (!is_java_array) tname->appendn(*mangled, (size_t)r);
      if (trawname != nullptr) trawname->appendn(*mangled, (size_t)r);
      *mangled += r;
    }
  }
  if (!is_java_array) tname->append("<");
  if (!get_count(mangled, &r)) return false;
  // Every argument takes at least one character: a count beyond the rest
  // of the name cannot be met and would only size a huge table.
  if (!has_chars(*mangled, (size_t)r)) return false;
  // The arguments of a function template are kept so that the parameter types after it can refer
  // to them. The entries start as null, so a list that fails halfway can still be freed.
  if (!is_type) {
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
        if (!is_type) w->tmpl_argvec[i] = copy_text(temp.b ? temp.b : "", temp.len());
      }
      temp.clear();
      if (!success) break;
    } else if (**mangled == 'z') {
      ++*mangled;
      success = demangle_template_template_parm(w, mangled, tname);
      int r2;
      const char *save = *mangled;
      // The count and name after a template template parameter are optional. If they can't be
      // read, the cursor goes back to where it was and the next argument is read from there.
      if (success && (r2 = consume_count(mangled)) > 0 && has_chars(*mangled, (size_t)r2)) {
        tname->append(" ");
        tname->appendn(*mangled, (size_t)r2);
        if (!is_type) w->tmpl_argvec[i] = copy_text(*mangled, (size_t)r2);
        *mangled += r2;
      } else if (success) {
        *mangled = save;
      }
      if (!success) break;
    } else {
      DString param;
      DString *s = is_type ? tname : &param;
      // A value argument is written as its type and then the value. The type's text is thrown away
      // and just its kind is used, so "t3Foo1i5" prints "Foo<5>".
      int tk = do_type(w, mangled, &temp);
      temp.clear();
      success = tk != TYPE_KIND_NONE && demangle_template_value_parm(w, mangled, s, tk);
      if (!is_type) {
        tname->append(param);
        w->tmpl_argvec[i] = copy_text(param.b ? param.b : "", param.len());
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
    // The number is taken after the arguments are read, so types inside them get lower numbers
    // than the template itself. demangle_qualified passes false because it has already reserved a
    // number for the full name.
    int bindex = register_Btype(w);
    remember_Btype(w, tname->b, tname->len(), bindex);
  }
  return success;
}

// ---- Special names ----

bool vor_special(old_demangle_state *w, const char **mangled, DString *declp) {
  // Tries the special forms of the zpp scheme one after another. The character tests run left to
  // right and stop at the first mismatch, so a short name isn't read past its NUL. The destructor
  // form only sets the pending bit; demangle_signature reads the class that follows.
  const char *m = *mangled;
  if (m[0] == '_' && is_marker(m[1]) && m[2] == '_') {
    *mangled += 3;
    w->destructor += 1;
    return true;
  }
  if (m[0] == '_' && ((m[1] == '_' && m[2] == 'v' && m[3] == 't' && m[4] == '_') ||
                      (m[1] == 'v' && m[2] == 't' && is_marker(m[3])))) {
    *mangled += m[2] == 'v' ? 5 : 4;
    // The rest is a row of class parts divided by markers, each marker printed as a scope
    // separator. "__vt_3Foo" gives "Foo virtual table".
    bool success = true;
    const char *next_marker = nullptr;
    bool marker_known = false;
    while (**mangled != '\0') {
      switch (**mangled) {
        case 'Q':
        case 'K': success = demangle_qualified(w, mangled, declp, false, true); break;
        case 't': success = demangle_template(w, mangled, declp, nullptr, true, true); break;
        default: {
          int n;
          if (is_digit(**mangled)) {
            n = consume_count(mangled);
            if (n == -1) {
              success = false;
              break;
            }
            // A count past the end is a static local's ".digits": accept
            // it without using the count.
            if (!has_chars(*mangled, (size_t)n)) break;
          } else {
            n = (int)span_non_marker(*mangled);
          }
          declp->appendn(*mangled, (size_t)n);
          *mangled += n;
          break;
        }
      }
      if (!success) break;
      // The next marker is found once and kept until the cursor passes it,
      // so a long run of pieces is read in linear time.
      if (!marker_known || (next_marker != nullptr && next_marker < *mangled)) {
        next_marker = find_marker(*mangled);
        marker_known = true;
      }
      const char *p = next_marker;
      // A part must be followed directly by a marker, or no marker may be left at all. A marker
      // further on means stray characters in between, and the name fails.
      if (p == nullptr || p == *mangled) {
        if (p != nullptr) {
          declp->append(scope(w));
          ++*mangled;
        }
      } else {
        success = false;
        break;
      }
      if (g_budget.spent) return false;
    }
    if (success) declp->append(" virtual table");
    return success;
  }
  const char *p;
  // Handles a static data member: a class, a marker and the member's name, printed as "Foo::bar".
  // The NUL test is needed because strchr also finds the terminator of its string. The marker is
  // looked up in advance, and the class must end exactly on it.
  if (m[0] == '_' && m[1] != '\0' && strchr("0123456789Qt", m[1]) != nullptr &&
      (p = find_marker(m)) != nullptr) {
    bool success = true;
    ++*mangled;
    switch (**mangled) {
      case 'Q':
      case 'K': success = demangle_qualified(w, mangled, declp, false, true); break;
      case 't': success = demangle_template(w, mangled, declp, nullptr, true, true); break;
      default: {
        int n = consume_count(mangled);
        if (n < 0 || !has_chars(*mangled, (size_t)n)) {
          success = false;
          break;
        }
        if (n > 10 && strncmp(*mangled, "_GLOBAL_", 8) == 0 && (*mangled)[9] == 'N' &&
            (*mangled)[8] == (*mangled)[10] && is_marker((*mangled)[8])) {
          declp->append("{anonymous}");
          *mangled += n;
          // An anonymous namespace name contains markers itself, so the one found earlier lies
          // inside it. The search starts again behind the name.
          p = find_marker(*mangled);
          break;
        }
        declp->appendn(*mangled, (size_t)n);
        *mangled += n;
        break;
      }
    }
    if (success && p == *mangled) {
      ++*mangled;
      declp->append(scope(w));
      size_t n = strlen(*mangled);
      declp->appendn(*mangled, n);
      *mangled += n;
      return true;
    }
    return false;
  }
  if (strncmp(m, "__thunk_", 8) == 0) {
    *mangled += 8;
    // The method's own name follows the adjustment and one separator. The delta is printed
    // negated, so "8" shows as "delta:-8". The inner call shares this state but saves and restores
    // the constructor, destructor, static and qualifier fields.
    int delta = consume_count(mangled);
    // The character after the delta is passed over; a name ending at the
    // delta has nothing left to demangle.
    if (delta == -1 || **mangled == '\0') return false;
    ++*mangled;
    char *method = internal_cplus_demangle(w, *mangled);
    if (method == nullptr) return false;
    char buf[64];
    snprintf(buf, sizeof buf, "virtual function thunk (delta:%d) for ", -delta);
    declp->append(buf);
    declp->append(method);
    free(method);
    *mangled += strlen(*mangled);
    return true;
  }
  if (strncmp(m, "__t", 3) == 0 && (m[3] == 'i' || m[3] == 'f')) {
    const char *what = m[3] == 'i' ? " type_info node" : " type_info function";
    *mangled += 4;
    bool success;
    switch (**mangled) {
      case 'Q':
      case 'K': success = demangle_qualified(w, mangled, declp, false, true); break;
      case 't': success = demangle_template(w, mangled, declp, nullptr, true, true); break;
      default: success = do_type(w, mangled, declp) != TYPE_KIND_NONE; break;
    }
    // The type must use up the whole name; leftover text means the name was something else.
    if (success && **mangled != '\0') success = false;
    if (success) declp->append(what);
    return success;
  }
  return false;
}

bool arm_special(const char **mangled, DString *declp) {
  static constexpr char vtbl_prefix[] = "__vtbl__";
  constexpr size_t vtbl_prefix_len = sizeof vtbl_prefix - 1;
  if (strncmp(*mangled, vtbl_prefix, vtbl_prefix_len) != 0) return false;
  // First check that every count can be read and stays inside the name.
  const char *scan = *mangled + vtbl_prefix_len;
  while (*scan != '\0') {
    int n = consume_count(&scan);
    if (n == -1 || !has_chars(scan, (size_t)n)) return false;
    scan += n;
    if (scan[0] == '_' && scan[1] == '_') scan += 2;
  }
  *mangled += vtbl_prefix_len;
  // The counts were checked above, so a name that isn't a table is turned away before the cursor
  // or DECLP changes, and demangle_prefix can try it as a function. Parts are written innermost
  // first, so each goes in front: "3Foo__3Bar" gives "Bar::Foo".
  while (**mangled != '\0') {
    int n = consume_count(mangled);
    if (n == -1 || !has_chars(*mangled, (size_t)n)) return false;
    declp->prependn(*mangled, (size_t)n);
    *mangled += n;
    if ((*mangled)[0] == '_' && (*mangled)[1] == '_') {
      declp->prepend("::");
      *mangled += 2;
    }
  }
  declp->append(" virtual table");
  return true;
}

// ---- Function names ----

void operator_name(DString *declp, const old_operator *op, const char *suffix) {
  // Replaces the text. Word operators have a leading blank in the table, so " new" gives "operator
  // new" and "+" gives "operator+". SUFFIX turns a plain operator into its assigning form.
  declp->clear();
  declp->append("operator");
  declp->append(op->out);
  if (suffix != nullptr) declp->append(suffix);
}

bool demangle_function_name(old_demangle_state *w, const char **mangled, DString *declp, const char *scan) {
  // SCAN points at the "__" between name and signature. The name before it goes into DECLP and the
  // cursor moves behind it. Names that stand for an operator, conversion, constructor or
  // destructor are then rewritten.
  declp->appendn(*mangled, (size_t)(scan - *mangled));
  // Keep the text NUL-terminated for the comparisons below.
  if (!declp->need(1)) return false;
  *declp->p = '\0';
  *mangled = scan + 2;

  if (hp_style(w) && **mangled == 'X') demangle_arm_hp_template(w, mangled, 0, declp);
  // Template arguments may have been added, so the NUL is written again. It lies beyond p and
  // doesn't count as text. b is fetched after this call, because need can move the buffer.
  if (!declp->need(1)) return false;
  *declp->p = '\0';

  const char *b = declp->b;
  size_t len = declp->len();
  if (arm_family(w)) {
    // The printed name depends on the class, which comes later in the signature. The text is
    // therefore emptied and the pending bit makes demangle_class fill it in.
    if (strcmp(b, "__ct") == 0) {
      w->constructor += 1;
      declp->clear();
      return true;
    }
    if (strcmp(b, "__dt") == 0) {
      w->destructor += 1;
      declp->clear();
      return true;
    }
  }
  if (len >= 3 && b[0] == 'o' && b[1] == 'p' && is_marker(b[2])) {
    // The offsets skip "op" and the marker (3) and then "assign_" (7 more). An unknown code is not
    // an error: the name stays as written.
    if (len >= 10 && memcmp(b + 3, "assign_", 7) == 0) {
      const old_operator *op = find_operator(b + 10, len - 10);
      if (op != nullptr) operator_name(declp, op, "=");
    } else {
      const old_operator *op = find_operator(b + 3, len - 3);
      if (op != nullptr) operator_name(declp, op, nullptr);
    }
  } else if (len >= 5 && memcmp(b, "type", 4) == 0 && is_marker(b[4])) {
    const char *tem = b + 5;
    DString type;
    // The type is read completely before DECLP is cleared, because tem points into DECLP's buffer.
    // If it isn't a type, the name stays unchanged.
    if (do_type(w, &tem, &type) != TYPE_KIND_NONE) {
      declp->clear();
      declp->append("operator ");
      declp->append(type);
    }
  } else if (b[0] == '_' && b[1] == '_' && b[2] == 'o' && b[3] == 'p') {
    const char *tem = b + 4;
    DString type;
    if (do_type(w, &tem, &type) != TYPE_KIND_NONE) {
      declp->clear();
      declp->append("operator ");
      declp->append(type);
    }
  } else if (b[0] == '_' && b[1] == '_' && is_lower(b[2]) && is_lower(b[3])) {
    // Two-letter codes and, for the assigning operators, three-letter codes starting with "a":
    // "__pl" gives "operator+" and "__apl" gives "operator+=". The NUL test makes sure that the
    // code is the whole name, so "__plot" is left alone.
    if (b[4] == '\0') {
      const old_operator *op = find_operator(b + 2, 2);
      if (op != nullptr) operator_name(declp, op, nullptr);
    } else if (b[2] == 'a' && b[5] == '\0') {
      const old_operator *op = find_operator(b + 2, 3);
      if (op != nullptr) operator_name(declp, op, nullptr);
    }
  }
  return !(declp->len() == 1 && declp->b[0] == '.');
}

// ---- Signature ----

bool demangle_signature(old_demangle_state *w, const char **mangled, DString *declp) {
  // Works through the signature letter by letter. DECLP holds the function name; classes and
  // return types go in front of it and parameters behind it. A class read under the zpp rules sets
  // expect_func, since its parameters follow without an "F".
  bool success = true;
  bool func_done = false;
  bool expect_func = false;
  bool expect_return_type = false;
  // Start of the class text to remember, including "S" or qualifier letters before it. It is null
  // when no such text is open, so the first of those letters sets it and the class that follows
  // uses it.
  const char *oldmangled = nullptr;

  while (success && **mangled != '\0') {
    if (g_budget.spent) return false;
    switch (**mangled) {
      case 'Q':
        oldmangled = *mangled;
        success = demangle_qualified(w, mangled, declp, true, false);
        if (success) remember_type(w, oldmangled, (size_t)(*mangled - oldmangled));
        if (vor_like(w)) expect_func = true;
        oldmangled = nullptr;
        break;
      case 'K':
        success = demangle_qualified(w, mangled, declp, true, false);
        if (vor_like(w)) expect_func = true;
        oldmangled = nullptr;
        break;
      case 'S':
        if (oldmangled == nullptr) oldmangled = *mangled;
        ++*mangled;
        w->static_type = 1;
        break;
      case 'C':
      case 'V':
      case 'u':
        // These letters qualify the member function itself. They are collected here and printed
        // behind the parameter list at the end.
        w->type_quals |= code_for_qualifier(**mangled);
        if (oldmangled == nullptr) oldmangled = *mangled;
        ++*mangled;
        break;
      case 'L':
        if (hp_style(w)) {
          while (**mangled != '\0' && **mangled != '_') ++*mangled;
          if (**mangled == '\0')
            success = false;
          else
            ++*mangled;
        } else {
          success = false;
        }
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (oldmangled == nullptr) oldmangled = *mangled;
        // Asks for a fresh template position; a value left from an earlier class would cut this
        // one's constructor name in the wrong place.
        w->temp_start = -1;
        success = demangle_class(w, mangled, declp);
        if (success) remember_type(w, oldmangled, (size_t)(*mangled - oldmangled));
        // If an "F" follows, the parameters are left to that case. Reading them here as well would
        // take the "F" for the start of an argument.
        if ((vor_like(w) || edg_style(w)) && **mangled != 'F') expect_func = true;
        oldmangled = nullptr;
        break;
      case 'B': {
        DString s;
        success = do_type(w, mangled, &s) != TYPE_KIND_NONE;
        if (success) {
          s.append(scope(w));
          declp->prepend(s);
        }
        oldmangled = nullptr;
        expect_func = true;
        break;
      }
      case 'F':
        oldmangled = nullptr;
        func_done = true;
        ++*mangled;
        // This family numbers from the first parameter, so the class remembered before it must not
        // occupy entry 1.
        if (arm_family(w)) forget_types(w);
        success = demangle_args(w, mangled, declp);
        // A return type behind the parameters is read so that the cursor passes it, but it isn't
        // printed.
        if (success && (auto_style(w) || edg_style(w)) && **mangled == '_') {
          ++*mangled;
          DString tname;
          success = do_type(w, mangled, &tname) != TYPE_KIND_NONE;
        }
        break;
      case 't': {
        DString trawname;
        DString tname;
        if (oldmangled == nullptr) oldmangled = *mangled;
        success = demangle_template(w, mangled, &tname, &trawname, true, true);
        if (success) remember_type(w, oldmangled, (size_t)(*mangled - oldmangled));
        tname.append(scope(w));
        declp->prepend(tname);
        // The plain template name becomes the function name, as in "Foo<int>::~Foo". The
        // destructor's bit is cleared before the constructor test below, so one name isn't added
        // twice.
        if (w->destructor & 1) {
          trawname.prepend("~");
          declp->append(trawname);
          w->destructor -= 1;
        }
        if ((w->constructor & 1) || (w->destructor & 1)) {
          declp->append(trawname);
          w->constructor -= 1;
        }
        oldmangled = nullptr;
        expect_func = true;
        break;
      }
      case '_':
        // The return type of a function template follows its parameters. With parameters printed,
        // "f__H1Zi_X01_v" becomes "void f<int>(int)": "H" stores "int", "X01" fetches it, and the
        // "v" after "_" is put in front.
        if (vor_like(w) && expect_return_type) {
          DString return_type;
          ++*mangled;
          success = do_type(w, mangled, &return_type) != TYPE_KIND_NONE;
          return_type.blank();
          declp->prepend(return_type);
        } else if (hp_style(w)) {
          ++*mangled;
          while (is_digit(**mangled)) ++*mangled;
        } else {
          success = false;
        }
        break;
      case 'H':
        if (vor_like(w)) {
          success = demangle_template(w, mangled, declp, nullptr, false, false);
          if (!(w->constructor & 1)) expect_return_type = true;
          // One separator stands between the template arguments and the parameters. It is passed
          // over only when something is there, so that the cursor doesn't leave the name.
          if (**mangled == '\0')
            success = false;
          else
            ++*mangled;
          break;
        }
        [[fallthrough]];
      default:
        if (vor_like(w)) {
          func_done = true;
          success = demangle_args(w, mangled, declp);
        } else {
          success = false;
        }
        break;
    }
    // Shared ending for the class cases. func_done also keeps the fallback after the loop from
    // adding a second parameter list.
    if (success && expect_func) {
      func_done = true;
      if (lucid_style(w) || arm_style(w) || edg_style(w)) forget_types(w);
      success = demangle_args(w, mangled, declp);
      expect_func = false;
    }
  }
  // Under the zpp rules a name with nothing for parameters still denotes a function. With the
  // cursor at the end this prints "(void)".
  if (success && !func_done && vor_like(w)) success = demangle_args(w, mangled, declp);
  if (success && print_args(w)) {
    if (w->static_type) declp->append(" static");
    if (w->type_quals != 0) {
      declp->blank();
      declp->append(qualifier_string(w->type_quals));
    }
  }
  return success;
}

bool iterate_demangle_function(old_demangle_state *w, const char **mangled, DString *declp, const char *scan) {
  if (scan[2] == '\0') return false;
  // With a single possible split there is nothing to choose between. The signature is then left
  // unread, and internal_cplus_demangle reads it because the cursor isn't at the end.
  if (arm_family(w) || strstr(scan + 2, "__") == nullptr)
    return demangle_function_name(w, mangled, declp, scan);

  const char *mangle_init = *mangled;
  bool success = false;
  // The name may contain "__" itself, so each split is tried with its signature until one reads
  // through. A failed try leaves types, arguments and pending bits behind, so text and state are
  // saved here and restored before the next try.
  DString decl_init;
  decl_init.append(*declp);
  old_demangle_state work_init = {};
  work_stuff_copy_to_from(&work_init, w);
  while (scan[2] != '\0') {
    if (g_budget.spent) break;
    if (demangle_function_name(w, mangled, declp, scan)) {
      success = demangle_signature(w, mangled, declp);
      if (success) break;
    }
    *mangled = mangle_init;
    declp->clear();
    declp->append(decl_init);
    work_stuff_copy_to_from(w, &work_init);
    // Moves to the last two underscores of the next run. In "a__b___c" the second split falls at
    // index 5, which gives the name "a__b_" and the signature "c". At the end of the name scan[2]
    // is NUL and the loop stops.
    scan += 2;
    while (*scan != '\0' && (scan[0] != '_' || scan[1] != '_')) ++scan;
    while (*scan == '_') ++scan;
    scan -= 2;
  }
  delete_work_stuff(&work_init);
  return success;
}

// ---- Prefix split ----

bool demangle_prefix(old_demangle_state *w, const char **mangled, DString *declp) {
  bool success = true;
  // Removes a known prefix and then finds the "__" that divides the name from its signature.
  // Depending on where that stands, it prepares a constructor, a template, a table or an ordinary
  // function.
  size_t total = strlen(*mangled);
  if (total > 6 && (strncmp(*mangled, "_imp__", 6) == 0 || strncmp(*mangled, "__imp_", 6) == 0)) {
    *mangled += 6;
    w->dllimported = 1;
  } else if (total >= 11 && strncmp(*mangled, "_GLOBAL_", 8) == 0) {
    char c8 = (*mangled)[8];
    if (is_marker(c8) && c8 == (*mangled)[10]) {
      if ((*mangled)[9] == 'D') {
        *mangled += 11;
        // Bit 0 stays clear, so the class code doesn't build a destructor name from it; the value
        // only selects the heading added in internal_cplus_demangle. The rest is tried as a
        // special name first and otherwise falls through to the split below.
        w->destructor = 2;
        if (vor_special(w, mangled, declp)) return true;
      } else if ((*mangled)[9] == 'I') {
        *mangled += 11;
        w->constructor = 2;
        if (vor_special(w, mangled, declp)) return true;
      }
    }
  } else if ((arm_style(w) || hp_style(w) || edg_style(w)) && strncmp(*mangled, "__std__", 7) == 0) {
    *mangled += 7;
    w->destructor = 2;
  } else if ((arm_style(w) || hp_style(w) || edg_style(w)) && strncmp(*mangled, "__sti__", 7) == 0) {
    *mangled += 7;
    w->constructor = 2;
  }

  const char *scan = strstr(*mangled, "__");
  if (scan != nullptr) {
    size_t i = strspn(scan, "_");
    // In a longer run the last two underscores are the divider and the earlier ones belong to the
    // name: "foo___Fi" splits into "foo_" and "Fi".
    if (i > 2) scan += i - 2;
  }

  if (scan == nullptr) {
    success = false;
  } else if (scan == *mangled &&
             (is_digit(scan[2]) || scan[2] == 'Q' || scan[2] == 't' || scan[2] == 'K' || scan[2] == 'H')) {
    // These styles put a number in front of a name that isn't mangled further. The number is
    // dropped and the rest is taken as it stands, which ends the work since nothing is left for
    // the signature.
    if ((lucid_style(w) || arm_style(w) || hp_style(w)) && is_digit(scan[2])) {
      *mangled = scan + 2;
      consume_count(mangled);
      declp->append(*mangled);
      *mangled += strlen(*mangled);
      success = true;
    } else {
      // Under the zpp rules a missing name before the class means a constructor: "__3Fooi" gives
      // "Foo::Foo(int)" with parameters printed. The cursor is left on the class for
      // demangle_signature.
      if (!arm_family(w)) w->constructor += 1;
      *mangled = scan + 2;
    }
  } else if (arm_style(w) && scan[2] == 'p' && scan[3] == 't') {
    demangle_arm_hp_template(w, mangled, (int)strlen(*mangled), declp);
  } else if (edg_style(w) && ((scan[2] == 't' && scan[3] == 'm') || (scan[2] == 'p' && scan[3] == 's') ||
                              (scan[2] == 'p' && scan[3] == 't'))) {
    demangle_arm_hp_template(w, mangled, (int)strlen(*mangled), declp);
  } else if (scan == *mangled && !is_digit(scan[2]) && scan[2] != 't') {
    // The leading underscores belong to the name, as in "__ct__3Foo", so the divider is the next
    // "__" behind them. The table form is tried first because it has the same beginning.
    if (!arm_family(w) || !arm_special(mangled, declp)) {
      while (*scan == '_') ++scan;
      if ((scan = strstr(scan, "__")) == nullptr || scan[2] == '\0')
        success = false;
      else
        success = iterate_demangle_function(w, mangled, declp, scan);
    }
  } else if (scan[2] != '\0') {
    success = iterate_demangle_function(w, mangled, declp, scan);
  } else {
    success = false;
  }

  // A file-level constructor or destructor may be keyed to a plain name that can't be demangled.
  // The remaining text is then used unchanged, and just the heading tells what it is.
  if (!success && (w->constructor == 2 || w->destructor == 2)) {
    declp->append(*mangled);
    *mangled += strlen(*mangled);
    success = true;
  }
  return success;
}

// ---- Driver ----

char *internal_cplus_demangle(old_demangle_state *w, const char *mangled) {
  if (g_budget.nested >= older_max_nested_calls || g_budget.spent) return nullptr;
  ++g_budget.nested;
  // A thunk runs this function again on the same state, so these fields are saved on entry and put
  // back at the end. Every path after the nesting count was raised has to reach the end, where it
  // is lowered.
  int s1 = w->constructor, s2 = w->destructor, s3 = w->static_type, s4 = w->type_quals;
  w->constructor = w->destructor = 0;
  w->type_quals = 0;
  w->dllimported = 0;
  char *demangled = nullptr;
  if (mangled != nullptr && *mangled != '\0') {
    DString decl;
    bool success = false;
    if (vor_like(w)) {
      success = vor_special(w, &mangled, &decl);
      if (!success) {
        // A failed attempt may have remembered types or written text, and either would spoil the
        // second attempt's numbering or output. Everything remembered is dropped, including the
        // "B" and "K" tables.
        delete_work_stuff(w);
        decl.clear();
      }
    }
    if (!success) success = demangle_prefix(w, &mangled, &decl);
    if (success && *mangled != '\0') success = demangle_signature(w, &mangled, &decl);
    // The headings are added even after a failure; decl is then simply destroyed. They exclude
    // each other, with constructors tested first.
    if (w->constructor == 2) {
      decl.prepend("global constructors keyed to ");
      w->constructor = 0;
    } else if (w->destructor == 2) {
      decl.prepend("global destructors keyed to ");
      w->destructor = 0;
    } else if (w->dllimported == 1) {
      decl.prepend("import stub for ");
      w->dllimported = 0;
    }
    delete_non_B_K_work_stuff(w);
    // The text leaves decl only for a complete name within the budget. Otherwise null is returned
    // and decl's destructor frees the partial text.
    if (success && !g_budget.spent) demangled = decl.release();
  }
  w->constructor = s1;
  w->destructor = s2;
  w->static_type = s3;
  w->type_quals = s4;
  --g_budget.nested;
  return demangled;
}

// Starts the budgets for an outermost name; nested names share them.
struct budget_scope {
  bool outer;
  // nested is raised by internal_cplus_demangle, so this object has to exist before that call:
  // zero then means that no outer name is in progress. An inner scope leaves the counters alone at
  // both ends, as the outer name still needs them.
  budget_scope() : outer(g_budget.nested == 0) {
    if (outer) g_budget = older_budget{0, 0, 0, 0, false};
  }
  ~budget_scope() {
    if (outer) g_budget = older_budget{0, 0, 0, 0, false};
  }
};

}  // namespace

// Returns a heap string that the caller frees, or null when the name isn't recognised or costs too
// much. The state is released before returning, and the result doesn't point into it.
char *older_demangle(const char *mangled, int options) {
  budget_scope budget;
  old_demangle_state work = {};
  work.options = options;
  char *ret = internal_cplus_demangle(&work, mangled);
  delete_work_stuff(&work);
  if (ret != nullptr && budget.outer && g_budget.spent) {
    free(ret);
    ret = nullptr;
  }
  return ret;
}

}  // namespace kel_demangler

using namespace kel_demangler;

extern "C" {

// Writes the readable operator name into RESULT and returns 1, or leaves an empty string and
// returns 0. No size is passed, so the caller must supply a buffer that holds "operator" and the
// longest type or operator text it may meet.
KEL_API int cplus_demangle_opname(const char *opname, char *result, int options) {
  budget_scope budget;
  size_t len = strlen(opname);
  result[0] = '\0';
  int ret = 0;
  old_demangle_state work = {};
  work.options = options;
  auto put_type = [&](const char *tem) {
    DString type;
    if (do_type(&work, &tem, &type) != TYPE_KIND_NONE && !g_budget.spent) {
      strcpy(result, "operator ");
      // The offset 9 is the length of "operator ". The type's text has no NUL and b may be null
      // when it is empty, so the bytes are copied by length and the end is written separately.
      if (!type.empty()) memcpy(result + 9, type.b, type.len());
      result[9 + type.len()] = '\0';
      ret = 1;
    }
  };
  auto put_op = [&](const old_operator *op, const char *suffix) {
    if (op == nullptr) return;
    strcpy(result, "operator");
    strcat(result, op->out);
    if (suffix != nullptr) strcat(result, suffix);
    ret = 1;
  };
  // The tests follow the same order as in demangle_function_name, so "__op" is taken as a
  // conversion before the two-letter codes are tried.
  if (opname[0] == '_' && opname[1] == '_' && opname[2] == 'o' && opname[3] == 'p') {
    put_type(opname + 4);
  } else if (opname[0] == '_' && opname[1] == '_' && is_lower(opname[2]) && is_lower(opname[3])) {
    if (opname[4] == '\0')
      put_op(find_operator(opname + 2, 2), nullptr);
    else if (opname[2] == 'a' && opname[5] == '\0')
      put_op(find_operator(opname + 2, 3), nullptr);
  } else if (len >= 3 && opname[0] == 'o' && opname[1] == 'p' && is_marker(opname[2])) {
    if (len >= 10 && memcmp(opname + 3, "assign_", 7) == 0)
      put_op(find_operator(opname + 10, len - 10), "=");
    else
      put_op(find_operator(opname + 3, len - 3), nullptr);
  } else if (len >= 5 && memcmp(opname, "type", 4) == 0 && is_marker(opname[4])) {
    put_type(opname + 5);
  }
  delete_work_stuff(&work);
  return ret;
}

// Searches the table backwards, from the printed operator to its code. The text must match
// exactly, including the leading blank in " new". With DEMANGLE_ANSI, "*=" gives "amu", since that
// row stands before "aml". The result points into the constant table and must not be freed.
KEL_API const char *cplus_mangle_opname(const char *opname, int options) {
  size_t len = strlen(opname);
  for (const old_operator &op : old_operators)
    if (strlen(op.out) == len && (options & DEMANGLE_ANSI) == (op.flags & DEMANGLE_ANSI) &&
        memcmp(op.out, opname, len) == 0)
      return op.in;
  return nullptr;
}

}  // extern "C"
