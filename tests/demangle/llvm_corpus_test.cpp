// Demangles every defined C++ name of the installed LLVM shared library and
// compares the text with llvm-cxxfilt's, after a short list of known
// presentation differences between the two demanglers.  The callback form
// runs over the same corpus under a counting allocator hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "kel/demangle.h"
#include "tests/common/fixture-dir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_TEST_ASAN 1
#endif
#endif

#ifdef KEL_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

// ---- Counting allocator ----

volatile bool g_counting = false;
volatile unsigned long g_heap_calls = 0;

#ifdef KEL_TEST_ASAN
void count_malloc(const volatile void *, size_t) {
  if (g_counting) g_heap_calls = g_heap_calls + 1;
}
void count_free(const volatile void *) {}
void install_counter() {
  static bool done = false;
  if (!done) {
    __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);
    done = true;
  }
}
#else
void install_counter() {}
#endif

}  // namespace

#ifndef KEL_TEST_ASAN
// Without the sanitizer's hooks the test program interposes the C
// library's allocator itself.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);
extern "C" void *malloc(size_t n) {
  if (g_counting) g_heap_calls = g_heap_calls + 1;
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
  if (g_counting) g_heap_calls = g_heap_calls + 1;
  return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
  if (g_counting) g_heap_calls = g_heap_calls + 1;
  return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }
#endif

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    v.emplace_back(text, pos, e - pos);
    pos = e + 1;
  }
  return v;
}

std::string llvm_library() {
  std::string dir = run("llvm-config --libdir 2>/dev/null");
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
  std::string lib = dir + "/libLLVM-14.so.1";
  if (!dir.empty() && access(lib.c_str(), R_OK) == 0) return lib;
  lib = "/usr/lib/llvm-14/lib/libLLVM-14.so.1";
  if (access(lib.c_str(), R_OK) == 0) return lib;
  return {};
}

