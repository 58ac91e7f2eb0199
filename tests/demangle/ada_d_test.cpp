// The Ada and D demanglers: worked examples and edge cases, the D results
// checked against llvm-cxxfilt where it demangles D names, hostile input
// (deep nesting, runaway counts and retries) and a bounded mutation fuzz of
// both.  Their branches of the general dispatch are in the dispatch table
// of v3_cases_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kel/demangle.h"

namespace {

// Takes ownership of a demangler's result: copies it, frees it and returns the copy. A null result
// becomes the text "<null>", which the tables use for a refusal, and free accepts the null
// pointer.
std::string take(char *s) {
  std::string r = s != nullptr ? s : "<null>";
  free(s);
  return r;
}

std::string ada(const char *name) { return take(ada_demangle(name, 0)); }
std::string dlang(const std::string &name) { return take(dlang_demangle(name.c_str(), 0)); }

// Both fields are plain literals, so the table is constant. It also supplies the seeds of the
// mutation test.
struct demangle_case {
  const char *mangled;
  const char *expected;  // "<null>": not demangled
};

// ---- Ada ----

const demangle_case ada_cases[] = {
    {"_ada_main", "main"},
    {"pkg__proc", "pkg.proc"},
    {"pkg__proc__2", "pkg.proc"},
    {"pkg__proc.3", "pkg.proc"},
    {"pkg__Oadd", "pkg.\"+\""},
    {"pkg__Osubtract", "pkg.\"-\""},
    {"pkg__Oexpon__2", "pkg.\"**\""},
    {"pkg__One", "pkg.\"/=\""},
    {"pkg___elabb", "pkg'Elab_Body"},
    {"pkg___elabs", "pkg'Elab_Spec"},
    {"pkg__typ___size", "pkg.typ'Size"},
    {"pkg__typ___assign", "pkg.typ.\":=\""},
    {"pkg__typSR", "pkg.typ'Read"},
    {"pkg__typSW__2", "pkg.typ'Write"},
    {"pkg__typSI", "pkg.typ'Input"},
    {"pkg__typSO", "pkg.typ'Output"},
    {"pkg__typDF", "pkg.typ.Finalize"},
    {"pkg__typDA", "pkg.typ.Adjust"},
    {"pkg__tskTKB", "pkg.tsk"},
    {"pkg__tskTK__run", "pkg.tsk.run"},
    {"pkg__prot__opN", "pkg.prot.op"},
    {"pkg__prot__opP", "pkg.prot.op"},
    {"pkg__procX", "pkg.proc"},
    {"pkg__proc__3Xnb", "pkg.proc"},
    {"pkg__proc__3_1", "pkg.proc"},
    {"pkg__x_1y", "pkg.x_1y"},
    {"Main", "<Main>"},
    {"_ada_Foo", "<Foo>"},
    {"pkg_proc", "pkg_proc"},
    {"pkgE", "<pkgE>"},
    {"pkgS", "<pkgS>"},
    {"<pkg>", "<pkg>"},
    {"pkg__proc_E12s", "pkg.proc"},
    {"pkg__proc_B3s", "pkg.proc"},
    {"pkg__proc_E12x", "<pkg__proc_E12x>"},
    {"pkg__proc_E12sx", "<pkg__proc_E12sx>"},
    {"pkg__Ofoo", "<pkg__Ofoo>"},
    {"pkg__typSX", "<pkg__typSX>"},
    {"pkg__typDX", "<pkg__typDX>"},
    {"pkg__typD", "<pkg__typD>"},
    {"pkg__tskTKX", "<pkg__tskTKX>"},
    {"pkg___bogus", "<pkg___bogus>"},
    {"pkg_", "<pkg_>"},
    {"pkg__", "<pkg__>"},
    {"pkg__typSRx", "<pkg__typSRx>"},
    {"", "<>"},
};

TEST(DemangleAda, WorkedExamplesAndEdgeCases) {
  for (const demangle_case &c : ada_cases) EXPECT_EQ(ada(c.mangled), c.expected) << c.mangled;
  // A null name is accepted too and gives a pair of empty brackets, not a null result.
  EXPECT_EQ(ada(nullptr), "<>");
}

// Every stream attribute lengthens the result, so a long run of them needs
// far more room than the name itself.
TEST(DemangleAda, ResultGrowsPastTheNameLength) {
  // Each round adds the five characters "__tSR" to the name but seven, ".t'Read", to the result.
  // After 300 rounds a name of 1501 characters must give a result of 2101.
  std::string name = "p";
  std::string expected = "p";
  for (int i = 0; i < 300; ++i) {
    name += "__tSR";
    expected += ".t'Read";
  }
  EXPECT_EQ(ada(name.c_str()), expected);
}

// ---- D ----

// Builds "<length><text>".
std::string id(const std::string &s) { return std::to_string(s.size()) + s; }
// A template instance identifier of NAME with the mangled ARGS.
std::string tmpl(const std::string &name, const std::string &args) {
  // The outer length covers the whole instance, from "__T" to the closing "Z". For foo with Vii42
  // the inside is "__T3fooVii42Z", which is 13 characters, so the result is "13__T3fooVii42Z".
  return id("__T" + id(name) + args + "Z");
}

// The mangled name is a std::string here, because many rows are put together by tmpl, which works
// out the lengths.
struct d_case {
  std::string mangled;
  const char *expected;
};

// Returns a new vector on each call, so that both the worked examples and the mutation test can
// use the same rows.
std::vector<d_case> d_cases() {
  return {
      {"_Dmain", "D main"},
      {"_D", "<null>"},
      {"_Dm", "<null>"},
      {"", "<null>"},
      {"_Z3foov", "<null>"},
      {"_D4test3fooFiZi", "test.foo(int)"},
      {"_D4test3fooFNaNbZv", "test.foo()"},
      {"_D4test3fooFNaNbNiNfNjNeNdNcZv", "test.foo()"},
      {"_D4test3fooFNlZv", "<null>"},
      {"_D1a1b1cZ", "a.b.c"},
      {"_D3foo3bari", "foo.bar"},
      {"_D3foo3bariX", "<null>"},
      {"_D3foo3barFZ", "<null>"},
      {"_D3foo3barMxFZv", "foo.bar() const"},
      {"_D3foo3barMNgFZv", "foo.bar() inout"},
      {"_D3foo3barMOxFZv", "foo.bar() shared const"},
      {"_D3foo3barUZv", "foo.bar()"},
      // Types of parameters.
      {"_D3foo3barFAyaZv", "foo.bar(immutable(char)[])"},
      {"_D3foo3barFbcdefghjlmnopqrstuwZv",
       "foo.bar(bool, creal, double, real, float, byte, ubyte, ireal, long, ulong, none, "
       "ifloat, idouble, cfloat, cdouble, short, ushort, wchar, dchar)"},
      {"_D3foo3barFzizkZv", "foo.bar(cent, ucent)"},
      {"_D3foo3barFzxZv", "<null>"},
      {"_D3foo3barFG4iZv", "foo.bar(int[4])"},
      {"_D3foo3barFHiAyaZv", "foo.bar(immutable(char)[][int])"},
      {"_D3foo3barFxPiZv", "foo.bar(const(int*))"},
      {"_D3foo3barFOiNgiZv", "foo.bar(shared(int), inout(int))"},
      {"_D3foo3barFNhG4fZv", "foo.bar(__vector(float[4]))"},
      {"_D3foo3barFNxiZv", "<null>"},
      {"_D3foo3barFPFZvZv", "foo.bar(void() function)"},
      {"_D3foo3barFPUiZvZv", "foo.bar(extern(C) void(int) function)"},
      {"_D3foo3barFPFNaNbZvZv", "foo.bar(void() pure nothrow function)"},
      {"_D3foo3barFDFiZvZv", "foo.bar(void(int) delegate)"},
      {"_D3foo3barFDxFZvZv", "foo.bar(void() delegate const)"},
      {"_D3foo3barFC3foo3BazS3foo1SZv", "foo.bar(foo.Baz, foo.S)"},
      {"_D3foo3barFB2ikZv", "foo.bar(Tuple!(int, uint))"},
      {"_D3foo3barFB999999999999iZv", "<null>"},
      {"_D3foo3barFKiJiLiMiNkiZv", "foo.bar(ref int, out int, lazy int, scope int, return int)"},
      {"_D3foo3barFiXv", "foo.bar(int...)"},
      {"_D3foo3barFiYv", "foo.bar(int, ...)"},
      {"_D3foo3barFYv", "foo.bar(...)"},
      // Special member names.
      {"_D3foo6__ctorMFZv", "foo.this()"},
      {"_D3foo6__dtorMFZv", "foo.~this()"},
      {"_D3foo10__postblitMFZv", "foo.this(this)"},
      {"_D3foo3Bar6__initZ", "foo.Bar.init$"},
      {"_D3foo3Bar6__vtblZ", "vtable for foo.Bar"},
      {"_D3foo3Bar7__ClassZ", "ClassInfo for foo.Bar"},
      {"_D3foo3Bar11__InterfaceZ", "Interface for foo.Bar"},
      {"_D3foo12__ModuleInfoZ", "ModuleInfo for foo"},
      {"_D3foo4__ctorZ", "<null>"},
      // Template instances and their arguments.
      {"_D4test" + tmpl("foo", "Vii42") + "3bari", "test.foo!(42).bar"},
      {"_D4test" + tmpl("foo", "Va65") + "1xi", "test.foo!('A').x"},
      {"_D4test" + tmpl("foo", "Va127") + "1xi", "test.foo!('\\x7f').x"},
      {"_D4test" + tmpl("foo", "Vu233") + "1xi", "test.foo!('\\u00e9').x"},
      {"_D4test" + tmpl("foo", "Vw66000") + "1xi", "test.foo!('\\U000101d0').x"},
      {"_D4test" + tmpl("foo", "Va1099511627775") + "1xi", "test.foo!('\\xffffffffff').x"},
      {"_D4test" + tmpl("foo", "Va1099511627776") + "1xi", "<null>"},
      {"_D4test" + tmpl("foo", "Vb1Vb0") + "1xi", "test.foo!(true, false).x"},
      {"_D4test" + tmpl("foo", "Vh5Vl5VmN5") + "1xi", "test.foo!(5u, 5L, -5uL).x"},
      {"_D4test" + tmpl("foo", "Vee8P3") + "1xi", "test.foo!(0x8.p3).x"},
      {"_D4test" + tmpl("foo", "VeeN8P3") + "1xi", "test.foo!(-0x8.p3).x"},
      {"_D4test" + tmpl("foo", "VeeNINF") + "1xi", "test.foo!(-Inf).x"},
      {"_D4test" + tmpl("foo", "VeeINFVeeNAN") + "1xi", "test.foo!(Inf, NaN).x"},
      {"_D4test" + tmpl("foo", "VeeA1FP2") + "1xi", "test.foo!(0xA.1Fp2).x"},
      {"_D4test" + tmpl("foo", "Vee8") + "1xi", "<null>"},
      {"_D4test" + tmpl("foo", "Vee" + std::string(70, '1') + "P1") + "1xi", "<null>"},
      {"_D4test" + tmpl("foo", "Vqc1P0c2PN1") + "1xi", "test.foo!(0x1.p0+0x2.p-1i).x"},
      {"_D4test" + tmpl("foo", "VAyaa3_616263") + "1xi", "test.foo!(\"abc\").x"},
      {"_D4test" + tmpl("foo", "VAyaa5_090a0b200d") + "1xi", "test.foo!(\"\\t\\n\\v \\r\").x"},
      {"_D4test" + tmpl("foo", "VAyuw2_E901") + "1xi", "test.foo!(\"\\xE9\\x01\"w).x"},
      {"_D4test" + tmpl("foo", "VAyad1_41") + "1xi", "test.foo!(\"A\"d).x"},
      {"_D4test" + tmpl("foo", "VAyaa3_6162") + "1xi", "<null>"},
      {"_D4test" + tmpl("foo", "VAiA2i1i2") + "1xi", "test.foo!([1, 2]).x"},
      {"_D4test" + tmpl("foo", "VHiiA1i1i2") + "1xi", "test.foo!([1:2]).x"},
      {"_D4test" + tmpl("foo", "VS3foo1SS2i1i2") + "1xi", "test.foo!(foo.S(1, 2)).x"},
      {"_D4test" + tmpl("foo", "VPvn") + "1xi", "test.foo!(null).x"},
      {"_D4test" + tmpl("foo", "TiHTAya") + "1xi", "test.foo!(int, immutable(char)[]).x"},
      {"_D4test" + tmpl("foo", "S83foo3bar") + "1xi", "test.foo!(foo.bar).x"},
      {"_D4test" + tmpl("foo", "S13_D3foo3barFZv") + "1xi", "test.foo!(foo.bar()).x"},
      // The length's digits run into a name that begins with digits.
      {"_D4test" + tmpl("foo", "S1513abcdefghijklm") + "1xi", "test.foo!(abcdefghijklm).x"},
      // A value after a symbol argument is not a Pascal function.
      {"_D4test" + tmpl("foo", "S83foo3barVi5Vi6") + "1xi", "test.foo!(foo.bar, 5, 6).x"},
      {"_D4test" + tmpl("foo", "Vi5") + "1xi", "test.foo!(5).x"},
      {"_D4test" + tmpl("foo", "Vii") + "1xi", "<null>"},
      {"_D4test" + tmpl("foo", "Q") + "1xi", "<null>"},
      {"_D4test" + tmpl("foo", "Vi42") + "1x" + tmpl("bar", "Ti") + "i",
       "test.foo!(42).x.bar!(int)"},
      {"_D4test8__T03fooZ1xi", "<null>"},
      {"_D4test9__T3fooVi42", "<null>"},
  };
}

TEST(DemangleD, WorkedExamplesAndEdgeCases) {
  // The names go through dlang and so through take, which turns a null result into the "<null>" of
  // the table.
  for (const d_case &c : d_cases()) EXPECT_EQ(dlang(c.mangled), c.expected) << c.mangled;
  EXPECT_EQ(take(dlang_demangle(nullptr, 0)), "<null>");
}

// llvm-cxxfilt demangles D variables of type int and the artificial
// symbols; where it does, the results agree.  (It leaves other types,
// function symbols and template instances alone, and prints the __init
// symbol and a __ctor without a function type differently.)
TEST(DemangleD, AgreesWithLlvmCxxfilt) {
  // These names are pasted into a shell command without quoting, so they should keep to letters,
  // digits and underscores.
  const char *names[] = {
      "_D3foo3bari",     "_D3foo3barZ",        "_D8demangle4testi",   "_D1a1b1c1dl",
      "_D3std5stdio4testm", "_D3foo3Bar6__vtblZ", "_D3foo12__ModuleInfoZ", "_D3foo3Bar7__ClassZ",
      "_D2xy2zwv",       "_D3foo3barFiZi",     "_D3foo3barAya",         "_D4test2ab3cdei",
      "_D3foo3Bar11__InterfaceZ",
  };
  std::string cmd = "llvm-cxxfilt";
  for (const char *n : names) cmd += std::string(" ") + n;
  // Error output is dropped, so a shell complaint about a missing program does not clutter the
  // test log.
  cmd += " 2>/dev/null";
  // popen starts a shell, so it can succeed even when the program is missing. That case shows up
  // later, as a non-zero status from pclose.
  FILE *f = popen(cmd.c_str(), "r");
  if (f == nullptr) GTEST_SKIP() << "llvm-cxxfilt cannot be run";
  std::vector<std::string> lines;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) {
    std::string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  // Called after the output has been read to its end, as the exit status is known only once the
  // command has finished.
  int status = pclose(f);
  // One line per name is required because results are matched by position: lines[i] must belong to
  // names[i].
  if (status != 0 || lines.size() != sizeof names / sizeof names[0])
    GTEST_SKIP() << "llvm-cxxfilt is not available";
  int compared = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A name that comes back unchanged was left alone by the tool, so there is no result to
    // compare with.
    if (lines[i] == names[i]) continue;  // not demangled by llvm-cxxfilt
    EXPECT_EQ(dlang(names[i]), lines[i]) << names[i];
    ++compared;
  }
  // Without a minimum the test would pass even if the tool had demangled nothing at all.
  EXPECT_GE(compared, 5);
}

