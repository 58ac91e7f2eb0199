// The base file of a PE link and the exports of a DLL through the library,
// against lld-link on the same inputs: the places the base file lists,
// named by the symbol they follow, are those of lld-link's .reloc outside
// the debugging sections; a DLL whose input holds an .edata directory
// exports what lld-link's does, RVAs matched by the symbols they land on.

#include <fstream>
#include <cinttypes>
#include <set>

#include "pe-link-fixture.h"

namespace {

using namespace pe_test;
using namespace pe_link_fixture;

const std::string kScripts = KEL_SOURCE_DIR "/tests/coff/";

// The places RVAS of IMAGE (at BASE) as "SYMBOL+OFFSET": the symbol is the
// last at or before the place, the smallest name among those at one
// address; section and special names are not used.
std::multiset<std::string> places(const std::string &image, uint64_t base,
                                  const std::vector<uint64_t> &rvas) {
  // Maps each address to the one name chosen for it. Both images go through the same choice, so
  // aliases at one address can't make equal places look different.
  std::map<uint64_t, std::string> at;
  for (const auto &[name, s] : nm_of(image)) {
    if (name.empty() || name[0] == '.' || name[0] == '$' || name[0] == '@') continue;
    auto it = at.find(s.address);
    if (it == at.end() || name < it->second) at[s.address] = name;
  }
  std::multiset<std::string> out;
  for (uint64_t rva : rvas) {
    // upper_bound finds the first symbol beyond the place, and the step back below gives the last
    // one at or before it. With symbols at RVAs 0x1000 and 0x1010, RVA 0x1008 becomes the first
    // symbol's name and "+0x8".
    auto it = at.upper_bound(base + rva);
    char b[32];
    // No symbol lies at or before the place, so stepping back would leave the map. The bare RVA is
    // kept under "?" so that the place still counts in the comparison.
    if (it == at.begin()) {
      std::snprintf(b, sizeof b, "?+%#" PRIx64, rva);
      out.insert(b);
      continue;
    }
    --it;
    // The # flag adds 0x to nonzero values only, so a place right on its symbol reads "+0".
    std::snprintf(b, sizeof b, "+%#" PRIx64, base + rva - it->first);
    out.insert(it->second + b);
  }
  return out;
}

// The addresses of the entries llvm-readobj --coff-basereloc prints, but
// the ABSOLUTE ones, which only pad a block.
std::vector<uint64_t> reloc_section_places(const std::string &image) {
  std::vector<uint64_t> v;
  std::istringstream in(output_of("llvm-readobj --coff-basereloc " + image));
  // Holds the kind of the entry being read. It works because an entry's Type line comes before its
  // Address line.
  bool padding = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("Type: ") != std::string::npos) padding = line.find("ABSOLUTE") != std::string::npos;
    const size_t at = line.find("Address: ");
    if (at != std::string::npos && !padding)
      v.push_back(std::stoull(line.substr(at + 9), nullptr, 16));
  }
  return v;
}

// The sections of IMAGE whose names begin ".debug", as RVA ranges.
std::vector<std::pair<uint64_t, uint64_t>> debug_ranges(const std::string &image) {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  std::istringstream in(output_of("llvm-readobj --sections " + image));
  std::string name;
  uint64_t size = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t n = line.find("Name: "), vs = line.find("VirtualSize: "),
                 va = line.find("VirtualAddress: ");
    if (n != std::string::npos) name = line.substr(n + 6);
    if (vs != std::string::npos) size = std::stoull(line.substr(vs + 13), nullptr, 16);
    // The range is written at the VirtualAddress line, so it relies on the section's Name and
    // VirtualSize having been read before. Only the start of the name is tested, since more text
    // may follow it on the line.
    if (va != std::string::npos && name.rfind(".debug", 0) == 0) {
      const uint64_t a = std::stoull(line.substr(va + 16), nullptr, 16);
      // The end is exclusive: a section at 0x5000 of size 0x200 covers 0x5000 to 0x51ff.
      v.emplace_back(a, a + size);
    }
  }
  return v;
}

// machine goes to lld-link and target to the library. entry is the name as the COFF symbol table
// spells it, with the underscore on i386, while lld-link is given the plain name. base also serves
// to read lld-link's image, which is linked without /base, so it must equal lld-link's default for
// the machine.
struct base_case {
  const char *name, *triple, *machine, *target, *entry;
  uint64_t base;
};
const base_case kBaseCases[] = {
    {"x86_64", "x86_64-pc-windows-msvc", "x64", "pei-x86-64", "mainCRTStartup", 0x140000000},
    {"i386", "i686-pc-windows-msvc", "x86", "pei-i386", "_mainCRTStartup", 0x400000},
};

