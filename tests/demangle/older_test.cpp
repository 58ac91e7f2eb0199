// Worked examples and edge cases of the older C++ schemes, the operator
// name helpers, the dispatch into them, and a bounded run of mutated names.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kel/demangle.h"

namespace {

constexpr int P = DEMANGLE_PARAMS;
constexpr int PA = DEMANGLE_PARAMS | DEMANGLE_ANSI;
constexpr int VOR = DEMANGLE_STYLE_VOR | PA;
constexpr int ARM = DEMANGLE_STYLE_ARM | PA;
constexpr int LUCID = DEMANGLE_STYLE_LUCID | PA;
constexpr int HP = DEMANGLE_STYLE_HP | PA;
constexpr int EDG = DEMANGLE_STYLE_EDG | PA;

struct demangle_case {
  const char *mangled;
  int options;
  const char *expected;  // null: not demangled
};

std::string demangle(const char *name, int options) {
  char *r = cplus_demangle(name, options);
  if (r == nullptr) return "<null>";
  std::string s(r);
  free(r);
  return s;
}

const demangle_case older_cases[] = {
    // Types, declarators, back references, repeats and templates.
    {"f__FPCc", VOR, "f(char const *)"},
    {"f__FRCc", VOR, "f(char const &)"},
    {"f__FPFi_v", VOR, "f(void (*)(int))"},
    {"f__FA10_i", VOR, "f(int [10])"},
    {"f__FPM3FooFi_v", VOR, "f(void (Foo::*)(int))"},
    {"f__FPO3Foo_i", VOR, "f(int (Foo::*))"},
    {"f__Fin2", VOR, "f(int, int, int)"},
    {"f__FiT0", VOR, "f(int, int)"},
    {"f__FiT1", ARM, "f(int, int)"},
    {"f__Fie", VOR, "f(int,...)"},
    {"f__FQ23Foo3Bar", VOR, "f(Foo::Bar)"},
    {"f__Ft3Foo1Zi", VOR, "f(Foo<int>)"},
    {"f__Ft3Foo1i5", VOR, "f(Foo<5>)"},
    {"f__FUi", VOR, "f(unsigned int)"},
    {"f__FI20", VOR, "f(int32_t)"},
    {"f__FI_40_", VOR, "f(int64_t)"},
    {"f__FPCc", DEMANGLE_STYLE_VOR | P, "f(char *)"},
    {"f__F4294967296i", VOR, nullptr},
    {"f__FT0", VOR, nullptr},
    {"f__FB0", VOR, nullptr},
    {"f__Ft3Foo1im12", VOR, "f(Foo<-12>)"},
    {"f__Ft3Foo1i_m12_i", VOR, "f(Foo<-12>, int)"},
    {"f__Ft3Foo1i_12_i", VOR, "f(Foo<12>, int)"},
    {"f__Ft3Foo2i12Zci", VOR, "f(Foo<12, char>, int)"},
    {"f__Ft3Foo1c97", VOR, "f(Foo<'a'>)"},
    {"f__Ft3Foo1b1", VOR, "f(Foo<true>)"},
    {"f__Ft3Foo1b2", VOR, nullptr},
    {"f__FI_0123456789012345678901234567890123456789_", VOR, nullptr},
    {"f__FQ_2_3Foo3Bar", VOR, "f(Foo::Bar)"},
    {"f__FQ03Foo", VOR, nullptr},
    // Function names, special names and the signature.
    {"foo__3Bari", VOR, "Bar::foo(int)"},
    {"foo__3Bar", VOR, "Bar::foo(void)"},
    {"__3Bar", VOR, "Bar::Bar(void)"},
    {"_$_3Bar", VOR, "Bar::~Bar(void)"},
    {"__vt_3Bar", VOR, "Bar virtual table"},
    {"_3Bar$count", VOR, "Bar::count"},
    {"__thunk_8_foo__3Bar", VOR, "virtual function thunk (delta:-8) for Bar::foo(void)"},
    {"__thunk_8", VOR, nullptr},
    {"__ti3Bar", VOR, "Bar type_info node"},
    {"__tf3Bar", VOR, "Bar type_info function"},
    {"_GLOBAL_$I$foo", VOR, "global constructors keyed to foo"},
    {"_GLOBAL_$D$foo__3Bar", VOR, "global destructors keyed to Bar::foo(void)"},
    {"_imp__foo__3Bar", VOR, "import stub for Bar::foo(void)"},
    {"_imp__", VOR, nullptr},
    {"__pl__3BarRC3Bar", VOR, "Bar::operator+(Bar const &)"},
    {"foo__C3Bar", VOR, "Bar::foo(void) const"},
    {"bar__S3Foo", VOR, "Foo::bar(void) static"},
    {"__ct__3FooFi", ARM, "Foo::Foo(int)"},
    {"__dt__3FooFv", ARM, "Foo::~Foo(void)"},
    {"__vtbl__3Foo__3Bar", ARM, "Bar::Foo virtual table"},
    {"__vtbl__99Foo", ARM, nullptr},
    {"foo__", VOR, nullptr},
    {".__3Fooi", VOR, nullptr},
    {"__1x", LUCID, "x"},
    {"__1x", ARM, "x"},
    {"__1x", HP, "x"},
    {"foo__3BarFi", ARM, "Bar::foo(int)"},
    {"foo__3BarFi", EDG, "Bar::foo(int)"},
    {"foo__3Bar", ARM, "Bar::foo"},
    {"foo__FiL1_", HP, nullptr},
    {"op$assign_plus__3Bari", VOR, "Bar::operator+=(int)"},
    {"type$i__3Bar", VOR, "Bar::operator int(void)"},
    {"__op3Baz__3Bar", VOR, "Bar::operator Baz(void)"},
    // ARM template class name.
    {"f__FQ2_12Foo__pt__2_i3Bar", ARM, "f(Foo<int>::Bar)"},
    // Dispatch.
    {"add__Fii", P, "add(int, int)"},
    {"_Z3addii", P, "add(int, int)"},
    {"add__Fii", DEMANGLE_STYLE_VOR_V3 | P, nullptr},
    {"main", 0, nullptr},
};

TEST(OlderDemangle, Cases) {
  for (const demangle_case &c : older_cases) {
    SCOPED_TRACE(std::string(c.mangled) + " options " + std::to_string(c.options));
    EXPECT_EQ(demangle(c.mangled, c.options), c.expected ? c.expected : "<null>");
  }
}

std::string repeat(const char *s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

TEST(OlderDemangle, QualifierCountLimit) {
  std::string q12 = "f__FQ_12_" + repeat("3Foo", 12);
  EXPECT_EQ(demangle(q12.c_str(), VOR), "f(" + repeat("Foo::", 11) + "Foo)");
  std::string q2049 = "f__FQ_2049_" + repeat("1a", 2049);
  EXPECT_EQ(demangle(q2049.c_str(), VOR), "<null>");
  std::string lifted = demangle(q2049.c_str(), VOR | DEMANGLE_NO_LIMITS);
  EXPECT_EQ(lifted.size(), std::string("f()").size() + 2049 + 2048 * 2);
}

// A parameter whose type nests K parameter lists: PF...PFi_v..._v.
std::string nested_lists(int k) { return "f__F" + repeat("PF", k) + "i" + repeat("_v", k); }

// Runs BODY on a thread with a large stack.  The deepest names the limits
// allow need about 1 MiB of stack in an optimised build, but many times
// that with sanitizer and coverage instrumentation, whose frames are large.
void hostile_names();

void on_large_stack(const std::function<void()> &body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{512} << 20), 0);
  pthread_t thread;
  auto run = [](void *arg) -> void * {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(OlderDemangle, ArgumentNestingLimit) {
  on_large_stack([] {
    EXPECT_NE(demangle(nested_lists(2049).c_str(), VOR), "<null>");
    EXPECT_EQ(demangle(nested_lists(2050).c_str(), VOR), "<null>");
    EXPECT_NE(demangle(nested_lists(2050).c_str(), VOR | DEMANGLE_NO_LIMITS), "<null>");
    // The stack ceiling holds even when the limits are lifted.
    EXPECT_EQ(demangle(nested_lists(100000).c_str(), VOR | DEMANGLE_NO_LIMITS), "<null>");
  });
}

TEST(OlderDemangle, HostileNamesEndInBoundedTime) {
  on_large_stack(hostile_names);
}

void hostile_names() {
  // Repeat counts in the billions.
  EXPECT_EQ(demangle("f__FiN999999999_0", VOR), "<null>");
  EXPECT_EQ(demangle("f__Fin999999999_", VOR), "<null>");
  // Back references that double the text at every step.
  std::string doubling = "f__Fi";
  for (int i = 0; i < 60; i++)
    doubling += "PFT" + std::to_string(i) + "T" + std::to_string(i) + "_v";
  EXPECT_EQ(demangle(doubling.c_str(), VOR), "<null>");
  // Templates nested far beyond any real name.
  std::string deep = "f__F" + repeat("t3Foo1Z", 50000) + "i";
  EXPECT_EQ(demangle(deep.c_str(), VOR | DEMANGLE_NO_LIMITS), "<null>");
  // Thunks of thunks, and values demangled as names inside names.
  std::string thunks = repeat("__thunk_1_", 5000) + "foo__3Bar";
  EXPECT_EQ(demangle(thunks.c_str(), VOR), "<null>");
  // Long runs of pieces, each of which once rescanned the rest of the name.
  std::string pieces = "__vt_" + repeat("1a", 30000);
  EXPECT_EQ(demangle(pieces.c_str(), VOR).size(), 30000 + std::string(" virtual table").size());
  std::string classes = "f__F" + repeat("1a", 30000);
  EXPECT_NE(demangle(classes.c_str(), VOR), "<null>");
  std::string unders = repeat("a__", 20000) + "Fi";
  (void)demangle(unders.c_str(), VOR);
  // A template argument count that no name can meet.
  EXPECT_EQ(demangle("f__Ft3Foo999999999_Zi", VOR), "<null>");
  EXPECT_EQ(demangle("foo__H999999999_Zi_i", VOR), "<null>");
}

TEST(OlderDemangle, MarkerCanBeChanged) {
  set_cplus_marker_for_demangling('#');
  EXPECT_EQ(demangle("_3Bar#count", VOR), "Bar::count");
  EXPECT_EQ(demangle("_3Bar.count", VOR), "Bar::count");
  set_cplus_marker_for_demangling('$');
  EXPECT_EQ(demangle("_3Bar$count", VOR), "Bar::count");
}

TEST(OlderDemangle, OperatorNames) {
  struct opname_case {
    const char *opname;
    int options;
    const char *expected;  // null: not an operator name (0, buffer emptied)
  };
  const opname_case cases[] = {
      {"__pl", 0, "operator+"},
      {"op$assign_plus", 0, "operator+="},
      {"__apl", 0, "operator+="},
      {"__opi", 0, "operator int"},
      {"type$PCc", DEMANGLE_ANSI, "operator char const *"},
      {"__zz", 0, nullptr},
      {"plain", 0, nullptr},
  };
  for (const opname_case &c : cases) {
    char buf[256];
    strcpy(buf, "unchanged");
    EXPECT_EQ(cplus_demangle_opname(c.opname, buf, c.options), c.expected != nullptr ? 1 : 0)
        << c.opname;
    EXPECT_STREQ(buf, c.expected != nullptr ? c.expected : "") << c.opname;
  }

  struct mangle_case {
    const char *text;
    int options;
    const char *code;  // null: no such operator
  };
  const mangle_case codes[] = {
      {"+", DEMANGLE_ANSI, "pl"},
      {"+", 0, "plus"},
      {" new", DEMANGLE_ANSI, "nw"},
      {"+ ", DEMANGLE_ANSI, nullptr},
  };
  for (const mangle_case &c : codes) {
    const char *code = cplus_mangle_opname(c.text, c.options);
    EXPECT_STREQ(code != nullptr ? code : "(null)", c.code != nullptr ? c.code : "(null)")
        << "'" << c.text << "'";
  }
}

// Mutations of the worked examples under every older style: no crash, no
// leak, no hang (the sanitizers watch), and every result a proper string.
TEST(OlderDemangle, MutatedNamesAreSafe) {
  const int styles[] = {DEMANGLE_STYLE_AUTO, DEMANGLE_STYLE_VOR, DEMANGLE_STYLE_LUCID,
                        DEMANGLE_STYLE_ARM,  DEMANGLE_STYLE_HP,  DEMANGLE_STYLE_EDG};
  const char alphabet[] = "_$.0123456789QKtTNnXYZzBFHMOPRACVuSUJGIemWLpsdxli";
  uint32_t seed = 12345;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<std::string> corpus;
  for (const demangle_case &c : older_cases) corpus.emplace_back(c.mangled);
  for (int iter = 0; iter < 4000; iter++) {
    std::string s = corpus[rnd((uint32_t)corpus.size())];
    int edits = 1 + (int)rnd(4);
    for (int e = 0; e < edits; e++) {
      size_t pos = s.empty() ? 0 : rnd((uint32_t)s.size());
      char ch = alphabet[rnd(sizeof alphabet - 1)];
      switch (rnd(5)) {
        case 0:
          if (!s.empty()) s[pos] = ch;
          break;
        case 1: s.insert(s.begin() + (long)pos, ch); break;
        case 2:
          if (!s.empty()) s.erase(pos, 1);
          break;
        case 3: s.insert(pos, s.substr(pos, rnd(8))); break;
        default: s = s.substr(0, pos); break;
      }
    }
    const int extras[] = {0, DEMANGLE_PARAMS, DEMANGLE_ANSI, DEMANGLE_JAVA, DEMANGLE_NO_LIMITS};
    int options = styles[rnd(6)] | extras[rnd(5)] | extras[rnd(5)];
    char *r = cplus_demangle(s.c_str(), options);
    if (r != nullptr) {
      EXPECT_LT(strlen(r), (size_t)1 << 20);
      free(r);
    }
    // The operator helper writes into a buffer of the caller's: keep to
    // short names without repeat codes, whose text stays short.
    if (s.size() < 40 && s.find_first_of("nNT") == std::string::npos) {
      static char buf[1 << 16];
      (void)cplus_demangle_opname(s.c_str(), buf, options);
    }
    corpus.push_back(s);
    if (corpus.size() > 400)
      corpus.erase(corpus.begin() + (long)(sizeof older_cases / sizeof older_cases[0]));
  }
}

}  // namespace
