// The V3-ABI component tree: exported tables, the parse-state set-up, the
// checked node constructors and the substitution table.
#include <cstring>

#include "demangle/v3.h"

using namespace kel_demangler;

// The length is taken from the literal at compile time, less its NUL, so a trailing space counts:
// "alignof " gives 8. NAME must therefore be a string literal, not a pointer.
#define OP(code, name, args) {code, name, sizeof(name) - 1, args}

extern "C" {

// The last number in a row is the operator's operand count, which is why "-" appears twice: "mi"
// with two operands and "ng" with one. A new row has to go in at its sorted place, and
// operator_count has to grow with it, or the assertions below stop the build.
KEL_API extern constexpr demangle_operator_info cplus_demangle_operators[] = {
    OP("aN", "&=", 2),       OP("aS", "=", 2),
    OP("aa", "&&", 2),       OP("ad", "&", 1),
    OP("an", "&", 2),        OP("at", "alignof ", 1),
    OP("az", "alignof ", 1), OP("cc", "const_cast", 2),
    OP("cl", "()", 2),       OP("cm", ",", 2),
    OP("co", "~", 1),        OP("dV", "/=", 2),
    OP("da", "delete[] ", 1), OP("dc", "dynamic_cast", 2),
    OP("de", "*", 1),        OP("dl", "delete ", 1),
    OP("ds", ".*", 2),       OP("dt", ".", 2),
    OP("dv", "/", 2),        OP("eO", "^=", 2),
    OP("eo", "^", 2),        OP("eq", "==", 2),
    OP("ge", ">=", 2),       OP("gs", "::", 1),
    OP("gt", ">", 2),        OP("ix", "[]", 2),
    OP("lS", "<<=", 2),      OP("le", "<=", 2),
    OP("li", "operator\"\" ", 1), OP("ls", "<<", 2),
    OP("lt", "<", 2),        OP("mI", "-=", 2),
    OP("mL", "*=", 2),       OP("mi", "-", 2),
    OP("ml", "*", 2),        OP("mm", "--", 1),
    OP("na", "new[]", 3),    OP("ne", "!=", 2),
    OP("ng", "-", 1),        OP("nt", "!", 1),
    OP("nw", "new", 3),      OP("oR", "|=", 2),
    OP("oo", "||", 2),       OP("or", "|", 2),
    OP("pL", "+=", 2),       OP("pl", "+", 2),
    OP("pm", "->*", 2),      OP("pp", "++", 1),
    OP("ps", "+", 1),        OP("pt", "->", 2),
    OP("qu", "?", 3),        OP("rM", "%=", 2),
    OP("rS", ">>=", 2),      OP("rc", "reinterpret_cast", 2),
    OP("rm", "%", 2),        OP("rs", ">>", 2),
    OP("sc", "static_cast", 2), OP("st", "sizeof ", 1),
    OP("sz", "sizeof ", 1),  OP("tr", "throw", 0),
    OP("tw", "throw ", 1),   {nullptr, nullptr, 0, 0},
};

// Both spellings carry their own length since they can differ: "unsigned int" is 12 characters,
// its Java form "unsigned" is 8. PRINT selects how a literal of the type is written.
#define BT(name, java, print) {name, sizeof(name) - 1, java, sizeof(java) - 1, print}
// Keeps the place of a letter that has no builtin type here. Its null name is what makes
// d_make_builtin_type refuse the row.
#define BT_NONE {nullptr, 0, nullptr, 0, 0}

// The first 26 rows are indexed by code letter minus 'a', so 'i' is row 8, "int", and 'k' is row
// 10, an empty one. Removing or inserting a row among them would shift the meaning of every later
// letter. The rows from 26 on are reached by position too, so their order matters just as much.
KEL_API extern constexpr demangle_builtin_type_info cplus_demangle_builtin_types[] = {
    BT("signed char", "signed char", LITERAL_PLAIN),
    BT("bool", "boolean", LITERAL_BOOL),
    BT("char", "byte", LITERAL_PLAIN),
    BT("double", "double", LITERAL_FLOAT),
    BT("long double", "long double", LITERAL_FLOAT),
    BT("float", "float", LITERAL_FLOAT),
    BT("__float128", "__float128", LITERAL_FLOAT),
    BT("unsigned char", "unsigned char", LITERAL_PLAIN),
    BT("int", "int", LITERAL_INT),
    BT("unsigned int", "unsigned", LITERAL_UNSIGNED),
    BT_NONE,
    BT("long", "long", LITERAL_LONG),
    BT("unsigned long", "unsigned long", LITERAL_UNSIGNED_LONG),
    BT("__int128", "__int128", LITERAL_PLAIN),
    BT("unsigned __int128", "unsigned __int128", LITERAL_PLAIN),
    BT_NONE,
    BT_NONE,
    BT_NONE,
    BT("short", "short", LITERAL_PLAIN),
    BT("unsigned short", "unsigned short", LITERAL_PLAIN),
    BT_NONE,
    BT("void", "void", LITERAL_VOID),
    BT("wchar_t", "char", LITERAL_PLAIN),
    BT("long long", "long", LITERAL_LONG_LONG),
    BT("unsigned long long", "unsigned long long", LITERAL_UNSIGNED_LONG_LONG),
    BT("...", "...", LITERAL_PLAIN),
    BT("decimal32", "decimal32", LITERAL_PLAIN),
    BT("decimal64", "decimal64", LITERAL_PLAIN),
    BT("decimal128", "decimal128", LITERAL_PLAIN),
    BT("half", "half", LITERAL_FLOAT),
    BT("char16_t", "char16_t", LITERAL_PLAIN),
    BT("char32_t", "char32_t", LITERAL_PLAIN),
    BT("decltype(nullptr)", "decltype(nullptr)", LITERAL_PLAIN),
    BT("char8_t", "char8_t", LITERAL_PLAIN),
};

}  // extern "C"