// Nesting, counts and retries that hostile input can push without bound
// end in a refusal, never in a crash or a runaway.
TEST(DemangleD, HostileInputIsRefused) {
  // Every 'A' opens an array type inside the one before, so this asks for 200000 levels of nesting
  // before the element type.
  EXPECT_EQ(dlang("_D3foo" + std::string(200000, 'A') + "i"), "<null>");
  // The same idea with function pointers: each "PF" opens one as a parameter of the last, and each
  // "Zv" closes one with a void return type. The string is well formed, so the refusal is due to
  // its depth and not to its grammar.
  std::string pf = "_D3foo3barF";
  for (int i = 0; i < 20000; ++i) pf += "PF";
  pf += "v";
  for (int i = 0; i < 20000; ++i) pf += "Zv";
  EXPECT_EQ(dlang(pf + "Zv"), "<null>");
  // A length of 30 nines does not fit in 64 bits, so reading the digits must not wrap round to
  // some small, plausible number.
  EXPECT_EQ(dlang("_D4test" + std::string(30, '9') + "__T3foo"), "<null>");
  // The string claims a huge number of characters, but a single byte, 41, follows it.
  EXPECT_EQ(dlang("_D3foo" + tmpl("bar", "VAyaa999999999999999999999_41") + "1xi"), "<null>");
  // Here the count of array elements is the huge one, with just one element present. The demangler
  // has to give up at the missing elements and not keep going for the count.
  EXPECT_EQ(dlang("_D3foo" + tmpl("bar", "VAiA99999999999i1") + "1xi"), "<null>");

  // Template parameters whose length digits admit several tries, nested:
  // the retries multiply at every level.
  std::string inner = "3foo";
  // The extra 1 after "S" runs into the length digits of the inner name. In the first round the
  // text is "14__T3fooS13fooZ", where the 13 can be split between two lengths in more than one
  // way, and each further level adds such a choice.
  for (int i = 0; i < 40; ++i) inner = id("__T3fooS1" + inner + "Z");
  EXPECT_EQ(dlang("_D" + inner + "1xi"), "<null>");

  // Moderate nesting still demangles.
  std::string ok = "3foo";
  std::string expected = "foo";
  for (int i = 0; i < 40; ++i) {
    // The length is exact this time: id turns "3foo" into "43foo", so the first round gives
    // "14__T3fooS43fooZ" and the result "foo!(foo)". The depth is 40 as above, which shows that
    // the refusal there comes from the retries and not from the nesting alone.
    ok = id("__T3fooS" + id(ok) + "Z");
    expected = "foo!(" + expected + ")";
  }
  EXPECT_EQ(dlang("_D" + ok + "1xi"), expected + ".x");
  // Each 'P' adds one pointer level, so 100 of them must print as 100 stars after the int.
  std::string ptrs = "_D3foo3barF" + std::string(100, 'P') + "iZv";
  EXPECT_EQ(dlang(ptrs), "foo.bar(int" + std::string(100, '*') + ")");
}

