// Worked examples and edge cases of the V3-ABI demangler, its entry points,
// the Java variant, the styles and the core's demangling entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demangle/v3.h"
#include "kel/demangle.h"

namespace {

// Checks the demangler by comparing its output with expected text, mostly through tables of
// mangled names that are looped over. A shared table runs through the heap-returning entry and
// again through the callback entry, so both must agree. A null expectation means the name must be
// refused. Other tests build strings, parser states or node trees by hand to reach the limits on
// length, depth, capacity and output. Results returned as heap text belong to the caller and are
// freed after each check. The current style is global state, so the tests that change it put it
// back.
constexpr int P = DEMANGLE_PARAMS;

// One row of the shared table. The same name may appear under several options: "_Z1f.cold" gives
// "f" with options 0 but is refused with P, and "i" is a type only under DEMANGLE_TYPES.
struct demangle_case {
  // Substitution rows count from S_, then S0_, S1_ and so on. In "_Z1fP1AP1BS1_" the entries are
  // S_ = A, S0_ = A*, S1_ = B and S2_ = B*, so the third parameter prints as B.
  const char *mangled;
  // With 0 a function prints as its bare name, as in "Foo::bar"; with P the parameters, qualifiers
  // and clone suffixes follow.
  int options;
  const char *expected;  // null: not demangled
};

// One table for the worked examples and edge cases of names, encodings,
// substitutions, types, expressions, printing, declarators and entries.
const demangle_case v3_cases[] = {
    // Names, encodings and substitutions.
    {"_ZN3foo3barEv", P, "foo::bar()"},
    {"_ZN3FooC1Ev", P, "Foo::Foo()"},
    {"_ZN3FooD0Ev", P, "Foo::~Foo()"},
    {"_ZNSt6vectorIiSaIiEE9push_backERKi", P,
     "std::vector<int, std::allocator<int> >::push_back(int const&)"},
    {"_ZN3FooplERKS_", P, "Foo::operator+(Foo const&)"},
    {"_Z3maxIiET_S0_S0_", P, "int max<int>(int, int)"},
    {"_Z3foo", 0, "foo"},
    {"_Z3foo", P, "foo"},
    {"_ZN3FooC3Ev", P, "Foo::Foo()"},
    {"_ZN3FooD3Ev", P, nullptr},
    {"_ZC1Ev", P, nullptr},
    {"_Z4abc", P, nullptr},
    {"_ZN12_GLOBAL__N_13fooEv", P, "(anonymous namespace)::foo()"},
    {"_Z1fS_", P, nullptr},
    {"_Z1fP1AP1BS0_", P, "f(A*, B*, A*)"},
    {"_Z1fP1AP1BS1_", P, "f(A*, B*, B)"},
    {"_Z1fP1AP1BS2_", P, "f(A*, B*, B*)"},
    {"_ZNSsC1Ev", P,
     "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
    {"_Z1fSs", P, "f(std::string)"},
    {"_Z1fSs", P | DEMANGLE_VERBOSE,
     "f(std::basic_string<char, std::char_traits<char>, std::allocator<char> >)"},
    {"_Z3foov.isra.0.part.1", P, "foo() [clone .isra.0] [clone .part.1]"},
    {"_Z3foov.cold", 0, "foo"},
    {"_ZNK3Foo3barEv", 0, "Foo::bar"},
    {"_ZNK1A1fB5cxx11Ev", P, "A::f[abi:cxx11]() const"},
    {"_ZZ4mainE5count", P, "main::count"},
    {"_ZZ4mainENKUlvE_clEv", P, "main::{lambda()#1}::operator()() const"},
    {"_ZZ4mainENKUlvE0_clEv", P, "main::{lambda()#2}::operator()() const"},
    // Generic lambdas: the closure's own template parameters are "auto";
    // the call operator's parameters are of its template arguments.
    {"_ZZ4mainENKUlT_E_clIiEEDaS_", P, "auto main::{lambda(auto)#1}::operator()<int>(int) const"},
    {"_ZZ4mainEUlT_E_", P, "main::{lambda(auto)#1}"},
    {"_ZZ4mainEUlPT_iE_", P, "main::{lambda(auto*, int)#1}"},
    {"_ZZ4mainEUlDpOT_E_", P, "main::{lambda(auto&&...)#1}"},
    {"_ZZ5outerIiEDaT_EUlS0_T0_E_", P, "auto outer<int>(int)::{lambda(auto, auto)#1}"},
    {"_Z4callIZ5plainvEUlT_E_EiS0_", P,
     "int call<plain()::{lambda(auto)#1}>(plain()::{lambda(auto)#1})"},
    {"_ZZZ4mainENK3$_4clIiEEDaT_ENKUlS1_E_clIlEEDaS1_", P,
     "auto auto main::$_4::operator()<int>(int) const::{lambda(auto)#1}::operator()<long>(long) "
     "const"},
    {"_ZZ4mainEN1S1fIiEEvT_", P, "void main::S::f<int>(int)"},
    {"_Z1fIiEvT_", 0, "f<int>"},
    {"_ZN5Outer5InnerUt_E", P, "Outer::Inner::{unnamed type#1}"},
    {"_ZZ1fvEs", P, "f()::string literal"},
    {"_ZZ1fvEd_1x", P, "f()::{default arg#1}::x"},
    {"_ZN1AcviEv", P, "A::operator int()"},
    {"_ZN1AnwEm", P, "A::operator new(unsigned long)"},
    {"_ZN1AdaEPv", P, "A::operator delete[](void*)"},
    {"_Zli2_xPKc", P, "operator\"\" _x(char const*)"},
    {"_ZN1AltIiEEbv", P, "bool A::operator< <int>()"},
    // Special names.
    {"_ZTV3Foo", P, "vtable for Foo"},
    {"_ZTT3Foo", P, "VTT for Foo"},
    {"_ZTI3Foo", P, "typeinfo for Foo"},
    {"_ZTS3Foo", P, "typeinfo name for Foo"},
    {"_ZTCN3Foo3BarE0_3Baz", P, "construction vtable for Baz-in-Foo::Bar"},
    {"_ZThn8_N3Foo3barEv", P, "non-virtual thunk to Foo::bar()"},
    {"_ZTv0_n24_N3Foo3barEv", P, "virtual thunk to Foo::bar()"},
    {"_ZTch0_h16_N3Foo3barEv", P, "covariant return thunk to Foo::bar()"},
    {"_ZGVZ4mainE1x", P, "guard variable for main::x"},
    {"_ZGR1x0", P, "reference temporary #0 for x"},
    {"_ZTH1x", P, "TLS init function for x"},
    {"_ZTW1x", P, "TLS wrapper function for x"},
    {"_ZGTtN3Foo3barEv", P, "transaction clone for Foo::bar()"},
    {"_ZGTnN3Foo3barEv", P, "non-transaction clone for Foo::bar()"},
    {"_ZTX3Foo", P, nullptr},
    // Types and expressions.
    {"_Z1fPFivE", P, "f(int (*)())"},
    {"_Z1fRA10_i", P, "f(int (&) [10])"},
    {"_Z1fM3FooFivE", P, "f(int (Foo::*)())"},
    {"_Z1fM3FooKFivE", P, "f(int (Foo::*)() const)"},
    {"_Z1fIiLi3EEvv", P, "void f<int, 3>()"},
    {"_Z1fIiEDTplfp_Li1EET_", P, "decltype ({parm#1}+(1)) f<int>(int)"},
    {"_Z1fv", P, "f()"},
    {"_Z1fvv", P, "f(void, void)"},
    {"_Z1fKFvvE", P, "f(void () const)"},
    {"_Z1fPKFvvE", P, "f(void (*)() const)"},
    {"_Z1f.cold", P, nullptr},
    {"_Z1f.cold", 0, "f"},
    {"_Z1fILi0EEvv", P, "void f<0>()"},
    {"_Z1fILb1EEvv", P, "void f<true>()"},
    {"_Z1fILb0EEvv", P, "void f<false>()"},
    {"_Z1fILln5EEvv", P, "void f<-5l>()"},
    {"_Z1fILi5EEvv", P, "void f<5>()"},
    {"_Z1fILj5EEvv", P, "void f<5u>()"},
    {"_Z1fILm5EEvv", P, "void f<5ul>()"},
    {"_Z1fILx5EEvv", P, "void f<5ll>()"},
    {"_Z1fILy5EEvv", P, "void f<5ull>()"},
    {"_Z1fILf3f800000EEvv", P, "void f<(float)[3f800000]>()"},
    {"_Z1fILc65EEvv", P, "void f<(char)65>()"},
    {"_Z1fILDnEEvv", P, nullptr},
    {"_Z1fDv4_f", P, "f(float __vector(4))"},
    {"_Z1fDFis", P, "f(_Sat _Fract)"},
    {"_Z1fDF16ss", P, "f(_Sat short _Accum)"},
    {"_Z1fPFPFivEvE", P, "f(int (*(*)())())"},
    {"_Z1fPA3_KA4_i", P, "f(int const (*) [3][4])"},
    {"_Z1fPA3_A4_i", P, "f(int (*) [3][4])"},
    {"_Z1fDn", P, "f(decltype(nullptr))"},
    {"_Z1fDu", P, "f(char8_t)"},
    {"_Z1fPKDuDi", P, "f(char8_t const*, char32_t)"},
    {"_Z1fDu", DEMANGLE_JAVA | P, "f(char8_t)"},
    {"_Z1fDq", P, nullptr},
    {"_Z1fIJEEvv", P, "void f<>()"},
    {"_Z1fIiJEEvv", P, "void f<int>()"},
    {"_Z1fIJidEEvDpT_", P, "void f<int, double>(int, double)"},
    {"_Z1fI1AIiEEvv", P, "void f<A<int> >()"},
    {"_Z1fT_", P, nullptr},
    {"_Z1fIiEvRT_", P, "void f<int>(int&)"},
    {"_Z1fIRiEvRT_", P, "void f<int&>(int&)"},
    {"_Z1fIRiEvOT_", P, "void f<int&>(int&)"},
    {"_Z1fIOiEvRT_", P, "void f<int&&>(int&)"},
    {"_Z1fIOiEvOT_", P, "void f<int&&>(int&&)"},
    {"_Z1fIiEvDTcl1gfp_EE", P, "void f<int>(decltype (g({parm#1})))"},
    {"_Z1fIiEvDTsr3std5beginfp_E", P, nullptr},
    {"_Z1fIiEvPNSt9enable_ifIXsr3std7is_sameIT_iEE5valueEvE4typeE", P,
     "void f<int>(std::enable_if<std::is_same<int, int>::value, void>::type*)"},
    {"_Z1fIiEvDTstT_E", P, "void f<int>(decltype (sizeof (int)))"},
    {"_Z1fIiEvDTqufp_Li1ELi2EE", P, "void f<int>(decltype ({parm#1}?(1) : (2)))"},
    {"_Z1fIiEvDTgtfp_Li1EE", P, "void f<int>(decltype (({parm#1}>(1))))"},
    {"_Z1fIiEvDTppfp_E", P, "void f<int>(decltype ({parm#1}++))"},
    {"_Z1fIiEvDTpp_fp_E", P, "void f<int>(decltype (++{parm#1}))"},
    {"_Z1fIiEvDTscT_fp_E", P, "void f<int>(decltype (static_cast<int>({parm#1})))"},
    {"_Z1fIiEvDTixfp_Li0EE", P, "void f<int>(decltype ({parm#1}[0]))"},
    {"_Z1fIiEvDTnw_T_EE", P, "void f<int>(decltype (new int))"},
    {"_Z1fIiEvDTcvT_fp_E", P, "void f<int>(decltype ((int){parm#1}))"},
    {"_Z1fIiEvDTdtfp_1xE", P, "void f<int>(decltype ({parm#1}.x))"},
    {"_Z1fU3fooi", P, "f(int foo)"},
    {"_Z1fu3foo", P, "f(foo)"},
    {"_Z1fCf", P, "f(floatcomplex )"},
    {"_Z1fDa", P, "f(auto)"},
    {"_Z1fPVKi", P, "f(int const volatile*)"},
    {"_Z1fPrKi", P, "f(int const restrict*)"},
    {"_ZNK3Foo3barEv", P, "Foo::bar() const"},
    {"_ZNKR3Foo3barEv", P, "Foo::bar() const &"},
    {"_ZNO3Foo3barEv", P, "Foo::bar() &&"},
    {"_ZNrVKR3Foo3barEv", P, nullptr},
    {"_ZNVK3Foo3barEv", P, "Foo::bar() const volatile"},
    // Entry points.
    {"_ZN3Foo3barEi", P, "Foo::bar(int)"},
    {"_ZN3Foo3barEi", 0, "Foo::bar"},
    {"i", DEMANGLE_TYPES, "int"},
    {"i", 0, nullptr},
    {"int", 0, nullptr},
    {"PKc", DEMANGLE_TYPES, "char const*"},
    {"_GLOBAL__I__Z3foov", P, "global constructors keyed to foo()"},
    {"_GLOBAL__D_main", P, "global destructors keyed to main"},
    {"_GLOBAL__I_", P, nullptr},
    {"_GLOBAL_$I__Z3foov", P, "global constructors keyed to foo()"},
    {"_Z3fooi", P, "foo(int)"},
    {"_Z3fooix", P, "foo(int, long long)"},
    {"_Z3foo.x", P, nullptr},
    {"main", P, nullptr},
    {"", P, nullptr},
    // Numbers beyond 64 bits fail instead of overflowing.
    {"_Z99999999999999999999999a", P, nullptr},
    {"_Z1fILi99999999999999999999999EEvv", P, "void f<99999999999999999999999>()"},
    {"_Z1fIiEvT99999999999999999999_", P, nullptr},
    {"_Z1fS99999999999999_", P, nullptr},
};

// Turns a null result into the text "(null)". Building a std::string from a null pointer is
// undefined, and this way a refused name compares and prints like any other value.
std::string show(const char *s) { return s == nullptr ? std::string("(null)") : std::string(s); }

// Both sides go through show(), so an unexpected refusal and an unexpected success each fail with
// readable text. The message adds the options because a name can occur in more than one row.
TEST(DemangleV3, WorkedExamplesAndEdgeCases) {
  for (const demangle_case &c : v3_cases) {
    char *r = cplus_demangle_v3(c.mangled, c.options);
    EXPECT_EQ(show(r), show(c.expected)) << c.mangled << " options " << c.options;
    // Refused rows leave r null, which free accepts, so no branch is needed.
    free(r);
  }
}

// Records what a callback print delivered: one entry in sizes per call, and the pieces joined in
// text. terminated starts true and drops to false for good once a piece lacks a NUL just after its
// last character.
struct chunks {
  std::vector<size_t> sizes;
  std::string text;
  bool terminated = true;
};

// Callback handed to the print functions; opaque must point to a chunks object. It appends by
// length, so a NUL inside a piece is kept and can be detected later. It also reads s[len], so the
// sender's buffer must be readable one character past the reported length.
void collect(const char *s, size_t len, void *opaque) {
  chunks *c = static_cast<chunks *>(opaque);
  c->sizes.push_back(len);
  c->text.append(s, len);
  if (s[len] != '\0') c->terminated = false;
}

TEST(DemangleV3, CallbackMatchesHeapFormOverTheTable) {
  for (const demangle_case &c : v3_cases) {
    chunks ch;
    int ok = cplus_demangle_v3_callback(c.mangled, c.options, collect, &ch);
    // Only zero against non-zero matters here; the result is compared with whether the row expects
    // any text.
    EXPECT_EQ(ok != 0, c.expected != nullptr) << c.mangled;
    // Text is compared only on success, since a print that fails midway may already have delivered
    // pieces.
    if (ok && c.expected != nullptr) {
      EXPECT_EQ(ch.text, c.expected);
      EXPECT_TRUE(ch.terminated);
    }
  }
}

// Builds the mangled form of an identifier of n letters: 3 gives "_Z3aaa". The result is longer
// than n by the prefix and the decimal digits, which the length tests rely on.
std::string name_of(size_t n) {
  std::string id(n, 'a');
  return "_Z" + std::to_string(n) + id;
}

TEST(DemangleV3, CallbackChunksAt255) {
  // The sizes sit on both sides of one and two full pieces. 254 and 255 need one call, 256 and 510
  // need two, and 511 needs three.
  for (size_t n : {254u, 255u, 256u, 510u, 511u}) {
    chunks ch;
    ASSERT_EQ(cplus_demangle_v3_callback(name_of(n).c_str(), 0, collect, &ch), 1);
    EXPECT_EQ(ch.text, std::string(n, 'a'));
    // Full chunks of 255, then the rest (a text of exactly 255 characters
    // is one call).
    size_t calls = (n + 254) / 255;
    ASSERT_EQ(ch.sizes.size(), calls) << n;
    // Writing the bound as i + 1 < calls leaves out the last piece, which may be short.
    for (size_t i = 0; i + 1 < calls; i++) EXPECT_EQ(ch.sizes[i], 255u);
    // For 511 the last piece is 511 - 510 = 1 character; for 510 it is a full 255, with no empty
    // call after it.
    EXPECT_EQ(ch.sizes.back(), n - 255 * (calls - 1));
  }
  // An empty print still makes one call, of length 0.
  demangle_component empty = {};
  // Zero initialisation left both children null, so the list has nothing to print.
  empty.type = DC_TEMPLATE_ARG_LIST;
  chunks ch;
  EXPECT_EQ(cplus_demangle_print_callback(0, &empty, collect, &ch), 1);
  ASSERT_EQ(ch.sizes.size(), 1u);
  EXPECT_EQ(ch.sizes[0], 0u);
}

TEST(DemangleV3, LengthLimitAt1024) {
  // "_Z" + "1018" + 1018 characters = 1024.
  std::string ok = name_of(1018);
  // Pins the input size itself, so that a change in name_of cannot quietly move the test away from
  // the boundary.
  ASSERT_EQ(ok.size(), 1024u);
  std::string over = name_of(1019);
  ASSERT_EQ(over.size(), 1025u);
  char *r = cplus_demangle_v3(ok.c_str(), P);
  ASSERT_NE(r, nullptr);
  free(r);
  // The limit counts the whole mangled string, prefix and digits included: the identifier has 1019
  // letters, but the string has 1025 characters.
  EXPECT_EQ(cplus_demangle_v3(over.c_str(), P), nullptr);
  r = cplus_demangle_v3(over.c_str(), P | DEMANGLE_NO_LIMITS);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(strlen(r), 1019u);
  free(r);
  // The constructor and destructor queries take the same limit.
  std::string ctor_ok = "_ZN" + std::to_string(1013) + std::string(1013, 'a') + "C2Ev";
  // 3 for "_ZN", 4 for "1013", 1013 letters and 4 for "C2Ev" make 1024.
  ASSERT_EQ(ctor_ok.size(), 1024u);
  EXPECT_EQ(is_vor_v3_mangled_ctor(ctor_ok.c_str()), 2);
  std::string ctor_over = "_ZN" + std::to_string(1014) + std::string(1014, 'a') + "C2Ev";
  // One more letter makes 1025. The query has no separate error value: too long a name gives 0,
  // the same answer as for a name that is no constructor.
  EXPECT_EQ(is_vor_v3_mangled_ctor(ctor_over.c_str()), 0);
}

TEST(DemangleV3, LongNamesWithoutLimitsUseTheHeapNotTheStack) {
  // 200000 characters: far beyond what node arrays on the stack could hold.
  std::string big = "_Z1f";
  // "P1A" is a complete type, so this builds a long list of A* parameters, not one deeply nested
  // pointer. The depth comes from the list, as in the next case.
  for (int i = 0; i < 20000; i++) big += "P1A";
  big += "i";
  char *r = cplus_demangle_v3(big.c_str(), P | DEMANGLE_NO_LIMITS);
  EXPECT_EQ(r, nullptr);  // parses, but prints deeper than the printer allows
  free(r);
  std::string wide = "_Z1f";
  for (int i = 0; i < 30000; i++) wide += "i";
  r = cplus_demangle_v3(wide.c_str(), P | DEMANGLE_NO_LIMITS);
  EXPECT_EQ(r, nullptr);  // the argument list nests deeper than 1025 levels
  free(r);
  // A template argument list of void and 500 times A, followed by a void return type and no
  // parameters. This list stays within the printer's depth, so the name must succeed.
  std::string templ = "_Z1fIv";
  for (int i = 0; i < 500; i++) templ += "1A";
  templ += "Evv";
  r = cplus_demangle_v3(templ.c_str(), P | DEMANGLE_NO_LIMITS);
  ASSERT_NE(r, nullptr);
  free(r);
}

TEST(DemangleV3, PrinterDepthLimitAppliesWithoutLimits) {
  // Each pointer adds one print level; 1100 of them exceed the limit.
  std::string deep = "_Z1f" + std::string(1100, 'P') + "i";
  // The string has 4 + 1100 + 1 = 1105 characters, so without DEMANGLE_NO_LIMITS the length check
  // would refuse it first and the depth limit would go untested.
  EXPECT_EQ(cplus_demangle_v3(deep.c_str(), P | DEMANGLE_NO_LIMITS), nullptr);
  std::string shallow = "_Z1f" + std::string(500, 'P') + "i";
  char *r = cplus_demangle_v3(shallow.c_str(), P | DEMANGLE_NO_LIMITS);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r), "f(int" + std::string(500, '*') + ")");
  free(r);
}