// 26 letter rows plus the eight that follow them.
static_assert(sizeof(cplus_demangle_builtin_types) / sizeof(cplus_demangle_builtin_types[0]) == 34);
// The extra row is the closing row of nulls, which operator_count leaves out.
static_assert(sizeof(cplus_demangle_operators) / sizeof(cplus_demangle_operators[0]) ==
              operator_count + 1);

namespace {

// The operator name reader finds a code by binary search: the codes must
// be in strictly increasing order, two characters each, and the table
// must end in the row of nulls.
constexpr bool operators_sorted() {
  for (int i = 0; i < operator_count; i++) {
    const char *c = cplus_demangle_operators[i].code;
    // Rejects a missing code and any code that is not exactly two characters, so the comparison
    // below can read p[0] and p[1] freely.
    if (c == nullptr || c[0] == '\0' || c[1] == '\0' || c[2] != '\0') return false;
    if (i > 0) {
      const char *p = cplus_demangle_operators[i - 1].code;
      // Using >= on the second character rejects duplicates as well as misordered codes. Capitals
      // sort before small letters in ASCII, so "aN" and "aS" come ahead of "aa".
      if (p[0] > c[0] || (p[0] == c[0] && p[1] >= c[1])) return false;
    }
  }
  // Reading this row stays in bounds because the size assertion above allows for operator_count +
  // 1 rows.
  return cplus_demangle_operators[operator_count].code == nullptr;
}
static_assert(operators_sorted());

// The two-letter "D" codes follow the rows of the letters "a" to "z".
static_assert(cplus_demangle_builtin_types['z' - 'a'].name[0] == '.' &&
              cplus_demangle_builtin_types[33].len == 7);

}  // namespace

namespace {

// Which operands d_make_comp requires for each kind.
enum operand_need : unsigned char { need_leaf, need_both, need_left, need_right, need_none };

// Indexed by the numeric value of the node kind, so entries must follow the order of the DC_
// constants. A need_leaf kind carries something other than two children and has to be built by its
// own constructor; need_none means either child may be null. The assertion below checks just the
// number of entries, so when a kind is added, its entry must be placed at the matching index by
// hand.
constexpr operand_need operand_needs[] = {
    need_leaf, need_both, need_both, need_both, need_both, need_leaf, need_leaf, need_leaf,  // 0-7
    need_leaf, need_left, need_left, need_both, need_left, need_left, need_left, need_left,  // 8-15
    need_left, need_left, need_left, need_left, need_left, need_left, need_left, need_left,  // 16-23
    need_leaf, need_none, need_none, need_none, need_none, need_none, need_none, need_none,  // 24-31
    need_none, need_both, need_left, need_left, need_left, need_left, need_left, need_leaf,  // 32-39
    need_left, need_none, need_right, need_both, need_leaf, need_both, need_none, need_none,  // 40-47
    need_right, need_leaf, need_leaf, need_left, need_left, need_left, need_both, need_both,  // 48-55
    need_both, need_both, need_both, need_left, need_both, need_both, need_left, need_both,  // 56-63
    need_leaf, need_leaf, need_left, need_left, need_left, need_leaf, need_leaf, need_leaf,  // 64-71
    need_left, need_left, need_left, need_both, need_none, need_both,                        // 72-77
};
static_assert(sizeof operand_needs / sizeof operand_needs[0] == DC_CLONE + 1,
              "one entry per node kind");

}  // namespace

