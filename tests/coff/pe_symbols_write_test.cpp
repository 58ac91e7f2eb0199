// Writing COFF symbol tables, relocations and string tables: clang objects
// for four Windows triples, converted to pei objects, copied by kel-copy,
// converted back and compared with the originals by llvm-readobj; lld-link
// links the copies into the same code; the symbol order, name placement
// and the relocation-count overflow record of the writer.

#include <algorithm>
#include <set>

#include "support.h"

namespace {

using namespace pe_test;

const std::string kel_copy = std::string(KEL_BINARY_DIR) + "/examples/kel-copy/kel-copy";
const std::string obj2pei = "python3 '" KEL_SOURCE_DIR "/tests/coff/obj2pei.py' ";
const std::string pei2obj = "python3 '" KEL_SOURCE_DIR "/tests/coff/pei2obj.py' ";

const char kCSource[] =
    "int counter = 3;\n"
    "int zeros[16];\n"
    "static int hidden(int x) { return x * counter; }\n"
    "extern int ext_func(int);\n"
    "__declspec(noinline) int visible(int y) { return hidden(y) + ext_func(y); }\n"
    "const char *message = \"hello world, a string\";\n"
    "int a_long_function_name_beyond_eight(void) { return 42 + zeros[3]; }\n";

const char kCxxSource[] =
    "template <class T> struct box {\n"
    "  T v;\n"
    "  __declspec(noinline) T get() const { return v + 1; }\n"
    "};\n"
    "inline int shared_inline(int x) { return x * 7; }\n"
    "int use(int y) { box<int> b{y}; return b.get() + shared_inline(y); }\n"
    "extern \"C\" int c_entry(void) { return use(3); }\n";

// The symbols as llvm-readobj prints them, one record each, sections by
// name: section numbers move when empty sections lose their headers.  A
// symbol of a section whose number is in MOVED names MOVED_TO instead.
std::multiset<std::string> symbols(const std::string &file, const std::set<int> &moved = {},
                                   const std::string &moved_to = "") {
  std::multiset<std::string> out;
  std::istringstream in(output_of("llvm-readobj --symbols " + file));
  std::string line, record;
  bool in_symbol = false, first_section = true;
  while (std::getline(in, line)) {
    if (line == "  Symbol {") {
      if (in_symbol) out.insert(record);
      record.clear();
      in_symbol = true;
      first_section = true;
      continue;
    }
    const size_t b = line.find_first_not_of(' ');
    if (!in_symbol || b == std::string::npos || line == "]") continue;
    line = line.substr(b);
    if (line.rfind("Number: ", 0) == 0) continue;  // an associated section's number
    if (line.rfind("Section: ", 0) == 0 && first_section) {
      first_section = false;
      const size_t paren = line.rfind(" (");
      const int number = std::atoi(line.c_str() + paren + 2);
      line = moved.count(number) ? "Section: " + moved_to : line.substr(0, paren);
    }
    record += "|" + line;
  }
  if (in_symbol) out.insert(record);
  return out;
}

// Relocations by section name: offset, type and symbol.
std::multiset<std::string> relocations(const std::string &file) {
  std::multiset<std::string> out;
  std::istringstream in(output_of("llvm-readobj -r " + file));
  std::string line, section;
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    line = line.substr(b);
    if (line.rfind("Section (", 0) == 0) {
      section = line.substr(line.find(')') + 2);
      continue;
    }
    if (line.rfind("0x", 0) != 0) continue;
    out.insert(section + " " + line.substr(0, line.rfind(" (")));
  }
  return out;
}

// The numbers of the sections of FILE that have no contents.
std::set<int> empty_sections(const std::string &file) {
  std::set<int> numbers;
  int n = 0;
  for (const ref_section &s : reference_sections(file)) {
    ++n;
    if (s.raw_size == 0) numbers.insert(n);
  }
  return numbers;
}

struct copy_case {
  const char *triple;
  bool cxx;
  const char *name;
};

