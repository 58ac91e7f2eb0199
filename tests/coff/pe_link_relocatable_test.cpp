// Relocatable links of pei objects through the library: the output, made
// a COFF object again by pei2obj.py, read by llvm-readobj and by a reader
// of its symbol records here.  The output keeps the inputs' relocations,
// and lld-link links it into the code of its direct link of the inputs.
// A section of 70 000 relocations keeps them
// all behind the overflow record; stripping keeps the symbols relocations
// need; file symbols and ".bf" symbols chain across inputs; a tag type
// two inputs define alike is written once.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>

#include "pe-link-fixture.h"
#include "tests/common/param-name.h"

namespace {

using namespace pe_test;
using namespace pe_link_fixture;

const std::string kScripts = KEL_SOURCE_DIR "/tests/coff/";

image_plan relocatable_plan(unsigned strip = KEL_LINK_STRIP_NONE) {
  image_plan s{"pei-x86-64", 0, nullptr};
  s.groups = {".text", ".rdata", ".data"};
  s.relocatable = true;
  s.strip = strip;
  return s;
}

bool to_pei(const std::string &obj, const std::string &pei) {
  return run("python3 '" + kScripts + "obj2pei.py' " + obj + " " + pei);
}
bool to_obj(const std::string &pei, const std::string &obj) {
  return run("python3 '" + kScripts + "pei2obj.py' " + pei + " " + obj);
}

// One symbol-table record of a COFF object: a symbol, or an aux record
// read as its four leading words.
struct record {
  std::string name;
  uint32_t value = 0;
  int16_t section = 0;
  uint8_t storage_class = 0, aux_count = 0;
  bool aux = false;
  uint32_t words[4]{};
};
std::vector<record> records(const std::string &file) {
  const std::vector<uint8_t> b = read_bytes(file);
  std::vector<record> v;
  if (b.size() < 20) return v;
  const uint32_t symptr = get<uint32_t>(b, 8), nsyms = get<uint32_t>(b, 12);
  const uint64_t strings = symptr + uint64_t{nsyms} * 18;
  if (strings > b.size()) return v;
  for (uint32_t i = 0; i < nsyms;) {
    const size_t o = symptr + size_t{i} * 18;
    record r;
    if (get<uint32_t>(b, o) == 0) {
      const size_t at = strings + get<uint32_t>(b, o + 4);
      if (at < b.size()) r.name = reinterpret_cast<const char *>(&b[at]);
    } else {
      r.name.assign(reinterpret_cast<const char *>(&b[o]), 8);
      r.name = r.name.substr(0, r.name.find('\0'));
    }
    r.value = get<uint32_t>(b, o + 8);
    r.section = static_cast<int16_t>(get<uint16_t>(b, o + 12));
    r.storage_class = b[o + 16];
    r.aux_count = b[o + 17];
    v.push_back(r);
    for (unsigned k = 0; k < r.aux_count && i + 1 + k < nsyms; ++k) {
      record a;
      a.aux = true;
      for (int w = 0; w < 4; ++w) a.words[w] = get<uint32_t>(b, o + 18 * (k + 1) + 4 * w);
      v.push_back(a);
    }
    i += 1 + r.aux_count;
  }
  return v;
}

// Each relocation of a COFF object as "TYPE SYMBOL", by llvm-readobj -r.
std::multiset<std::string> relocations_of(const std::string &obj) {
  std::multiset<std::string> v;
  std::istringstream in(output_of("llvm-readobj -r " + obj));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string at, type, sym;
    if (f >> at >> type >> sym && at.rfind("0x", 0) == 0) v.insert(type + " " + sym);
  }
  return v;
}

