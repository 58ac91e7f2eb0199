// Section garbage collection of a PE link through the library, on two C++
// objects and two C objects with weak externals, built with one section
// per function and datum, against
// pe-gc-reach.py's walk over the original objects: the sections reported
// removed are the walk's (none of them empty), the globals it says lose
// their section (functions included) are written undefined with class
// C_HIDDEN, and the inline function and string constant of both objects
// are linked once, with one symbol record, without a multiple-definition
// report.

#include <fstream>
#include <set>

#include "pe-link-fixture.h"

namespace {

using namespace pe_test;
using namespace pe_link_fixture;

const std::string kScripts = KEL_SOURCE_DIR "/tests/coff/";

const char kFirst[] = R"(
inline int twice(int x) { return 2 * x; }
const char *text_a() { return "shared text"; }
int used_a(int x) { return twice(x) + 1; }
int unused_a(int x) { return x * 5; }
int table_a[4] = {1, 2, 3, 4};
int unused_table_a[4] = {5, 6, 7, 8};
extern "C" int ctor_fn(void) { return 11; }
extern "C" int only_by_ctor(void) { return 12; }
extern "C" int extra_root(void) { return 13; }
__attribute__((section(".ctors"))) int (*ctor_ptr)(void) = ctor_fn;
int b_side(int);
extern "C" int weak_user(int);
extern "C" int mainCRTStartup(void) {
  return used_a(table_a[1]) + b_side(2) + text_a()[0] + weak_user(1);
}
)";
const char kSecond[] = R"(
inline int twice(int x) { return 2 * x; }
const char *text_b() { return "shared text"; }
static int zero_sized[0];
int b_side(int x) { return twice(x) + text_b()[1]; }
int unused_b(int x) { return twice(x) * 3; }
int *unused_pointer_b = &zero_sized[0];
const int rodata_b[3] = {7, 8, 9};
int reads_rodata_b(int i) { return rodata_b[i]; }
)";

// A weak external whose default is its only definition, and one that a
// strong definition elsewhere overrides.
const char kWeak[] = R"(
int __attribute__((weak)) hook(int x) { return x + 100; }
int __attribute__((weak)) overridden(int x) { return x + 200; }
int weak_user(int x) { return hook(x) + overridden(x); }
)";
const char kStrong[] = "int overridden(int x) { return x - 1; }\n";