const copy_case kObjects[] = {
    {"x86_64-pc-windows-msvc", false, "x64_msvc_c"},
    {"x86_64-pc-windows-msvc", true, "x64_msvc_cxx"},
    {"i686-pc-windows-msvc", false, "x86_msvc_c"},
    {"i686-pc-windows-msvc", true, "x86_msvc_cxx"},
    {"x86_64-w64-mingw32", false, "x64_mingw_c"},
    {"x86_64-w64-mingw32", true, "x64_mingw_cxx"},
    {"i686-w64-mingw32", false, "x86_mingw_c"},
    {"i686-w64-mingw32", true, "x86_mingw_cxx"},
};

// Compiles CASE's source and makes its pei object; the name of the .obj.
std::string compile(const copy_case &c, const std::string &flags) {
  const std::string base = std::string(c.name);
  const std::string src = base + (c.cxx ? ".cpp" : ".c");
  {
    std::ofstream f(path(src));
    f << (c.cxx ? kCxxSource : kCSource);
  }
  if (!run(std::string(c.cxx ? "clang++" : "clang") + " --target=" + c.triple + " " + flags +
           " -fno-addrsig -c " + src + " -o " + base + ".obj") ||
      !run(obj2pei + base + ".obj " + base + ".pei"))
    return "";
  return base + ".obj";
}

class PeObjectCopy : public ::testing::TestWithParam<copy_case> {};

TEST_P(PeObjectCopy, SymbolsAndRelocationsReadBackAsTheOriginal) {
  const copy_case &c = GetParam();
  const std::string obj = compile(c, "-O1 -g -gdwarf-4");
  ASSERT_FALSE(obj.empty());
  const std::string base = c.name;
  ASSERT_TRUE(run(kel_copy + " " + base + ".pei " + base + ".copy.pei"));
  ASSERT_TRUE(run(pei2obj + base + ".copy.pei " + base + ".copy.obj"));
  const std::string copy = base + ".copy.obj";

  // Empty sections get no header, so their symbols name section 1 in the
  // copy.
  const std::string first = reference_sections(copy).at(0).name;
  EXPECT_EQ(symbols(copy), symbols(obj, empty_sections(obj), first));
  EXPECT_EQ(relocations(copy), relocations(obj));

  // Long section names went through the string table.
  const std::string sections = output_of("llvm-readobj --sections " + copy);
  EXPECT_NE(sections.find("Name: .debug_info (2F"), std::string::npos) << sections;

  // Once the empty sections are gone, which the first copy's header
  // space still counts, copies are the same file.
  ASSERT_TRUE(run(kel_copy + " " + base + ".copy.pei " + base + ".again.pei"));
  ASSERT_TRUE(run(kel_copy + " " + base + ".again.pei " + base + ".third.pei"));
  EXPECT_EQ(read_bytes(base + ".again.pei"), read_bytes(base + ".third.pei"));
}

INSTANTIATE_TEST_SUITE_P(Triples, PeObjectCopy, ::testing::ValuesIn(kObjects),
                         [](const auto &info) { return std::string(info.param.name); });

// The instructions of an image without addresses, padding or branch
// targets: what a relinked copy must share with the original's link.
std::string code_of(const std::string &image) {
  std::string out;
  std::istringstream in(output_of("llvm-objdump -d --no-show-raw-insn --no-leading-addr " +
                                  image + " | sed 1,3d"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("int3") != std::string::npos || line.find("...") != std::string::npos ||
        line.find("addb\t%al, (%eax)") != std::string::npos || line.empty())
      continue;
    const size_t hex = line.find("0x");
    out += (hex != std::string::npos ? line.substr(0, hex) : line) + "\n";
  }
  return out;
}