// The code of IMAGE without addresses, displacements, encodings and
// padding, as
// "FUNCTION: instruction" lines, sorted.
std::vector<std::string> code_of(const std::string &image) {
  std::vector<std::string> v;
  std::istringstream in(
      output_of("llvm-objdump -d --no-leading-addr " + image));
  std::string fn;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line[0] == '<' && line.back() == ':') {
      fn = line;
      continue;
    }
    size_t b = line.find_first_not_of(" \t");
    if (fn.empty() || b == std::string::npos) continue;
    // "48 8b 05 ...<tab>movq ...": padding is int3 or nop fill, or zero
    // bytes (the first of them may run into what follows).
    const size_t tab = line.find('\t', b);
    if (tab == std::string::npos) continue;
    const std::string bytes = line.substr(b, tab - b);
    std::string insn = line.substr(tab + 1);
    if (bytes.rfind("00", 0) == 0 || insn.rfind("int3", 0) == 0 || insn.rfind("nop", 0) == 0)
      continue;
    // Addresses and displacements differ with the layout.
    std::string norm;
    for (size_t i = 0; i < insn.size();) {
      if (insn.compare(i, 2, "0x") == 0) {
        norm += "N";
        i += 2;
        while (i < insn.size() && std::isxdigit(static_cast<unsigned char>(insn[i]))) ++i;
      } else if (std::isdigit(static_cast<unsigned char>(insn[i])) && i > 0 &&
                 (insn[i - 1] == ' ' || insn[i - 1] == '\t' || insn[i - 1] == '-' ||
                  insn[i - 1] == '$')) {
        norm += "N";
        while (i < insn.size() && std::isdigit(static_cast<unsigned char>(insn[i]))) ++i;
      } else {
        norm += insn[i++];
      }
    }
    v.push_back(fn + " " + norm);
  }
  std::sort(v.begin(), v.end());
  return v;
}

const char kRelMain[] = R"(
int helper(int);
int other(int);
static int counter = 4;
int *counter_ptr = &counter;
int (*table[3])(int) = {helper, other, 0};
const char *names[2] = {"first", "second"};
int mainCRTStartup(void) {
  int s = 0;
  for (int i = 0; table[i] != 0; ++i) s += table[i](i);
  return s + *counter_ptr + names[1][0];
}
)";
const char kRelHelp[] = R"(
static int value = 5;
int helper(int x) { return x + value; }
int other(int x) { static const char *msg = "other"; return x * 2 + msg[0]; }
)";

TEST(PeLinkRelocatable, OutputKeepsTheInputsRelocationsAndLinksLikeThem) {
  std::string objs;
  for (const auto &[n, text] : {std::pair{"rm", kRelMain}, std::pair{"rh", kRelHelp}}) {
    std::ofstream(path(std::string(n) + ".c")) << text;
    ASSERT_TRUE(run(std::string("clang --target=x86_64-pc-windows-msvc -O1 -fno-addrsig -c ") + n +
                    ".c -o " + n + ".obj"));
    ASSERT_TRUE(to_pei(std::string(n) + ".obj", std::string(n) + ".pei"));
    objs += std::string(" ") + n + ".obj";
  }
  image_plan plan = relocatable_plan();
  plan.groups = {".text", ".rdata", ".data", ".pdata", ".xdata"};
  std::vector<std::string> reports;
  ASSERT_TRUE(link_mixed(plan, {"rm.pei", "rh.pei"}, "rmh.pei", reports));
  ASSERT_TRUE(to_obj("rmh.pei", "rmh.obj"));
  std::multiset<std::string> want = relocations_of("rm.obj");
  want.merge(relocations_of("rh.obj"));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(relocations_of("rmh.obj"), want);
  const std::string lld = "lld-link /machine:x64 /nodefaultlib /subsystem:console "
                          "/entry:mainCRTStartup /debug:symtab ";
  ASSERT_TRUE(run(lld + "/out:rdirect.exe" + objs + " >/dev/null"));
  ASSERT_TRUE(run(lld + "/out:rviar.exe rmh.obj >/dev/null"));
  const std::vector<std::string> direct = code_of("rdirect.exe");
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(code_of("rviar.exe"), direct);
}