// ---- Bounded mutation fuzz of both demanglers ----

struct rng {
  // The whole state of the generator. The same starting value gives the same sequence of edits on
  // each run, so a failing name can be produced again.
  uint64_t s;
  uint32_t next() {
    // A linear congruential step modulo 2 to the 64th. The unsigned multiplication wraps round by
    // design.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the top 31 bits, because the low bits of such a generator repeat after short periods.
    return (uint32_t)(s >> 33);
  }
  // Gives a number from 0 to n - 1. The value n must not be zero, so callers that pass a string's
  // size first check that it is not empty or add one.
  uint32_t below(uint32_t n) { return next() % n; }
};

// Applies one to six random edits to a copy of the name. The generator is passed by reference, so
// its sequence moves on from one call to the next.
std::string mutate(rng &r, std::string s, const char *alphabet) {
  size_t alen = strlen(alphabet);
  int edits = 1 + (int)r.below(6);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size, one past the last character. Insertion accepts that, and
    // the cases that erase or overwrite check for it themselves.
    size_t pos = s.empty() ? 0 : r.below((uint32_t)s.size() + 1);
    switch (r.below(5)) {
      case 0: s.insert(pos, 1, alphabet[r.below((uint32_t)alen)]); break;
      case 1:
        // Asks for one to three characters. Near the end erase takes what is left, so no further
        // bounds check is needed.
        if (pos < s.size()) s.erase(pos, 1 + r.below(3));
        break;
      case 2:
        if (pos < s.size()) s[pos] = alphabet[r.below((uint32_t)alen)];
        break;
      case 3:
        if (!s.empty()) {  // duplicate a slice
          size_t from = r.below((uint32_t)s.size());
          size_t n = 1 + r.below(8);
          // Copies up to eight characters, or fewer near the end. substr returns a separate
          // string, so inserting it into its own source is fine. Repeating a slice tends to create
          // new nesting and back-to-back counts.
          s.insert(pos, s.substr(from, n));
        }
        break;
      default:
        // The range 1 to 255 leaves out the zero byte, which would cut the name short when it is
        // passed on as a C string.
        if (pos < s.size()) s[pos] = (char)(1 + r.below(255));
        break;
    }
  }
  return s;
}