TEST(PeObjectCopy, LldLinkLinksTheCopiesIntoTheSameCode) {
  // i386 objects: x64 code would bring a .pdata, whose size the writer
  // rounds up to the file alignment of a pei object.
  const copy_case c{"i686-pc-windows-msvc", true, "relink"};
  ASSERT_FALSE(compile(c, "-O1").empty());
  {
    std::ofstream f(path("relink-main.cpp"));
    f << "extern \"C\" int c_entry(void);\n"
         "extern \"C\" int mainCRTStartup(void) { return c_entry(); }\n";
  }
  ASSERT_TRUE(run("clang++ --target=i686-pc-windows-msvc -O1 -c relink-main.cpp -o relink-main.obj"));
  ASSERT_TRUE(run(kel_copy + " relink.pei relink.copy.pei"));
  ASSERT_TRUE(run(pei2obj + "relink.copy.pei relink.copy.obj"));
  const std::string link =
      "lld-link /nologo /nodefaultlib /subsystem:console /entry:mainCRTStartup relink-main.obj ";
  ASSERT_TRUE(run(link + "relink.obj /out:relink-original.exe"));
  ASSERT_TRUE(run(link + "relink.copy.obj /out:relink-copy.exe"));
  const std::string original = code_of("relink-original.exe");
  EXPECT_NE(original.find("retl"), std::string::npos) << original;
  EXPECT_EQ(code_of("relink-copy.exe"), original);
}

TEST(PeObjectCopy, SeventyThousandRelocationsGetTheCountRecord) {
  {
    std::ofstream f(path("many.s"));
    f << ".globl target\n.data\ntarget: .long 0\n.text\n";
    for (int i = 0; i < 70000; ++i) f << ".long target\n";
  }
  ASSERT_TRUE(run("llvm-mc -triple=x86_64-pc-windows-msvc -filetype=obj many.s -o many.obj"));
  ASSERT_TRUE(run(obj2pei + "many.obj many.pei"));
  ASSERT_TRUE(run(kel_copy + " many.pei many.copy.pei"));
  ASSERT_TRUE(run(pei2obj + "many.copy.pei many.copy.obj"));
  const std::string sections = output_of("llvm-readobj --sections many.copy.obj");
  EXPECT_NE(sections.find("IMAGE_SCN_LNK_NRELOC_OVFL"), std::string::npos) << sections;
  EXPECT_EQ(output_of("llvm-readobj -r many.copy.obj | grep -c IMAGE_REL_AMD64_ADDR32"),
            "70000\n");
  EXPECT_EQ(relocations("many.copy.obj"), relocations("many.obj"));
}

TEST(PeImageCopy, SymbolTableOfADwarfImageIsKept) {
  for (const image_kind &k : {image_kind{"sdw64.exe", "x86_64-pc-windows-msvc",
                                         "/debug:dwarf /Brepro", "pei-x86-64", false},
                              image_kind{"sdw86.exe", "i686-pc-windows-msvc",
                                         "/debug:dwarf /Brepro", "pei-i386", false}}) {
    SCOPED_TRACE(k.file);
    ASSERT_TRUE(build(k));
    const std::string copy = std::string(k.file) + ".copy";
    ASSERT_TRUE(run(kel_copy + " " + k.file + " " + copy));
    EXPECT_EQ(symbols(copy), symbols(k.file));
    // The debugging information still maps the functions.
    const std::string ask = " --obj=";
    for (const char *fn : {"main", "api"}) {
      const std::string addr = output_of("llvm-nm " + std::string(k.file) + " | awk '$3 == \"" +
                                         fn + "\" || $3 == \"_" + fn + "\" {print \"0x\" $1}'");
      ASSERT_FALSE(addr.empty()) << fn;
      EXPECT_EQ(output_of("llvm-symbolizer" + ask + copy + " " + addr),
                output_of("llvm-symbolizer" + ask + k.file + " " + addr));
    }
    const std::string again = std::string(k.file) + ".again";
    ASSERT_TRUE(run(kel_copy + " " + copy + " " + again));
    EXPECT_EQ(read_bytes(copy), read_bytes(again));
  }
}

// ---- The writer's order and names, through the library ----

struct made_symbol {
  const char *name;
  uint32_t flags;
  int section;  // index into the made sections, -1 undefined
};