extern "C" {

// Sets up the counters and limits but allocates nothing: comps and subs stay null. The caller must
// point them at arrays of at least num_comps and num_subs elements before any node is made or
// substitution added. The name is not copied, so it has to outlive the parse state and the nodes
// that point into it.
KEL_API void cplus_demangle_init_info(const char *mangled, int options, size_t len,
                                      demangle_parse_state *di) {
  di->s = mangled;
  di->send = mangled + len;
  di->options = options;
  di->n = mangled;
  di->comps = nullptr;
  di->next_comp = 0;
  // Capacities are clamped to the int range; the entry points refuse or
  // cap long names before they size the arrays.
  size_t cap = len > (size_t)(INT32_MAX / 2) ? (size_t)(INT32_MAX / 2) : len;
  // A 10-character name gets room for 20 nodes and 10 substitutions. At the clamp, twice
  // 1073741823 is 2147483646, which still fits an int.
  di->num_comps = (int)(2 * cap);
  di->subs = nullptr;
  di->next_sub = 0;
  di->num_subs = (int)cap;
  di->did_subs = 0;
  di->last_name = nullptr;
  di->expansion = 0;
  di->is_expression = 0;
  di->is_conversion = 0;
  di->recursion_level = 0;
  di->parse_depth = 0;
}

// The fill functions write to a node the caller already owns and return 1 on success. They test
// their arguments before writing, so a 0 leaves the node untouched. The characters are referenced,
// not copied, and need no NUL because the length is stored.
KEL_API int cplus_demangle_fill_name(demangle_component *p, const char *s, int len) {
  if (p == nullptr || s == nullptr || len <= 0) return 0;
  p->type = DC_NAME;
  p->u.s_name.s = s;
  p->u.s_name.len = len;
  return 1;
}

KEL_API int cplus_demangle_fill_extended_operator(demangle_component *p, int args,
                                                  demangle_component *name) {
  // Zero operands are accepted; just a negative count is refused.
  if (p == nullptr || args < 0 || name == nullptr) return 0;
  p->type = DC_EXTENDED_OPERATOR;
  p->u.s_extended_operator.args = args;
  p->u.s_extended_operator.name = name;
  return 1;
}

KEL_API int cplus_demangle_fill_ctor(demangle_component *p, int kind, demangle_component *name) {
  // The range test takes both end values as valid and relies on the constructor kinds being
  // numbered consecutively between them.
  if (p == nullptr || name == nullptr || kind < CTOR_COMPLETE || kind > CTOR_GROUP) return 0;
  p->type = DC_CTOR;
  p->u.s_ctor.kind = kind;
  p->u.s_ctor.name = name;
  return 1;
}

KEL_API int cplus_demangle_fill_dtor(demangle_component *p, int kind, demangle_component *name) {
  if (p == nullptr || name == nullptr || kind < DTOR_DELETING || kind > DTOR_GROUP) return 0;
  p->type = DC_DTOR;
  p->u.s_dtor.kind = kind;
  p->u.s_dtor.name = name;
  return 1;
}

}  // extern "C"