TEST(DemangleAda, MutatedNamesNeverFail) {
  rng r{12345};
  // Made of the letters, digits and marks found in the Ada examples, so that many edits produce
  // something close to a real encoding.
  const char *alphabet = "abcpkgxyz019_.OXnbSRWIDFATKBENP<";
  for (int i = 0; i < 4000; ++i) {
    // Starts from the worked examples, including those that are not recognised, so that edits land
    // near the borders between the two kinds.
    const demangle_case &seed = ada_cases[r.below(sizeof ada_cases / sizeof ada_cases[0])];
    std::string name = mutate(r, seed.mangled, alphabet);
    char *out = ada_demangle(name.c_str(), 0);
    // The Ada demangler returns a string for unrecognised names too, so null is a failure here. It
    // is an ASSERT because the result is read on the next line.
    ASSERT_NE(out, nullptr) << name;
    std::string got = out;
    free(out);
    // The prefix "_ada_" is dropped before the name is put in brackets, as in the example where
    // "_ada_Foo" gives "<Foo>", so the expected text must drop it too. For names shorter than five
    // characters compare uses what there is and finds no match.
    std::string plain = name.compare(0, 5, "_ada_") == 0 ? name.substr(5) : name;
    // An unrecognised name comes back whole, in brackets unless it had one.
    if (!got.empty() && got[0] == '<' && got != plain) EXPECT_EQ(got, "<" + plain + ">") << name;
  }
}

TEST(DemangleD, MutatedNamesNeverFail) {
  rng r{67890};
  const char *alphabet = "0123456789_DZMFUWVRYNabcdefgijklmxyOHSTPAGBCEIhnsz";
  std::vector<d_case> seeds = d_cases();
  int demangled = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string name = mutate(r, seeds[r.below((uint32_t)seeds.size())].mangled, alphabet);
    char *out = dlang_demangle(name.c_str(), 0);
    // Null is a proper answer for a D name that cannot be demangled. If there is a result, it must
    // hold at least one character.
    if (out != nullptr) {
      EXPECT_NE(out[0], '\0') << name;
      ++demangled;
    }
    // Also reached after a refusal, where freeing a null pointer does nothing.
    free(out);
  }
  // At least one mutated name has to demangle, or the check on the results would not have run at
  // all.
  EXPECT_GT(demangled, 0);
}

}  // namespace