// The initialised pointers put absolute addresses into data, some to this unit's own objects and
// some to functions of the other unit. The null third entry of table needs no relocation and ends
// the loop in mainCRTStartup.
const char kMain[] = R"(
int helper(int);
int other(int);
static int counter = 4;
int *counter_ptr = &counter;
int (*table[3])(int) = {helper, other, 0};
const char *names[2] = {"first", "second"};
const char **name_ptr = &names[1];
int mainCRTStartup(void) {
  int s = 0;
  for (int i = 0; table[i] != 0; ++i) s += table[i](i);
  return s + *counter_ptr + (*name_ptr)[0];
}
)";
// Adds references from code to data. On i386 these are absolute addresses inside instructions, so
// .text has places to list as well as the data sections.
const char kHelp[] = R"(
struct pair { int *a; const char *b; } pairs[2];
static int value = 5;
int helper(int x) { pairs[0].a = &value; return x + value; }
int other(int x) { static const char *msg = "other"; return x * 2 + msg[0]; }
)";

class PeLinkBaseFile : public ::testing::TestWithParam<base_case> {};

TEST_P(PeLinkBaseFile, ListsTheLoadersPlacesOfLldLinksRelocSection) {
  const base_case &c = GetParam();
  const std::string p = std::string("bf_") + c.name;
  std::string objs, peis;
  // Each unit is compiled once: lld-link reads the .obj and the library the .pei made from it, so
  // both links start from the same code and relocations.
  for (const auto &[unit, text] : {std::pair{"main", kMain}, std::pair{"help", kHelp}}) {
    const std::string n = p + "_" + unit;
    std::ofstream(path(n + ".c")) << text;
    ASSERT_TRUE(run(std::string("clang --target=") + c.triple +
                    " -O1 -fno-addrsig -g -gdwarf-4 -c " + n + ".c -o " + n +
                    ".obj && python3 '" + kScripts + "obj2pei.py' " + n + ".obj " + n + ".pei"));
    objs += " " + n + ".obj";
    peis += n + ".pei\n";
  }
  // /dynamicbase asks for a movable image, which needs a .reloc section, and /debug:symtab keeps
  // the COFF symbols by which places() names the addresses.
  ASSERT_TRUE(run(std::string("lld-link /machine:") + c.machine +
                  " /nodefaultlib /subsystem:console /entry:mainCRTStartup /dynamicbase "
                  "/debug:symtab /out:" + p + "_lld.exe" + objs + " >/dev/null"));
  image_plan plan{c.target, c.base, c.entry};
  // The .debug groups matter here: debug_ranges() must find them in the output for the base file's
  // entries to be sorted into debugging and loaded places.
  plan.groups = {".text", ".rdata", ".data", ".bss", ".debug_abbrev", ".debug_info",
                 ".debug_line", ".debug_str"};
  plan.base_file = p + ".base";
  std::vector<std::string> reports;
  ASSERT_TRUE(link_mixed(plan, {p + "_main.pei", p + "_help.pei"}, (p + ".exe").c_str(), reports));
  EXPECT_TRUE(reports.empty()) << reports.front();

  const std::vector<uint8_t> b = read_bytes(p + ".base");
  // Entries are read as 8-byte RVAs for both targets, i386 included, so a remainder would mean a
  // cut or differently sized entry.
  ASSERT_EQ(b.size() % 8, 0u);
  const auto debug = debug_ranges(p + ".exe");
  ASSERT_FALSE(debug.empty());
  std::vector<uint64_t> ours;
  size_t in_debug = 0;
  for (size_t i = 0; i < b.size(); i += 8) {
    const uint64_t rva = get<uint64_t>(b, i);
    bool dbg = false;
    for (const auto &[lo, hi] : debug) dbg = dbg || (rva >= lo && rva < hi);
    if (dbg)
      ++in_debug;
    else
      ours.push_back(rva);
  }
  // The debugging sections hold absolute relocations too; lld-link leaves
  // them out of its table.
  EXPECT_GT(in_debug, 0u);
  const std::vector<uint64_t> theirs = reloc_section_places(p + "_lld.exe");
  ASSERT_FALSE(theirs.empty());
  // The two linkers may lay out sections differently, so raw RVAs can't be compared, but symbol
  // and offset can. The multisets ignore order yet keep repeats, so a place listed twice by one
  // side only fails the test.
  const std::multiset<std::string> got = places(p + ".exe", c.base, ours);
  const std::multiset<std::string> want = places(p + "_lld.exe", c.base, theirs);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Targets, PeLinkBaseFile, ::testing::ValuesIn(kBaseCases),
                         [](const ::testing::TestParamInfo<base_case> &i) {
                           return std::string(i.param.name);
                         });