namespace kel_demangler {

// Hands out the next slot of the fixed array, and null once num_comps are used. Slots are not
// given back one by one, and the array does not move, so node pointers stay valid while the array
// lives. The constructors below set the type and payload themselves.
demangle_component *d_make_empty(demangle_parse_state *di) {
  if (di->next_comp >= di->num_comps) return nullptr;
  return &di->comps[di->next_comp++];
}

// A null operand usually means that building the operand failed, so refusing it here passes the
// failure up through nested calls without a test at each step. The checks come before
// d_make_empty, so a refused call uses no slot.
demangle_component *d_make_comp(demangle_parse_state *di, int type, demangle_component *left,
                                demangle_component *right) {
  if (type < 0 || type > DC_CLONE) return nullptr;
  switch (operand_needs[type]) {
    // Such a kind has no left and right to store, so it is refused whatever the operands are.
    case need_leaf: return nullptr;
    case need_both:
      if (left == nullptr || right == nullptr) return nullptr;
      break;
    case need_left:
      if (left == nullptr) return nullptr;
      break;
    case need_right:
      if (right == nullptr) return nullptr;
      break;
    case need_none: break;
  }
  demangle_component *p = d_make_empty(di);
  if (p != nullptr) {
    p->type = type;
    p->u.s_binary.left = left;
    p->u.s_binary.right = right;
  }
  return p;
}

demangle_component *d_make_name(demangle_parse_state *di, const char *s, int len) {
  // Repeats the test in cplus_demangle_fill_name so that an empty name costs no slot; it is also
  // why the result of the fill can be ignored below.
  if (s == nullptr || len <= 0) return nullptr;
  demangle_component *p = d_make_empty(di);
  if (p != nullptr) cplus_demangle_fill_name(p, s, len);
  return p;
}

// The text and length are stored unchecked and uncopied, so the caller must pass a string that
// outlives the tree.
demangle_component *d_make_sub(demangle_parse_state *di, const char *s, int len) {
  demangle_component *p = d_make_empty(di);
  if (p != nullptr) {
    p->type = DC_STD_SUBSTITUTION;
    p->u.s_string.string = s;
    p->u.s_string.len = len;
  }
  return p;
}

demangle_component *d_make_builtin_type(demangle_parse_state *di,
                                        const demangle_builtin_type_info *t) {
  // Empty table rows stop here, so a letter without a type, such as 'k', yields null instead of a
  // node with no name.
  if (t == nullptr || t->name == nullptr) return nullptr;
  demangle_component *p = d_make_empty(di);
  if (p != nullptr) {
    p->type = DC_BUILTIN_TYPE;
    p->u.s_builtin.type = t;
  }
  return p;
}

// The node points at the operator's table row rather than copying it. OP is not tested, so the
// caller has to pass a row it has found.
demangle_component *d_make_operator(demangle_parse_state *di, const demangle_operator_info *op) {
  demangle_component *p = d_make_empty(di);
  if (p != nullptr) {
    p->type = DC_OPERATOR;
    p->u.s_operator.op = op;
  }
  return p;
}

demangle_component *d_make_extended_operator(demangle_parse_state *di, int args,
                                             demangle_component *name) {
  demangle_component *p = d_make_empty(di);
  // The arguments are tested by the fill function after the slot is taken, so a refused call still
  // counts against num_comps.
  if (p == nullptr || !cplus_demangle_fill_extended_operator(p, args, name)) return nullptr;
  return p;
}

demangle_component *d_make_ctor(demangle_parse_state *di, int kind, demangle_component *name) {
  // A null name is turned away before a slot is used; a kind out of range is noticed later, by the
  // fill function, when the slot is already taken.
  if (name == nullptr) return nullptr;
  demangle_component *p = d_make_empty(di);
  if (p == nullptr || !cplus_demangle_fill_ctor(p, kind, name)) return nullptr;
  return p;
}

demangle_component *d_make_dtor(demangle_parse_state *di, int kind, demangle_component *name) {
  if (name == nullptr) return nullptr;
  demangle_component *p = d_make_empty(di);
  if (p == nullptr || !cplus_demangle_fill_dtor(p, kind, name)) return nullptr;
  return p;
}

// TYPE comes from the caller and is not checked; it must be a kind whose payload is s_number, or
// later readers would look at the wrong union member.
demangle_component *d_make_number(demangle_parse_state *di, int type, int64_t n) {
  demangle_component *p = d_make_empty(di);
  if (p != nullptr) {
    p->type = type;
    p->u.s_number.number = n;
  }
  return p;
}

demangle_component *d_make_character(demangle_parse_state *di, int c) {
  demangle_component *p = d_make_empty(di);
  if (p != nullptr) {
    p->type = DC_CHARACTER;
    p->u.s_character.character = c;
  }
  return p;
}

demangle_component *d_make_numbered(demangle_parse_state *di, int type, demangle_component *sub,
                                    int num) {
  // Of the kinds built here, a default argument is the one that must have a sub-node; for the
  // others a null SUB is stored as it is.
  if (sub == nullptr && type == DC_DEFAULT_ARG) return nullptr;
  demangle_component *p = d_make_empty(di);
  if (p != nullptr) {
    p->type = type;
    p->u.s_unary_num.sub = sub;
    p->u.s_unary_num.num = num;
  }
  return p;
}

// Entries are numbered from 0 in the order they are added, so calls must follow the order in which
// the name introduces its components. The table holds the node pointer itself, which lets one node
// be shared by several places in the tree. A null DC, as left by a failed constructor, and a full
// table both give false.
bool d_add_substitution(demangle_parse_state *di, demangle_component *dc) {
  if (dc == nullptr || di->next_sub >= di->num_subs) return false;
  di->subs[di->next_sub++] = dc;
  return true;
}

}  // namespace kel_demangler
