// The working state of the older-scheme demangler: the budgets that bound a
// hostile name, the marker characters, the old operator table, qualifier
// codes, counts, and the tables of remembered types.
#include <climits>
#include <cstdio>
#include <new>

#include "demangle/older-impl.h"
#include "demangle/styles.h"

namespace kel_demangler {

// Keeps the shared state that the older-scheme parser works on: one global budget, the lookup
// tables, and the arrays of remembered texts in the work state. Steps and copied bytes both count
// against the budget, and passing either limit sets a spent flag that the parsing loops test.
// Remembered texts are stored in growing arrays and named later by index, so the order of the
// calls that add them decides what a back reference means. The arrays own their strings, so the
// cleanup functions free both, and copying a work state duplicates them.
constinit older_budget g_budget = {0, 0, 0, 0, false};

// The flag is sticky: once the total passes older_max_bytes, later calls fail without adding more.
// A total exactly at the limit is still accepted.
bool charge(size_t n) {
  if (g_budget.spent) return false;
  g_budget.bytes += n;
  if (g_budget.bytes > older_max_bytes) {
    g_budget.spent = true;
    return false;
  }
  return true;
}

bool take_step() {
  if (g_budget.spent) return false;
  // The step that reaches older_max_steps still succeeds and the next one fails. Setting the
  // shared flag makes charge fail from then on too.
  if (++g_budget.steps > older_max_steps) {
    g_budget.spent = true;
    return false;
  }
  return true;
}

bool is_marker(char c) {
  // The terminator is refused first, so the end of a string is never taken for a marker, whatever
  // the set holds.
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


// The first occurrence of PAT that starts within the first N characters of S.
const char *find_within(const char *s, size_t n, const char *pat) {
  size_t plen = strlen(pat);
  // Testing for the terminator keeps the scan inside S when N is too large. Only the start of a
  // match must lie below N; its tail may run beyond.
  for (size_t i = 0; i < n && s[i] != '\0'; i++)
    if (s[i] == pat[0] && strncmp(s + i, pat, plen) == 0) return s + i;
  return nullptr;
}

size_t span_non_marker(const char *s) {
  size_t n = 0;
  while (s[n] != '\0' && !is_marker(s[n])) ++n;
  return n;
}

// The result of charge is ignored, so a copy is made even when the budget runs out, and callers
// learn of that from g_budget.spent. Three characters cost four bytes, counting the terminator.
// The caller owns the block and releases it with free.
char *copy_text(const char *s, size_t n) {
  charge(n + 1);
  char *t = static_cast<char *>(xmalloc(n + 1));
  // An empty text may come with a null S, which memcpy must not be given.
  if (n != 0) memcpy(t, s, n);
  t[n] = '\0';
  return t;
}

constexpr int ansi_row = DEMANGLE_ANSI;

// Order matters to demangle_expression, which takes the first row that is a prefix of its input.
// "plus" stands before "pl", so the input "plus" is passed whole instead of leaving "us" behind.
constexpr old_operator old_operators[old_operator_count] = {
    {"nw", " new", ansi_row},
    {"dl", " delete", ansi_row},
    {"new", " new", 0},
    {"delete", " delete", 0},
    {"vn", " new []", ansi_row},
    {"vd", " delete []", ansi_row},
    {"as", "=", ansi_row},
    {"ne", "!=", ansi_row},
    {"eq", "==", ansi_row},
    {"ge", ">=", ansi_row},
    {"gt", ">", ansi_row},
    {"le", "<=", ansi_row},
    {"lt", "<", ansi_row},
    {"plus", "+", 0},
    {"pl", "+", ansi_row},
    {"apl", "+=", ansi_row},
    {"minus", "-", 0},
    {"mi", "-", ansi_row},
    {"ami", "-=", ansi_row},
    {"mult", "*", 0},
    {"ml", "*", ansi_row},
    {"amu", "*=", ansi_row},
    {"aml", "*=", ansi_row},
    {"convert", "+", 0},
    {"negate", "-", 0},
    {"trunc_mod", "%", 0},
    {"md", "%", ansi_row},
    {"amd", "%=", ansi_row},
    {"trunc_div", "/", 0},
    {"dv", "/", ansi_row},
    {"adv", "/=", ansi_row},
    {"truth_andif", "&&", 0},
    {"aa", "&&", ansi_row},
    {"truth_orif", "||", 0},
    {"oo", "||", ansi_row},
    {"truth_not", "!", 0},
    {"nt", "!", ansi_row},
    {"postincrement", "++", 0},
    {"pp", "++", ansi_row},
    {"postdecrement", "--", 0},
    {"mm", "--", ansi_row},
    {"bit_ior", "|", 0},
    {"or", "|", ansi_row},
    {"aor", "|=", ansi_row},
    {"bit_xor", "^", 0},
    {"er", "^", ansi_row},
    {"aer", "^=", ansi_row},
    {"bit_and", "&", 0},
    {"ad", "&", ansi_row},
    {"aad", "&=", ansi_row},
    {"bit_not", "~", 0},
    {"co", "~", ansi_row},
    {"call", "()", 0},
    {"cl", "()", ansi_row},
    {"alshift", "<<", 0},
    {"ls", "<<", ansi_row},
    {"als", "<<=", ansi_row},
    {"arshift", ">>", 0},
    {"rs", ">>", ansi_row},
    {"ars", ">>=", ansi_row},
    {"component", "->", 0},
    {"pt", "->", ansi_row},
    {"rf", "->", ansi_row},
    {"indirect", "*", 0},
    {"method_call", "->()", 0},
    {"addr", "&", 0},
    {"array", "[]", 0},
    {"vc", "[]", ansi_row},
    {"compound", ", ", 0},
    {"cm", ", ", ansi_row},
    {"cond", "?:", 0},
    {"cn", "?:", ansi_row},
    {"max", ">?", 0},
    {"mx", ">?", ansi_row},
    {"min", "<?", 0},
    {"mn", "<?", ansi_row},
    {"nop", "", 0},
    {"rm", "->*", ansi_row},
    {"sz", "sizeof ", ansi_row},
};
// Every row is written out: a short initializer would leave empty rows.
static_assert(old_operators[old_operator_count - 1].in != nullptr);

// The first row whose code is exactly TEXT[0..LEN).
const old_operator *find_operator(const char *text, size_t len) {
  // Comparing lengths first keeps memcmp inside the row's code and stops "pl" from matching
  // "plus".
  for (const old_operator &op : old_operators)
    if (strlen(op.in) == len && memcmp(op.in, text, len) == 0) return &op;
  return nullptr;
}

// ---- Qualifiers ----

int code_for_qualifier(char c) {
  // The codes are single bits, so they can be combined with "or": 'C' and 'V' give 3, which
  // qualifier_string turns into "const volatile". Other characters abort, so callers test the
  // letter first.
  switch (c) {
    case 'C': return 1;
    case 'V': return 2;
    case 'u': return 4;
    default: abort();
  }
}

const char *qualifier_string(int quals) {
  // The cases cover each sum of the three bits, 0 to 7, such as 5 = 1 + 4 for "const __restrict".
  // A value outside that range aborts.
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
  if (!is_digit(**m)) return -1;
  int count = 0;
  bool overflow = false;
  while (is_digit(**m)) {
    int d = **m - '0';
    if (!overflow) {
      // Testing before multiplying avoids signed overflow. With a 32-bit int, 214748364 followed
      // by 7 passes and gives 2147483647, while the same count followed by 8 is refused.
      if (count > (INT_MAX - d) / 10)
        overflow = true;
      else
        count = count * 10 + d;
    }
    // Digits are still passed after an overflow, so the cursor ends behind the number even when -1
    // is returned.
    ++*m;
  }
  return overflow ? -1 : count;
}

// Reads "_12_" as 12, but without underscores takes a single digit: "12" gives 1 and leaves "2".
// On failure it returns -1, and the cursor may already have moved.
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

// A longer number counts only when an underscore closes it. "12_" gives 12 and passes the
// underscore, while "12x" gives 1 and leaves the cursor on "2".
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
  // New slots are not cleared, so a caller must fill a slot before raising its count. An initial
  // size of 3 grows to 6, then 12.
  if (used < size) return;
  if (size == 0) {
    size = initial;
    vec = static_cast<char **>(xmalloc(sizeof(char *) * (size_t)initial));
    return;
  }
  // Past half of INT_MAX the doubling would overflow, so it is reported as a failed allocation
  // instead.
  if (size > INT_MAX / 2) xmalloc_failed(INT_MAX);
  size *= 2;
  vec = static_cast<char **>(xrealloc(vec, sizeof(char *) * (size_t)size));
}

void remember_type(old_demangle_state *w, const char *start, size_t len) {
  // demangle_nested_args raises this counter, so the parameters of a nested function type take no
  // numbers in the table that 'T' and 'N' refer to.
  if (w->forgetting_types) return;
  grow_table(w->typevec, w->typevec_size, w->ntypes, 3);
  w->typevec[w->ntypes++] = copy_text(start, len);
}

void remember_Ktype(old_demangle_state *w, const char *start, size_t len) {
  grow_table(w->ktypevec, w->ksize, w->numk, 5);
  w->ktypevec[w->numk++] = copy_text(start, len);
}

// Reserves a number before the type's text is known, so an outer type can be numbered ahead of
// those nested in it. The null marks the slot as unfilled, and do_base_type refuses a reference to
// it.
int register_Btype(old_demangle_state *w) {
  grow_table(w->btypevec, w->bsize, w->numb, 5);
  w->btypevec[w->numb] = nullptr;
  return w->numb++;
}

void remember_Btype(old_demangle_state *w, const char *start, size_t len, int index) {
  if (index < 0 || index >= w->numb) return;
  // Freeing the old text first lets a slot be filled twice without a leak; on the first fill this
  // frees null, which does nothing.
  free(w->btypevec[index]);
  w->btypevec[index] = copy_text(start, len);
}

// Releases the texts but keeps the array and its capacity for later use.
void forget_types(old_demangle_state *w) {
  while (w->ntypes > 0) {
    --w->ntypes;
    free(w->typevec[w->ntypes]);
    w->typevec[w->ntypes] = nullptr;
  }
}

void string_append_template_idx(growable_string *s, int idx) {
  char buf[24];
  snprintf(buf, sizeof buf, "T%d", idx);
  s->append(buf);
}

void free_tmpl_args(old_demangle_state *w) {
  if (w->tmpl_argvec != nullptr) {
    for (int i = 0; i < w->ntmpl_args; i++) free(w->tmpl_argvec[i]);
    free(w->tmpl_argvec);
    // A null vector has a meaning of its own: append_template_parm then writes "T" and the index
    // instead of an argument.
    w->tmpl_argvec = nullptr;
  }
  w->ntmpl_args = 0;
}

void delete_non_B_K_work_stuff(old_demangle_state *w) {
  forget_types(w);
  free(w->typevec);
  w->typevec = nullptr;
  w->typevec_size = 0;
  free_tmpl_args(w);
  if (w->previous_argument != nullptr) {
    // new_dstring builds the object in malloc memory by placement new, so it needs an explicit
    // destructor call and then free, not delete.
    w->previous_argument->~old_text();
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

old_text *new_dstring() {
  void *mem = xmalloc(sizeof(old_text));
  return new (mem) old_text();
}

char **copy_vec(char *const *from, int count, int size) {
  if (from == nullptr) return nullptr;
  // Only the first COUNT slots are filled. At least one slot is allocated, so an empty array stays
  // distinct from an absent one.
  char **to = static_cast<char **>(xmalloc(sizeof(char *) * (size_t)(size > 0 ? size : 1)));
  for (int i = 0; i < count; i++)
    to[i] = from[i] != nullptr ? copy_text(from[i], strlen(from[i])) : nullptr;
  return to;
}

// Makes TO a deep copy of FROM (empty entries stay empty).
void work_stuff_copy_to_from(old_demangle_state *to, const old_demangle_state *from) {
  // This frees what TO holds, so TO must be an initialized state and must not be the same object
  // as FROM.
  delete_work_stuff(to);
  to->options = from->options;
  to->typevec = copy_vec(from->typevec, from->ntypes, from->typevec_size);
  to->ntypes = from->ntypes;
  // Without an array the capacity must be 0, or grow_table would believe there is room and
  // allocate nothing.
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

}  // namespace kel_demangler