TEST(DemangleV3, ParserNestingIsBounded) {
  // Nesting far beyond the printer's reach fails cleanly in the parser.
  for (const char *unit : {"P", "A_", "NIi1a", "FvP", "Dp", "U1x"}) {
    std::string s = "_Z1f";
    for (int i = 0; i < 60000; i++) s += unit;
    s += "i";
    EXPECT_EQ(cplus_demangle_v3(s.c_str(), P | DEMANGLE_NO_LIMITS), nullptr) << unit;
  }
  // The same check for expressions: 60000 nested unary minus operators around the first function
  // parameter, inside a decltype.
  std::string expr = "_Z1fIiEvDT";
  for (int i = 0; i < 60000; i++) expr += "ng";
  expr += "fp_E";
  EXPECT_EQ(cplus_demangle_v3(expr.c_str(), P | DEMANGLE_NO_LIMITS), nullptr);
}

// Builds function types nested through their return type: depth letters F, the innermost return
// type v, then "vE" to give each level a void parameter list and close it. Depth 2 gives
// "FFvvEvE", a function returning "FvvE".
std::string nested_function_type(int depth) {
  std::string s(depth, 'F');
  s += "v";
  for (int i = 0; i < depth; i++) s += "vE";
  return s;
}

// Runs the type parser alone, without the name entry or the printer. cplus_demangle_init_info
// works out the capacities, and the caller must supply arrays of those sizes before parsing. The
// tree lives in these local arrays, so only success or failure may leave the function.
bool parses_type(const std::string &s, int options) {
  demangle_parse_state di;
  cplus_demangle_init_info(s.c_str(), options, s.size(), &di);
  std::vector<demangle_component> comps((size_t)di.num_comps);
  std::vector<demangle_component *> subs((size_t)di.num_subs);
  di.comps = comps.data();
  di.subs = subs.data();
  return cplus_demangle_type(&di) != nullptr;
}