// Writes a pei-x86-64 object with one .text section and SYMBOLS; the
// symbols as llvm-readobj reads them back from its .obj form, in order.
std::vector<std::pair<std::string, std::string>> write_symbols(
    const std::string &file, const std::vector<made_symbol> &syms) {
  std::vector<std::pair<std::string, std::string>> out;
  kel *obj = kel_openw(path(file + ".pei").c_str(), "pei-x86-64");
  if (obj == nullptr || !kel_set_format(obj, kel_format_object)) return out;
  kel_section *text =
      kel_make_section_with_flags(obj, ".text", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE |
                                                    KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY);
  kel_set_section_size(obj, text, 16);
  std::vector<kel_symbol *> table;
  for (const made_symbol &m : syms) {
    kel_symbol *s = obj->target->make_empty_symbol(obj);
    s->name = m.name;
    s->flags = m.flags;
    s->section = m.section < 0 ? kel_und_section_ptr : text;
    s->value = 0;
    table.push_back(s);
  }
  table.push_back(nullptr);
  const uint8_t code[16] = {0xc3};
  const bool ok = kel_set_symtab(obj, table.data(), static_cast<unsigned>(syms.size())) &&
                  kel_set_section_contents(obj, text, code, 0, sizeof code);
  if (!kel_close(obj) || !ok) return out;
  if (!run(pei2obj + file + ".pei " + file + ".obj")) return out;
  for (const auto &[k, v] : fields(output_of("llvm-readobj --symbols " + file + ".obj")))
    if (k == "Name" || k == "StorageClass") out.emplace_back(k, v);
  return out;
}

TEST(PeSymbolWrite, LocalsAndFunctionsFirstThenDataThenUndefined) {
  const auto back =
      write_symbols("order", {{"undef_a", KEL_SYM_NO_FLAGS, -1},
                              {"data_g", KEL_SYM_GLOBAL, 0},
                              {"func_g", KEL_SYM_GLOBAL | KEL_SYM_FUNCTION, 0},
                              {"local_l", KEL_SYM_LOCAL, 0},
                              {"undef_kept", KEL_SYM_AMONG_LOCALS, -1}});
  std::vector<std::string> names;
  for (const auto &[k, v] : back)
    if (k == "Name") names.push_back(v);
  EXPECT_EQ(names, (std::vector<std::string>{"func_g", "local_l", "undef_kept", "data_g",
                                             "undef_a"}));
}

TEST(PeSymbolWrite, EightCharacterNamesStayInTheRecord) {
  write_symbols("names", {{"eight_ch", KEL_SYM_GLOBAL | KEL_SYM_FUNCTION, 0},
                          {"nine_char", KEL_SYM_GLOBAL | KEL_SYM_FUNCTION, 0}});
  const std::vector<uint8_t> b = read_bytes("names.obj");
  ASSERT_GE(b.size(), 20u);
  const uint32_t symptr = get<uint32_t>(b, 8);
  ASSERT_EQ(get<uint32_t>(b, 12), 2u);
  ASSERT_GE(b.size(), symptr + 2 * 18 + 4u);
  // The first record holds its name; the second refers to offset 4 of
  // the string table, which holds the name alone.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[symptr]), 8), "eight_ch");
  EXPECT_EQ(get<uint32_t>(b, symptr + 18), 0u);
  EXPECT_EQ(get<uint32_t>(b, symptr + 18 + 4), 4u);
  const size_t strings = symptr + 2 * 18;
  EXPECT_EQ(get<uint32_t>(b, strings), 4u + 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[strings + 4])), "nine_char");

  // With no long names the string table is its length word alone.
  write_symbols("short", {{"short", KEL_SYM_GLOBAL | KEL_SYM_FUNCTION, 0}});
  const std::vector<uint8_t> s = read_bytes("short.obj");
  ASSERT_GE(s.size(), 20u);
  const uint32_t sp = get<uint32_t>(s, 8);
  ASSERT_EQ(s.size(), sp + 18 + 4u);
  EXPECT_EQ(get<uint32_t>(s, sp + 18), 4u);
}

}  // namespace