TEST(PeLinkRelocatable, SeventyThousandRelocationsKeepTheOverflowRecord) {
  {
    std::ofstream f(path("many.s"));
    f << "        .data\n        .globl many\nmany:\n";
    for (int i = 0; i < 70000; ++i) f << "        .quad target\n";
    f << "        .text\n        .globl target\ntarget:\n        ret\n";
  }
  ASSERT_TRUE(run("llvm-mc -triple x86_64-pc-windows-msvc -filetype=obj many.s -o many.obj"));
  ASSERT_TRUE(to_pei("many.obj", "many.pei"));
  std::vector<std::string> reports;
  ASSERT_TRUE(link_mixed(relocatable_plan(), {"many.pei"}, "manyr.pei", reports));
  EXPECT_TRUE(reports.empty());
  ASSERT_TRUE(to_obj("manyr.pei", "manyr.obj"));
  // The header counts 0xFFFF and flags the overflow; the first record
  // holds the count + 1; the relocations all follow it.
  const std::vector<uint8_t> b = read_bytes("manyr.obj");
  const uint16_t nsec = get<uint16_t>(b, 2), opt = get<uint16_t>(b, 16);
  bool found = false;
  for (uint16_t i = 0; i < nsec; ++i) {
    const size_t o = 20 + opt + 40 * size_t{i};
    if (std::string(reinterpret_cast<const char *>(&b[o])) != ".data") continue;
    found = true;
    EXPECT_EQ(get<uint16_t>(b, o + 32), 0xffffu);
    EXPECT_NE(get<uint32_t>(b, o + 36) & 0x01000000u, 0u);
    EXPECT_EQ(get<uint32_t>(b, get<uint32_t>(b, o + 24)), 70001u);
  }
  EXPECT_TRUE(found);
  const std::string rel = output_of("llvm-readobj -r manyr.obj");
  size_t n = 0;
  for (size_t at = rel.find("IMAGE_REL_AMD64_ADDR64 target"); at != std::string::npos;
       at = rel.find("IMAGE_REL_AMD64_ADDR64 target", at + 1))
    ++n;
  EXPECT_EQ(n, 70000u);
}

// The yaml2obj input NAME: a file symbol, a section, the tag "pt" (two
// members and .eos), a static "sv_NAME" of that type, a function and its
// ".bf", whose end index waits for the next one.
std::string tagged_input(const std::string &name) {
  auto sym = [](const std::string &n, int value, int sec, const char *type, const char *cls,
                const std::string &aux) {
    return "  - Name: " + n + "\n    Value: " + std::to_string(value) +
           "\n    SectionNumber: " + std::to_string(sec) + "\n    SimpleType: " + type +
           "\n    ComplexType: IMAGE_SYM_DTYPE_NULL\n    StorageClass: " + cls + "\n" + aux;
  };
  auto fn_aux = [](int tag, int size, int end) {
    return "    FunctionDefinition:\n      TagIndex: " + std::to_string(tag) +
           "\n      TotalSize: " + std::to_string(size) +
           "\n      PointerToLinenumber: 0\n      PointerToNextFunction: " + std::to_string(end) +
           "\n";
  };
  std::string y =
      "--- !COFF\nheader:\n  Machine: IMAGE_FILE_MACHINE_AMD64\n  Characteristics: [ ]\n"
      "sections:\n  - Name: .text\n    Characteristics: [ IMAGE_SCN_CNT_CODE, "
      "IMAGE_SCN_MEM_EXECUTE, IMAGE_SCN_MEM_READ ]\n    Alignment: 16\n    SectionData: C3C3\n"
      "symbols:\n";
  y += sym(".file", 0, -2, "IMAGE_SYM_TYPE_NULL", "IMAGE_SYM_CLASS_FILE",
           "    File: " + name + ".c\n");
  y += sym(".text", 0, 1, "IMAGE_SYM_TYPE_NULL", "IMAGE_SYM_CLASS_STATIC",
           "    SectionDefinition:\n      Length: 2\n      NumberOfRelocations: 0\n"
           "      NumberOfLinenumbers: 0\n      CheckSum: 0\n      Number: 0\n");
  y += sym("pt", 0, -2, "IMAGE_SYM_TYPE_STRUCT", "IMAGE_SYM_CLASS_STRUCT_TAG", fn_aux(0, 8, 10));
  y += sym("x", 0, -2, "IMAGE_SYM_TYPE_INT", "IMAGE_SYM_CLASS_MEMBER_OF_STRUCT", "");
  y += sym("y", 4, -2, "IMAGE_SYM_TYPE_INT", "IMAGE_SYM_CLASS_MEMBER_OF_STRUCT", "");
  y += sym(".eos", 8, -2, "IMAGE_SYM_TYPE_NULL", "IMAGE_SYM_CLASS_END_OF_STRUCT", fn_aux(4, 8, 0));
  y += sym("sv_" + name, 0, 1, "IMAGE_SYM_TYPE_STRUCT", "IMAGE_SYM_CLASS_STATIC", fn_aux(4, 8, 0));
  y += "  - Name: f_" + name +
       "\n    Value: 0\n    SectionNumber: 1\n    SimpleType: IMAGE_SYM_TYPE_NULL\n"
       "    ComplexType: IMAGE_SYM_DTYPE_FUNCTION\n    StorageClass: IMAGE_SYM_CLASS_EXTERNAL\n";
  y += sym(".bf", 0, 1, "IMAGE_SYM_TYPE_NULL", "IMAGE_SYM_CLASS_FUNCTION",
           "    bfAndefSymbol:\n      Linenumber: 1\n      PointerToNextFunction: 0\n");
  return y;
}