TEST(DemangleV3, FunctionTypeDepthLimit) {
  // This string has 3 * 2049 + 1 = 6148 characters and parses with options 0, so the 1024 limit of
  // the name entries plays no part here; the nesting depth alone decides.
  EXPECT_TRUE(parses_type(nested_function_type(2049), 0));
  EXPECT_FALSE(parses_type(nested_function_type(2050), 0));
  EXPECT_TRUE(parses_type(nested_function_type(2050), DEMANGLE_NO_LIMITS));
}

TEST(DemangleV3, NodeCapacityIsTwiceTheLength) {
  // "PPPPi" needs one node per character: fine.  A name needing more nodes
  // than twice its length cannot exist through the parser, so shrink the
  // capacity to force exhaustion.
  std::string s = "PPPPi";
  demangle_parse_state di;
  cplus_demangle_init_info(s.c_str(), 0, s.size(), &di);
  // Five characters give 2 * 5 nodes and 5 substitution entries, which is also how large the
  // arrays below must be.
  EXPECT_EQ(di.num_comps, 10);
  EXPECT_EQ(di.num_subs, 5);
  std::vector<demangle_component> comps(10);
  std::vector<demangle_component *> subs(5);
  di.comps = comps.data();
  di.subs = subs.data();
  // Four pointers and the int need five nodes, so with four the parse must fail instead of writing
  // past the capacity.
  di.num_comps = 4;
  EXPECT_EQ(cplus_demangle_type(&di), nullptr);
  // Rewinds the state for another parse over the same arrays. The read position and both counters
  // must all go back, or the next parse would start where the failed one stopped and with slots
  // already used.
  di.n = di.s;
  di.next_comp = 0;
  di.next_sub = 0;
  di.num_comps = 5;
  EXPECT_NE(cplus_demangle_type(&di), nullptr);
  // The substitution table full: the type fails.
  di.n = di.s;
  di.next_comp = 0;
  di.next_sub = 0;
  // Each of the four pointer types wants a substitution entry, while the builtin int takes none,
  // so the third pointer finds the table full. The node capacity of 5 has just been shown to
  // suffice, so the failure comes from the table.
  di.num_subs = 2;
  EXPECT_EQ(cplus_demangle_type(&di), nullptr);
}