// An export directory written by hand: three names, the first of which
// is forwarded, in ordinals 5 to 7.
std::string edata_source(const std::string &pfx) {
  // The ordinals table holds indexes into eat, not final ordinals: "Forwarded" has index 2, and
  // with the base of 5 it is ordinal 7. The names table must be in ascending byte order, which
  // puts the capital F first. forward_text lies inside the export directory, and that is what
  // marks its entry as a forwarder. The prefix goes on the code labels only, so exported names are
  // the same on both targets.
  return "        .text\n        .globl " + pfx + "func_one\n" + pfx +
         "func_one:\n        movl $1, %eax\n        ret\n        .globl " + pfx + "func_two\n" +
         pfx +
         "func_two:\n        movl $2, %eax\n        ret\n"
         "        .section .edata,\"dr\"\n        .long 0\n        .long 0\n"
         "        .short 0, 0\n        .rva dll_name\n        .long 5\n        .long 3\n"
         "        .long 3\n        .rva eat\n        .rva names\n        .rva ordinals\n"
         "eat:\n        .rva " + pfx + "func_one\n        .rva " + pfx +
         "func_two\n        .rva forward_text\n"
         "names:\n        .rva name_fwd\n        .rva name_one\n        .rva name_two\n"
         "ordinals:\n        .short 2, 0, 1\n"
         "dll_name: .asciz \"edata.dll\"\nname_fwd: .asciz \"Forwarded\"\n"
         "name_one: .asciz \"func_one\"\nname_two: .asciz \"func_two\"\n"
         "forward_text: .asciz \"OTHER.target\"\n";
}

// Each export as "ORDINAL NAME SYMBOL+OFFSET".
std::vector<std::string> exports_of(const std::string &image, uint64_t base) {
  std::vector<std::string> rows;
  std::istringstream in(output_of("llvm-readobj --coff-exports " + image));
  std::string ordinal, name;
  for (std::string line; std::getline(in, line);) {
    const size_t o = line.find("Ordinal: "), n = line.find("Name: "), r = line.find("RVA: ");
    if (o != std::string::npos) ordinal = line.substr(o + 9);
    if (n != std::string::npos) name = line.substr(n + 6);
    // The RVA line completes a row, using the ordinal and name read before it. places() gives one
    // string for each RVA, so taking the first element of the result is valid.
    if (r != std::string::npos) {
      const uint64_t rva = std::stoull(line.substr(r + 5), nullptr, 16);
      rows.push_back(ordinal + " " + name + " " + *places(image, base, {rva}).begin());
    }
  }
  return rows;
}

// base is used for both DLLs, and lld-link gets no /base here either, so it must be that linker's
// default for a DLL on the machine.
struct dll_case {
  const char *name, *triple, *machine, *target, *prefix;
  uint64_t base;
};
const dll_case kDllCases[] = {
    {"x86_64", "x86_64-pc-windows-msvc", "x64", "pei-x86-64", "", 0x180000000},
    {"i386", "i686-pc-windows-msvc", "x86", "pei-i386", "_", 0x10000000},
};

class PeLinkExports : public ::testing::TestWithParam<dll_case> {};

TEST_P(PeLinkExports, DllWithAnEdataInputExportsWhatLldLinksDoes) {
  const dll_case &c = GetParam();
  const std::string p = std::string("ex_") + c.name;
  std::ofstream(path(p + ".s")) << edata_source(c.prefix);
  ASSERT_TRUE(run(std::string("llvm-mc -triple ") + c.triple + " -filetype=obj " + p + ".s -o " +
                  p + ".obj && python3 '" + kScripts + "obj2pei.py' " + p + ".obj " + p + ".pei"));
  // /noentry is needed because the source defines no entry point. /safeseh:no lets lld-link accept
  // the x86 object, which carries no mark of being SEH compatible.
  ASSERT_TRUE(run(std::string("lld-link /dll /machine:") + c.machine +
                  " /nodefaultlib /noentry /safeseh:no /debug:symtab /out:" + p + "_lld.dll " + p +
                  ".obj >/dev/null"));
  // The null entry is the counterpart of /noentry above.
  image_plan plan{c.target, c.base, nullptr};
  plan.groups = {".text", ".edata"};
  plan.dll = true;
  std::vector<std::string> reports;
  ASSERT_TRUE(link_mixed(plan, {p + ".pei"}, (p + ".dll").c_str(), reports));
  const std::vector<std::string> want = exports_of(p + "_lld.dll", c.base);
  // The reference is checked first: if lld-link's DLL gave no rows, two empty lists would compare
  // equal. The count also makes want[2] valid.
  ASSERT_EQ(want.size(), 3u);
  // Pins the forwarded export by value: its row must name the forwarder text itself, at offset 0,
  // and not code.
  EXPECT_EQ(want[2], "7 Forwarded forward_text+0");
  EXPECT_EQ(exports_of(p + ".dll", c.base), want);
  EXPECT_NE(output_of("llvm-readobj --file-headers " + p + ".dll").find("IMAGE_FILE_DLL"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Targets, PeLinkExports, ::testing::ValuesIn(kDllCases),
                         [](const ::testing::TestParamInfo<dll_case> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