TEST(PeLinkRelocatable, FileAndBfSymbolsChainAndTagTypesAreWrittenOnce) {
  for (const char *n : {"ta", "tb"}) {
    std::ofstream(path(std::string(n) + ".yaml")) << tagged_input(n);
    ASSERT_TRUE(run(std::string("yaml2obj ") + n + ".yaml -o " + n + ".obj"));
    ASSERT_TRUE(to_pei(std::string(n) + ".obj", std::string(n) + ".pei"));
  }
  std::vector<std::string> reports;
  ASSERT_TRUE(link_mixed(relocatable_plan(), {"ta.pei", "tb.pei"}, "tab.pei", reports));
  ASSERT_TRUE(to_obj("tab.pei", "tab.obj"));
  const std::vector<record> r = records("tab.obj");
  std::vector<size_t> files, bfs, tags;
  size_t sv_a = 0, sv_b = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i].aux) continue;
    if (r[i].storage_class == C_FILE) files.push_back(i);
    if (r[i].storage_class == C_FCN && r[i].name == ".bf") bfs.push_back(i);
    if (r[i].storage_class == C_STRTAG && r[i].name == "pt") tags.push_back(i);
    if (r[i].name == "sv_ta") sv_a = i;
    if (r[i].name == "sv_tb") sv_b = i;
  }
  // The first file record points at the second, and the first .bf's end
  // index at the second .bf, which waits for none.
  ASSERT_EQ(files.size(), 2u) << output_of("llvm-readobj --symbols tab.obj");
  EXPECT_EQ(r[files[0]].value, files[1]);
  ASSERT_EQ(bfs.size(), 2u);
  EXPECT_EQ(r[bfs[0] + 1].words[3], bfs[1]);
  EXPECT_EQ(r[bfs[1] + 1].words[3], 0u);
  // One tag; both statics refer to it, and its end index is past .eos.
  ASSERT_EQ(tags.size(), 1u) << output_of("llvm-readobj --symbols tab.obj");
  ASSERT_NE(sv_a, 0u);
  ASSERT_NE(sv_b, 0u);
  EXPECT_EQ(r[sv_a + 1].words[0], tags[0]);
  EXPECT_EQ(r[sv_b + 1].words[0], tags[0]);
  EXPECT_EQ(r[tags[0] + 1].words[3], tags[0] + 6);
  EXPECT_EQ(r[tags[0] + 5].words[0], tags[0]);  // .eos's tag index
}

// A stripped relocatable link writes the symbols its relocations use,
// whatever the strip level, and no others.
TEST(PeLinkRelocatable, StrippingKeepsTheSymbolsRelocationsNeed) {
  std::ofstream(path("sa.c")) << "int used_by_reloc(void);\nint unreferenced(void) { return 1; }\n"
                                 "int caller(void) { return used_by_reloc() + 2; }\n";
  std::ofstream(path("sb.c")) << "int used_by_reloc(void) { return 3; }\n";
  for (const char *n : {"sa", "sb"}) {
    ASSERT_TRUE(run(std::string("clang --target=x86_64-pc-windows-msvc -O1 -fno-addrsig -c ") + n +
                    ".c -o " + n + ".obj"));
    ASSERT_TRUE(to_pei(std::string(n) + ".obj", std::string(n) + ".pei"));
  }
  std::vector<std::string> reports;
  ASSERT_TRUE(
      link_mixed(relocatable_plan(KEL_LINK_STRIP_ALL), {"sa.pei", "sb.pei"}, "sr.pei", reports));
  ASSERT_TRUE(to_obj("sr.pei", "sr.obj"));
  std::vector<std::string> names;
  for (const record &x : records("sr.obj"))
    if (!x.aux) names.push_back(x.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "used_by_reloc"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "unreferenced"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "caller"), names.end());
  const std::string rel = output_of("llvm-readobj -r sr.obj");
  EXPECT_NE(rel.find("IMAGE_REL_AMD64_REL32 used_by_reloc"), std::string::npos) << rel;
}

}  // namespace