// Writes a substitution reference for a zero-based index. Index 0 is "S_"; from 1 on, index - 1
// follows in base 36 with capital letters, so 1 gives "S0_", 11 gives "SA_" and 37 gives "S10_".
std::string sub_ref(int index) {
  if (index == 0) return "S_";
  std::string digits;
  for (int v = index - 1;; v /= 36) {
    int d = v % 36;
    digits.insert(digits.begin(), (char)(d < 10 ? '0' + d : 'A' + d - 10));
    // Tested after a digit is stored, so that v = 0 still yields "0". Digits come out lowest
    // first, which is why each is inserted at the front.
    if (v < 36) break;
  }
  return "S" + digits + "_";
}

// f(x, a<x, x>, a<a<x, x>, a<x, x> >, ...): each parameter names the
// previous one twice through a substitution, so the text doubles.
std::string doubling_name(int levels) {
  // Sets up the table: S_ is x, S0_ is the template name a, and S1_ is a<x, x>.
  std::string s = "_Z1f1x1aIS_S_E";
  // The round for k refers to entry k, the previous parameter, and adds its own result as entry k
  // + 1. Round 2 writes "S0_IS1_S1_E", that is a<a<x, x>, a<x, x> >. The mangled name grows by a
  // few characters per level while the printed text doubles; levels is the number of parameters.
  for (int k = 2; k < levels; k++) s += "S0_I" + sub_ref(k) + sub_ref(k) + "E";
  return s;
}