// Every defined mangled name of the library, without symbol versions.
std::vector<std::string> corpus_names(const std::string &lib) {
  std::vector<std::string> names;
  for (const std::string &l : lines(run("llvm-nm -D --defined-only '" + lib + "'"))) {
    size_t sp = l.rfind(' ');
    std::string name = sp == std::string::npos ? l : l.substr(sp + 1);
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    if (name.size() > 2 && name[0] == '_' && name[1] == 'Z') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Known presentation differences, reduced to one spelling:
//  - closures print as {lambda(params)#N} here and 'lambdaM'(params) there;
//    both become 'lambda'(params), without the discriminator;
//  - unnamed types print as {unnamed type#N} here and 'unnamedM' there;
//  - decltype(nullptr) is std::nullptr_t there;
//  - "decltype (" has a space here;
//  - an operator name ending in '<' gets a space before its template
//    arguments here ("operator<< <T>");
//  - clone suffixes print as " [clone .sfx]" here and " (.sfx)" there;
//  - vector types print as "T __vector(N)" here and "T vector[N]" there.
std::string normalize(std::string s) {
  // Lambdas: "{lambda(" ... ")#N}" -> "'lambda'(" ... ")".
  for (size_t pos = 0; (pos = s.find("{lambda(", pos)) != std::string::npos;) {
    size_t i = pos + 8;
    int depth = 1;
    while (i < s.size() && depth > 0) {
      if (s[i] == '(') depth++;
      if (s[i] == ')') depth--;
      i++;
    }
    // s[i-1] is the closing ')', then "#N}".
    size_t close = s.find('}', i);
    if (close == std::string::npos) break;
    std::string params = s.substr(pos + 8, i - 1 - (pos + 8));
    s.replace(pos, close + 1 - pos, "'lambda'(" + params + ")");
    pos += 9;
  }
  for (size_t pos = 0; (pos = s.find("'lambda", pos)) != std::string::npos;) {
    size_t i = pos + 7;
    while (i < s.size() && isdigit((unsigned char)s[i])) i++;
    s.erase(pos + 7, i - (pos + 7));
    pos += 8;
  }
  for (size_t pos = 0; (pos = s.find("{unnamed type#", pos)) != std::string::npos;) {
    size_t close = s.find('}', pos);
    if (close == std::string::npos) break;
    s.replace(pos, close + 1 - pos, "'unnamed'");
  }
  for (size_t pos = 0; (pos = s.find("'unnamed", pos)) != std::string::npos;) {
    size_t i = pos + 8;
    while (i < s.size() && isdigit((unsigned char)s[i])) i++;
    s.erase(pos + 8, i - (pos + 8));
    pos += 9;
  }
  replace_all(s, "decltype(nullptr)", "std::nullptr_t");
  replace_all(s, "decltype (", "decltype(");
  replace_all(s, "operator<< <", "operator<<<");
  replace_all(s, "operator< <", "operator<<");
  for (size_t pos = 0; (pos = s.find(" [clone ", pos)) != std::string::npos;) {
    size_t close = s.find(']', pos);
    if (close == std::string::npos) break;
    s.replace(pos, close + 1 - pos, " (" + s.substr(pos + 8, close - pos - 8) + ")");
  }
  for (size_t pos = 0; (pos = s.find(" __vector(", pos)) != std::string::npos;) {
    size_t close = s.find(')', pos);
    if (close == std::string::npos) break;
    s.replace(pos, close + 1 - pos, " vector[" + s.substr(pos + 10, close - pos - 10) + "]");
  }
  return s;
}

// llvm-cxxfilt parenthesizes a qualified name under "!": "!(a::b)".
std::string drop_not_parens(std::string s) {
  for (size_t pos = 0; (pos = s.find("!(", pos)) != std::string::npos;) {
    size_t i = pos + 2;
    int depth = 1;
    while (i < s.size() && depth > 0) {
      if (s[i] == '(') depth++;
      if (s[i] == ')') depth--;
      i++;
    }
    if (depth != 0) break;
    s.erase(i - 1, 1);
    s.erase(pos + 1, 1);
    pos += 1;
  }
  return s;
}

// Names whose text differs for a reason checked by hand: llvm-cxxfilt
// resolves a template parameter that was recorded as a substitution inside
// a closure's enclosing function (a local name in a template argument)
// against that inner function's template arguments; it belongs to the
// outer template (for std::__adjust_heap it is the iterator type).
constexpr const char *inner_scope_params[] = {
    "15LegalizeUpdatesIS4_EEvNS0_8ArrayRefINS2_IT_EEEERNS0_15SmallVectorImplISD_EEbbEUlRKS5_SJ_E_",
};

bool inner_scope_param_case(const std::string &name) {
  for (const char *k : inner_scope_params)
    if (name.find(k) != std::string::npos) return true;
  return false;
}

// llvm-cxxfilt's text for each name, one line per name; empty when the
// tool did not answer for every name.
std::vector<std::string> reference_texts(const std::vector<std::string> &names) {
  char path[] = "/tmp/kel-demangle-corpus-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE *f = fdopen(fd, "w");
  for (const std::string &n : names) fprintf(f, "%s\n", n.c_str());
  fclose(f);
  std::vector<std::string> ref = lines(run(std::string("llvm-cxxfilt < ") + path));
  unlink(path);
  if (ref.size() != names.size()) ref.clear();
  return ref;
}

struct corpus_set {
  std::vector<std::string> names;
  std::vector<std::string> reference;
  bool ok = false;
};

const corpus_set &corpus() {
  static corpus_set c = [] {
    corpus_set r;
    std::string lib = llvm_library();
    if (lib.empty()) return r;
    r.names = corpus_names(lib);
    if (r.names.empty()) return r;
    r.reference = reference_texts(r.names);
    r.ok = !r.reference.empty();
    return r;
  }();
  return c;
}

constexpr int corpus_options = DEMANGLE_PARAMS | DEMANGLE_ANSI;

TEST(DemangleCorpus, MatchesLlvmCxxfiltAfterKnownDifferences) {
  const corpus_set &c = corpus();
  if (!c.ok) GTEST_SKIP() << "LLVM 14 shared library or llvm-cxxfilt not available";
  size_t mismatches = 0, only_kel = 0;
  std::string report;
  for (size_t i = 0; i < c.names.size(); i++) {
    char *d = cplus_demangle(c.names[i].c_str(), corpus_options);
    std::string mine = d != nullptr ? d : c.names[i];
    free(d);
    const std::string &ref = c.reference[i];
    if (ref == c.names[i] && mine != c.names[i]) {
      // llvm-cxxfilt gives up on a few names (conversion operators of
      // member functions with qualifiers) that demangle here.
      only_kel++;
      continue;
    }
    if (normalize(mine) == normalize(ref)) continue;
    // llvm-cxxfilt prints a const that is pending twice (a const template
    // argument under a const reference) twice; here it prints once.
    std::string twice = normalize(mine);
    std::string theirs = normalize(ref);
    replace_all(theirs, "const const", "const");
    if (twice == theirs || twice == drop_not_parens(theirs)) continue;
    if (inner_scope_param_case(c.names[i])) continue;
    if (++mismatches <= 10) report += c.names[i] + "\n  kel:  " + mine + "\n  llvm: " + ref + "\n";
  }
  EXPECT_EQ(mismatches, 0u) << report;
  EXPECT_LT(only_kel, 20u);
  EXPECT_GT(c.names.size(), 30000u);
}

// The C++ library of this machine names char8_t ("Du") in its codecvt
// facets and filesystem paths: every such name demangles, as llvm-cxxfilt
// demangles it.
TEST(DemangleCorpus, Char8NamesOfTheSystemLibrary) {
  const char *lib = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6";
  if (access(lib, R_OK) != 0) GTEST_SKIP() << lib << " not available";
  std::vector<std::string> names;
  for (const std::string &n : corpus_names(lib))
    if (n.find("Du") != std::string::npos) names.push_back(n);
  if (names.empty()) GTEST_SKIP() << "no char8_t names in " << lib;
  std::vector<std::string> ref = reference_texts(names);
  ASSERT_FALSE(ref.empty()) << "llvm-cxxfilt not available";
  for (size_t i = 0; i < names.size(); i++) {
    char *d = cplus_demangle(names[i].c_str(), corpus_options);
    ASSERT_NE(d, nullptr) << names[i];
    EXPECT_EQ(normalize(d), normalize(ref[i])) << names[i];
    EXPECT_NE(std::string(d).find("char8_t"), std::string::npos) << names[i];
    free(d);
  }
}

// Generic lambdas as clang names them: closures whose parameter lists hold
// the lambda's own template parameters (its "auto" parameters), in plain
// functions, function templates and member templates.
constexpr const char generic_lambdas_source[] = R"(
template <class T> struct box { T v; };
template <class F> int call(F f) { return (int)f(1); }
inline int plain() {
  auto twice = [](auto v) { return v * 2; };
  auto index = [](auto *p, int n) { return p[n]; };
  auto count = [](auto... vs) { return sizeof...(vs); };
  auto fwd = [](auto &&v) -> auto && { return static_cast<decltype(v) &&>(v); };
  auto boxed = [](box<int> b, const auto &x) { return b.v + (int)x; };
  int a[2] = {1, 2};
  return twice(1) + (int)twice(2.5) + index(a, 1) + (int)count(1, 'x', 2.0) + fwd(3) +
         boxed(box<int>{1}, 2.0f) + call(twice);
}
template <class T> auto outer(T x) {
  auto g = [x](auto y, auto &&...rest) { return x + y + (T)sizeof...(rest); };
  auto k = [](T t, auto u) { return t + u; };
  return g(x, 1, 2.0) + k(x, 'c');
}
namespace ns {
struct S {
  template <class U> int member(U u) {
    auto h = [](const auto &a) { return sizeof(a); };
    return (int)h(u);
  }
};
}
int use() { return plain() + (int)outer(3) + (int)outer(1.5) + ns::S().member(4.5f); }
)";

// What each closure and call operator of the source demangles to, checked
// by hand against the source: a closure's own template parameters are its
// "auto" parameters, and the call operator's parameters are of the types
// it was instantiated for, as every function template's are.  llvm-cxxfilt
// prints "auto" (or the enclosing function's argument) for every parameter
// that refers back to a template parameter of the closure's list, so that
// it reads call(F) with F a closure as call(auto); only the text before
// the first closure is compared with it.
struct known_text {
  const char *mangled;
  const char *text;
};
constexpr known_text generic_lambda_texts[] = {
    {"_Z4callIZ5plainvEUlT_E_EiS0_",
     "int call<plain()::{lambda(auto)#1}>(plain()::{lambda(auto)#1})"},
    {"_ZZ5outerIdEDaT_ENKUlS0_DpOT0_E_clIdJidEEEDaS0_S3_",
     "auto auto outer<double>(double)::{lambda(auto, auto&&...)#1}::operator()<double, int, "
     "double>(double, int&&, double&&) const"},
    {"_ZZ5outerIdEDaT_ENKUldS0_E_clIcEEDadS0_",
     "auto auto outer<double>(double)::{lambda(double, auto)#1}::operator()<char>(double, char) "
     "const"},
    {"_ZZ5outerIiEDaT_ENKUlS0_DpOT0_E_clIiJidEEEDaS0_S3_",
     "auto auto outer<int>(int)::{lambda(auto, auto&&...)#1}::operator()<int, int, double>(int, "
     "int&&, double&&) const"},
    {"_ZZ5outerIiEDaT_ENKUliS0_E_clIcEEDaiS0_",
     "auto auto outer<int>(int)::{lambda(int, auto)#1}::operator()<char>(int, char) const"},
    {"_ZZ5plainvENKUl3boxIiERKT_E_clIfEEDaS0_S3_",
     "auto plain()::{lambda(box<int>, auto const&)#1}::operator()<float>(box<int>, float const&) "
     "const"},
    {"_ZZ5plainvENKUlDpT_E_clIJicdEEEDaS0_",
     "auto plain()::{lambda(auto...)#1}::operator()<int, char, double>(int, char, double) const"},
    {"_ZZ5plainvENKUlOT_E_clIiEEODaS0_",
     "auto&& plain()::{lambda(auto&&)#1}::operator()<int>(int&&) const"},
    {"_ZZ5plainvENKUlPT_iE_clIiEEDaS0_i",
     "auto plain()::{lambda(auto*, int)#1}::operator()<int>(int*, int) const"},
    {"_ZZ5plainvENKUlT_E_clIdEEDaS_",
     "auto plain()::{lambda(auto)#1}::operator()<double>(double) const"},
    {"_ZZ5plainvENKUlT_E_clIiEEDaS_", "auto plain()::{lambda(auto)#1}::operator()<int>(int) const"},
    {"_ZZN2ns1S6memberIfEEiT_ENKUlRKS2_E_clIfEEDaS4_",
     "auto int ns::S::member<float>(float)::{lambda(auto const&)#1}::operator()<float>(float "
     "const&) const"},
};

// The text before the first closure, in the common spelling.
std::string before_closure(const std::string &text) {
  std::string s = normalize(text);
  return s.substr(0, s.find("'lambda'"));
}

TEST(DemangleCorpus, GenericLambdasOfClang) {
  const std::string src = kel_test::write_text("generic-lambdas.cpp", generic_lambdas_source);
  ASSERT_FALSE(src.empty());
  ASSERT_TRUE(
      kel_test::sh_ok("clang++ -std=c++20 -O0 -c generic-lambdas.cpp -o generic-lambdas.o"));
  std::vector<std::string> names;
  for (const std::string &l : lines(kel_test::sh_output_here("llvm-nm generic-lambdas.o"))) {
    size_t sp = l.rfind(' ');
    std::string name = sp == std::string::npos ? l : l.substr(sp + 1);
    if (name.rfind("_Z", 0) == 0 && name.find("Ul") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Every closure name clang gives the source is one of the table's.
  ASSERT_EQ(names.size(), sizeof generic_lambda_texts / sizeof generic_lambda_texts[0]);
  std::vector<std::string> ref = reference_texts(names);
  ASSERT_FALSE(ref.empty()) << "llvm-cxxfilt not available";
  for (size_t i = 0; i < names.size(); i++) {
    const known_text *k = nullptr;
    for (const known_text &c : generic_lambda_texts)
      if (names[i] == c.mangled) k = &c;
    ASSERT_NE(k, nullptr) << names[i] << " is not in the table";
    char *d = cplus_demangle(names[i].c_str(), corpus_options);
    ASSERT_NE(d, nullptr) << names[i];
    std::string mine = d;
    free(d);
    EXPECT_EQ(mine, k->text);
    EXPECT_EQ(before_closure(mine), before_closure(ref[i])) << names[i];
  }
}

void count_chars(const char *, size_t len, void *opaque) { *static_cast<size_t *>(opaque) += len; }

TEST(DemangleCorpus, CallbackEntriesMakeNoHeapCalls) {
  const corpus_set &c = corpus();
  if (!c.ok) GTEST_SKIP() << "LLVM 14 shared library or llvm-cxxfilt not available";
  install_counter();
  size_t total = 0, demangled = 0;
  g_heap_calls = 0;
  g_counting = true;
  for (const std::string &n : c.names) {
    demangled += (size_t)cplus_demangle_v3_callback(n.c_str(), corpus_options, count_chars, &total);
    demangled += (size_t)cplus_demangle_v3_callback(n.c_str(), 0, count_chars, &total);
  }
  g_counting = false;
  EXPECT_EQ(g_heap_calls, 0ul);
  EXPECT_GT(demangled, c.names.size());
  EXPECT_GT(total, 0u);
}

}  // namespace