TEST(PeLinkGcWalk, RemovesWhatTheReachabilityWalkPredicts) {
  for (const auto &[name, text] : {std::pair{"gwa", kFirst}, std::pair{"gwb", kSecond}}) {
    std::ofstream(path(std::string(name) + ".cpp")) << text;
    ASSERT_TRUE(run(std::string("clang++ --target=x86_64-pc-windows-msvc -O0 -fno-addrsig "
                                "-ffunction-sections -fdata-sections -c ") +
                    name + ".cpp -o " + name + ".obj && python3 '" + kScripts + "obj2pei.py' " +
                    name + ".obj " + name + ".pei"));
  }
  for (const auto &[name, text] : {std::pair{"gwc", kWeak}, std::pair{"gwd", kStrong}}) {
    std::ofstream(path(std::string(name) + ".c")) << text;
    ASSERT_TRUE(run(std::string("clang --target=x86_64-w64-mingw32 -O0 -fno-addrsig "
                                "-ffunction-sections -fdata-sections -c ") +
                    name + ".c -o " + name + ".obj && python3 '" + kScripts + "obj2pei.py' " +
                    name + ".obj " + name + ".pei"));
  }
  std::istringstream walk(output_of("python3 '" + kScripts +
                                    "pe-gc-reach.py' --root mainCRTStartup --root extra_root "
                                    "gwa.obj gwb.obj gwc.obj gwd.obj"));
  std::multiset<std::string> want_removed;
  std::vector<std::string> want_hidden;
  for (std::string line; std::getline(walk, line);) {
    if (line.rfind("hidden\t", 0) == 0)
      want_hidden.push_back(line.substr(7));
    else
      want_removed.insert(line);
  }
  ASSERT_FALSE(want_removed.empty());
  ASSERT_FALSE(want_hidden.empty());

  image_plan plan{"pei-x86-64", 0x140000000, "mainCRTStartup"};
  plan.groups = {".text", ".rdata", ".data", ".ctors", ".pdata", ".xdata", ".bss"};
  plan.dedupe = true;
  plan.gc = true;
  plan.gc_roots = {"mainCRTStartup", "extra_root"};
  std::vector<std::string> reports;
  std::multiset<std::string> got_removed;
  {
    formatted_reports seen;
    ASSERT_TRUE(link_mixed(plan, {"gwa.pei", "gwb.pei", "gwc.pei", "gwd.pei"}, "gw.exe", reports));
    // "Removing unused section '.text' in file '/path/gwa.pei'".
    for (const std::string &l : formatted_reports::lines()) {
      const size_t q1 = l.find('\''), q2 = l.find('\'', q1 + 1);
      const size_t slash = l.rfind('/'), dot = l.rfind(".pei'");
      if (l.rfind("Removing unused section", 0) != 0 || q2 == std::string::npos ||
          slash == std::string::npos || dot == std::string::npos) {
        ADD_FAILURE() << "report: " << l;
        continue;
      }
      got_removed.insert(l.substr(slash + 1, dot - slash - 1) + "\t" +
                         l.substr(q1 + 1, q2 - q1 - 1));
    }
  }
  EXPECT_TRUE(reports.empty()) << reports.front();
  EXPECT_EQ(got_removed, want_removed);

  // Globals of removed sections are undefined and hidden; the roots and
  // what they reach are defined.
  std::map<std::string, readobj_symbol> by_name;
  std::map<std::string, int> records;
  for (const readobj_symbol &s : readobj_symbols("gw.exe")) {
    by_name.emplace(s.name, s);
    ++records[s.name];
  }
  // The inline function has one record, its kept definition's.
  EXPECT_EQ(records["?twice@@YAHH@Z"], 1);
  for (const std::string &h : want_hidden) {
    ASSERT_TRUE(by_name.count(h)) << h;
    EXPECT_EQ(by_name[h].section, "IMAGE_SYM_UNDEFINED (0)") << h;
    EXPECT_EQ(by_name[h].storage_class, "0x6A") << h;  // C_HIDDEN
  }
  for (const char *k : {"mainCRTStartup", "extra_root", "ctor_fn", "?used_a@@YAHH@Z",
                        "?b_side@@YAHH@Z", "??_C@_0M@CMNMJOMP@shared?5text?$AA@"}) {
    ASSERT_TRUE(by_name.count(k)) << k;
    EXPECT_NE(by_name[k].section.find("("), std::string::npos);
    EXPECT_EQ(by_name[k].section.find("UNDEFINED"), std::string::npos) << k;
  }
  // The weak external's default is kept and called; the overridden one
  // calls the strong definition.
  const std::string user = output_of("llvm-objdump -d gw.exe");
  const size_t wu = user.find("<weak_user>:");
  ASSERT_NE(wu, std::string::npos);
  const std::string body = user.substr(wu, user.find("\n\n", wu) - wu);
  EXPECT_NE(body.find("<.weak.hook.default"), std::string::npos) << body;
  EXPECT_NE(body.find("<overridden>"), std::string::npos) << body;
  // One copy of the inline function and of the string.
  const std::string dis = output_of("llvm-objdump -d gw.exe");
  size_t n = 0;
  for (size_t at = dis.find("<?twice@@YAHH@Z>:"); at != std::string::npos;
       at = dis.find("<?twice@@YAHH@Z>:", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
  const std::vector<uint8_t> image = read_bytes("gw.exe");
  const std::string bytes(image.begin(), image.end());
  n = 0;
  for (size_t at = bytes.find("shared text"); at != std::string::npos;
       at = bytes.find("shared text", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
}

}  // namespace