TEST(DemangleV3, WorkAndOutputBudgets) {
  char *r = cplus_demangle_v3(doubling_name(6).c_str(), P);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r).substr(0, 22), "f(x, a<x, x>, a<a<x, x");
  free(r);
  // 60 levels would print about 2^60 characters: the budget stops it.
  std::string bomb = doubling_name(60);
  // Keeps the name within the length limit, so that the refusal below is due to the budget and not
  // to the length.
  ASSERT_LE(bomb.size(), 1024u);
  EXPECT_EQ(cplus_demangle_v3(bomb.c_str(), P), nullptr);
  chunks ch;
  // Failure is reported only at the end, after pieces may have gone out. A callback user must
  // therefore discard what it received when the result is 0.
  EXPECT_EQ(cplus_demangle_v3_callback(bomb.c_str(), P, collect, &ch), 0);
  // The check for the budget may lag behind by about one piece, so the delivered text may exceed
  // it by up to 256 characters.
  EXPECT_LE(ch.text.size(), kel_demangler::print_output_budget + 256);
  // Empty packs expanded through shared nodes print nothing but still
  // cost work: the step budget bounds them.
  std::string packs = "_Z1fIJEEv";
  // Expands the template's pack, which "IJEE" made empty. Each of the 40 parameters holds two such
  // expansions.
  std::string e = "DpT_";
  for (int i = 0; i < 40; i++) packs += "1aI" + e + e + "E";
  // Either outcome is accepted; the point is that the call comes back.
  r = cplus_demangle_v3(packs.c_str(), P);
  free(r);
}

TEST(DemangleV3, Java) {
  struct java_case {
    const char *mangled;
    const char *expected;
  };
  // Shows how the Java form differs: "." joins scopes, x prints as long, a pointer to JArray<int>
  // becomes "int[]", and a return type marked with J follows the parameter list, as in
  // "length()int".
  const java_case cases[] = {
      {"_ZN4java4lang6String6lengthEJiv", "java.lang.String.length()int"},
      {"_ZN4java4lang6Object4waitEx", "java.lang.Object.wait(long)"},
      {"_ZN3Foo9__U41_barEv", "Foo.Abar()"},
      {"_ZN3Foo3barEP6JArrayIiE", "Foo.bar(int[])"},
      {"_ZN3Foo3forEv", "Foo.for()"},
  };
  for (const java_case &c : cases) {
    char *r = java_demangle_v3(c.mangled);
    EXPECT_EQ(show(r), c.expected) << c.mangled;
    free(r);
    chunks ch;
    EXPECT_EQ(java_demangle_v3_callback(c.mangled, collect, &ch), 1) << c.mangled;
    EXPECT_EQ(ch.text, c.expected) << c.mangled;
  }
  // The resource name needs no Java option. The count 11 covers the underscore and "java$Sutil",
  // and "$S" prints as a slash.
  char *r = cplus_demangle_v3("_ZGr11_java$Sutil", P);
  EXPECT_EQ(show(r), "java resource java/util");
  free(r);
}

// Java identifier escapes: "__U", hexadecimal digits and "_" print as the
// one character; anything short of that is plain text, as without the
// Java option.  Both forms must give the same text (no NUL in either).
TEST(DemangleV3, JavaEscapes) {
  struct escape_case {
    const char *mangled;
    const char *java;
  };
  // An escape needs at least one hexadecimal digit, nothing else before the closing "_", and a
  // value that fits one character. "__U62_" is 0x62, so it prints b; "__U100_" would be 256 and
  // stays as text, as do "__U4G_" and the unclosed "__U61".
  const escape_case cases[] = {
      {"_ZN3Foo9__U41_barEv", "Foo.Abar()"},
      {"_Z6a__U_bv", "a__U_b()"},
      {"_Z4__U_v", "__U_()"},
      {"_Z8a__U4G_bv", "a__U4G_b()"},
      {"_Z8a__U100_v", "a__U100_()"},
      {"_Z6a__U61v", "a__U61()"},
      {"_Z7a__U62_v", "ab()"},
  };
  for (const escape_case &c : cases) {
    char *r = java_demangle_v3(c.mangled);
    EXPECT_EQ(show(r), c.java) << c.mangled;
    free(r);
    chunks ch;
    EXPECT_EQ(java_demangle_v3_callback(c.mangled, collect, &ch), 1) << c.mangled;
    EXPECT_EQ(ch.text, c.java) << c.mangled;
    // The heap form is compared as a C string and would hide anything after a NUL; the collected
    // text keeps its full length, so the search is made there.
    EXPECT_EQ(ch.text.find('\0'), std::string::npos) << c.mangled;
  }
  // Without the option the identifier prints as it is.
  char *r = cplus_demangle_v3("_Z6a__U_bv", P);
  EXPECT_EQ(show(r), "a__U_b()");
  free(r);
}

TEST(DemangleV3, ConstructorAndDestructorQueries) {
  struct query_case {
    const char *name;
    int ctor;
    int dtor;
  };
  // Constructor results equal the digit in the name, C1 giving 1 and C2 giving 2. Destructor
  // results are one higher than the digit, D0 giving 1 and D2 giving 3, because 0 means no
  // destructor.
  const query_case cases[] = {
      {"_ZN3FooC2Ev", 2, 0},  {"_ZN3FooD0Ev", 0, 1},  {"_ZN3Foo3barEv", 0, 0},
      {"main", 0, 0},         {"_ZN1AIiEC1Ev", 1, 0}, {"_ZNK1AD2Ev", 0, 3},
  };
  for (const query_case &c : cases) {
    EXPECT_EQ(is_vor_v3_mangled_ctor(c.name), c.ctor) << c.name;
    EXPECT_EQ(is_vor_v3_mangled_dtor(c.name), c.dtor) << c.name;
  }
}

// Prints trees that a caller built from its own nodes without parsing. The nodes refer to one
// another by pointer, and the same name node serves as both the scope and the constructor's name,
// so all three must stay alive during the print.
TEST(DemangleV3, PrintClientTrees) {
  demangle_component name, ctor, qual;
  ASSERT_EQ(cplus_demangle_fill_name(&name, "Foo", 3), 1);
  ASSERT_EQ(cplus_demangle_fill_ctor(&ctor, CTOR_GROUP, &name), 1);
  qual.type = DC_QUALIFIED_NAME;
  qual.u.s_binary.left = &name;
  qual.u.s_binary.right = &ctor;
  size_t alc = 0;
  char *r = cplus_demangle_print(0, &qual, 0, &alc);
  EXPECT_EQ(show(r), "Foo::Foo");
  // Eight characters and the closing NUL. alc reports the size of the allocation, not the length
  // of the text.
  EXPECT_GE(alc, 9u);
  free(r);
  // The first allocation is the smallest power of two from 2 up that holds
  // the estimate; the text then grows by doubling.
  const struct {
    int estimate;
    size_t allocated;
  } estimates[] = {{100, 128}, {128, 128}, {129, 256}, {1, 16}, {9, 16}, {10, 16}};
  // Estimate 128 stays at 128, with nothing added for the NUL, and 129 goes up to 256. Estimate 1
  // starts at 2 and doubles through 4 and 8 to 16, the first size that holds the 9 bytes.
  for (const auto &e : estimates) {
    r = cplus_demangle_print(0, &qual, e.estimate, &alc);
    EXPECT_EQ(show(r), "Foo::Foo");
    EXPECT_EQ(alc, e.allocated) << e.estimate;
    free(r);
  }
  demangle_component bad;
  bad.type = DC_CAST;
  bad.u.s_binary.left = &name;
  // A cast without its second child cannot be printed. The call must return null and set alc to 0,
  // replacing the size left there by the loop above.
  bad.u.s_binary.right = nullptr;
  EXPECT_EQ(cplus_demangle_print(0, &bad, 0, &alc), nullptr);
  EXPECT_EQ(alc, 0u);
  bad.type = 78;
  EXPECT_EQ(cplus_demangle_print(0, &bad, 0, &alc), nullptr);
}

TEST(DemangleV3, FillFunctionsAndConstructors) {
  demangle_component n, p;
  // Fills the target with a known pattern and keeps a copy, so the memcmp below can prove that
  // refused calls wrote nothing to it.
  memset(&p, 0x5a, sizeof p);
  demangle_component before = p;
  ASSERT_EQ(cplus_demangle_fill_name(&n, "A", 1), 1);
  EXPECT_EQ(cplus_demangle_fill_name(&p, "A", 0), 0);
  EXPECT_EQ(cplus_demangle_fill_ctor(&p, 0, &n), 0);
  // Together with 0 above and 5 below, this fixes the accepted constructor kinds at 1 to 5.
  EXPECT_EQ(cplus_demangle_fill_ctor(&p, 6, &n), 0);
  EXPECT_EQ(cplus_demangle_fill_dtor(&p, 0, &n), 0);
  EXPECT_EQ(cplus_demangle_fill_extended_operator(&p, -1, &n), 0);
  EXPECT_EQ(cplus_demangle_fill_ctor(&p, 1, nullptr), 0);
  EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
  EXPECT_EQ(cplus_demangle_fill_ctor(&p, 5, &n), 1);
  EXPECT_EQ(p.type, DC_CTOR);
  EXPECT_EQ(cplus_demangle_fill_dtor(&p, 5, &n), 1);
  EXPECT_EQ(cplus_demangle_fill_extended_operator(&p, 2, &n), 1);

  demangle_parse_state di;
  const char *s = "abcd";
  // Length 4 calls for 8 nodes and 4 substitution entries, which the two arrays below match.
  cplus_demangle_init_info(s, 0, 4, &di);
  demangle_component comps[8];
  demangle_component *subs[4];
  di.comps = comps;
  di.subs = subs;
  // A function type may lack both children, whereas a typed name needs both. Unsuitable types are
  // refused even when given two children.
  EXPECT_NE(kel_demangler::d_make_comp(&di, DC_FUNCTION_TYPE, nullptr, nullptr), nullptr);
  EXPECT_EQ(kel_demangler::d_make_comp(&di, DC_TYPED_NAME, &n, nullptr), nullptr);
  EXPECT_EQ(kel_demangler::d_make_comp(&di, DC_BUILTIN_TYPE, &n, &n), nullptr);
  EXPECT_EQ(kel_demangler::d_make_comp(&di, 78, &n, &n), nullptr);
  // Only the one successful call used a slot; a refused node must not consume capacity.
  EXPECT_EQ(di.next_comp, 1);
}

TEST(DemangleStyles, TableLookupAndSelection) {
  EXPECT_EQ(cplus_demangle_name_to_style("vor-v3"), 0x4000);
  EXPECT_EQ(cplus_demangle_name_to_style("VOR"), 0);
  EXPECT_EQ(cplus_demangle_name_to_style(""), 0);
  EXPECT_EQ(cplus_demangle_name_to_style("java"), 4);
  EXPECT_EQ(cplus_demangle_name_to_style("dlang"), DEMANGLE_STYLE_DLANG);
  EXPECT_EQ(cplus_demangle_name_to_style("vada"), DEMANGLE_STYLE_VADA);
  // The style is global and other tests depend on its initial value, so it is saved here and set
  // back below.
  int saved = current_demangling_style;
  // Returns the style now in force, or 0 if the value is not a known style; in that case the
  // current style stays as it was.
  EXPECT_EQ(cplus_demangle_set_style(0), 0);
  EXPECT_EQ(current_demangling_style, saved);
  EXPECT_EQ(cplus_demangle_set_style(3), 0);
  EXPECT_EQ(cplus_demangle_set_style(4), 4);
  EXPECT_EQ(current_demangling_style, 4);
  EXPECT_EQ(cplus_demangle_set_style(saved), saved);
  // Ties the entry to its index, so inserting or reordering styles ahead of it breaks this check.
  EXPECT_STREQ(sundries_demanglers[7].doc, "VOR (zpp) V3 ABI-style demangling");
}

// The general entry by style: the style bits of the options, or the current
// style when the options carry none.
TEST(DemangleDispatch, ByStyle) {
  struct dispatch_case {
    int current_style;  // 0: the initial style
    const char *mangled;
    int options;
    const char *expected;  // null: not demangled
  };
  // Some rows are pairs that differ only in style: "_D4test3fooFiZi" is refused under vor-v3 and
  // demangled under D, and "main" is refused under the initial style but copied under none.
  const dispatch_case cases[] = {
      {0, "_Z3addii", P, "add(int, int)"},
      {0, "add__Fii", P, "add(int, int)"},
      {0, "main", 0, nullptr},
      // vor-v3 never falls through to another demangler.
      {0, "add__Fii", P | DEMANGLE_STYLE_VOR_V3, nullptr},
      {0, "_D4test3fooFiZi", P | DEMANGLE_STYLE_VOR_V3, nullptr},
      // The Ada and D styles go to their own demanglers; under the Ada
      // style every name gives a result.
      {0, "_ada_main", P | DEMANGLE_STYLE_VADA, "main"},
      {0, "Main", DEMANGLE_STYLE_VADA, "<Main>"},
      {0, "_D3foo3barFZv", P | DEMANGLE_STYLE_DLANG, "foo.bar()"},
      {0, "_D4test3fooFiZi", P | DEMANGLE_STYLE_DLANG, "test.foo(int)"},
      {0, "_Dmain", DEMANGLE_STYLE_DLANG, "D main"},
      // Java through its style bit.
      {0, "_ZN4java4lang6Object4waitEx", DEMANGLE_JAVA, "java.lang.Object.wait(long)"},
      // With no style bit in the options the current style chooses.
      {DEMANGLE_STYLE_DLANG, "_D3foo3bari", P, "foo.bar"},
      {DEMANGLE_STYLE_VADA, "pkg__proc", P, "pkg.proc"},
      // Style none: an identical copy, whatever the options.
      {DEMANGLE_STYLE_NONE, "_Z3addii", P | DEMANGLE_STYLE_AUTO, "_Z3addii"},
      {DEMANGLE_STYLE_NONE, "main", 0, "main"},
  };
  const int saved = current_demangling_style;
  for (const dispatch_case &c : cases) {
    // 0 leaves the initial style in place. The none style must therefore be non-zero, or its rows
    // would run under the wrong style.
    if (c.current_style != 0) ASSERT_EQ(cplus_demangle_set_style(c.current_style), c.current_style);
    char *r = cplus_demangle(c.mangled, c.options);
    EXPECT_EQ(show(r), show(c.expected)) << c.mangled << " options " << c.options;
    free(r);
    // Restored after each row, so that no row depends on the order of the table.
    cplus_demangle_set_style(saved);
  }
}

TEST(DemangleEntry, CoreEntryPrefixSuffixAndLeadingChar) {
  struct entry_case {
    const char *name;
    const char *expected;  // null: not demangled
  };
  // Leading "." and "$" characters and anything from the first "@" are set aside, the middle is
  // demangled, and the parts are joined again: "$._Z1fv@@VERS_1" splits into "$.", "_Z1fv" and
  // "@@VERS_1". If the middle is not a mangled name the result is null, not a copy.
  const entry_case cases[] = {
      {"_Z1fv@plt", "f()@plt"},
      {".._Z1fv", "..f()"},
      {"$._Z1fv@@VERS_1", "$.f()@@VERS_1"},
      {"_Z1fv", "f()"},
      {"main", nullptr},
      {"", nullptr},
  };
  for (const entry_case &c : cases) {
    char *r = kel_demangle(nullptr, c.name, P);
    EXPECT_EQ(show(r), show(c.expected)) << c.name;
    free(r);
  }
}

}  // namespace
