// Symbols, COMDAT sections and relocations of pei objects (clang objects
// behind an image prefix, made by obj2pei.py) and of images, compared
// with llvm-readobj on the original objects and llvm-nm on the images;
// malformed symbol and relocation tables.

#include <cstring>

#include "kel/reloc.h"
#include "kel/symbol.h"
#include "support.h"

namespace {

using namespace pe_test;

// One clang object kind, converted to a pei object.
struct object_kind {
  // Also serves as the gtest parameter name, so it must be unique and hold only letters, digits or
  // underscores.
  const char *name;    // base name in the scratch directory
  const char *triple;  // clang target
  const char *lang;    // "c" or "c++"
  const char *target;  // expected target
};

// Tests below pick entries by position: 0 and 2 are the 64-bit and 32-bit C objects, 1 is the
// 64-bit C++ one. New kinds belong at the end, or those tests run on another object.
constexpr object_kind kObjects[] = {
    {"c64", "x86_64-pc-windows-msvc", "c", "pei-x86-64"},
    {"cxx64", "x86_64-pc-windows-msvc", "c++", "pei-x86-64"},
    {"c32", "i686-pc-windows-msvc", "c", "pei-i386"},
    {"cxx32", "i686-pc-windows-msvc", "c++", "pei-i386"},
    {"gc64", "x86_64-w64-mingw32", "c", "pei-x86-64"},
    {"gcxx64", "x86_64-w64-mingw32", "c++", "pei-x86-64"},
    {"gc32", "i686-w64-mingw32", "c", "pei-i386"},
    {"gcxx32", "i686-w64-mingw32", "c++", "pei-i386"},
};

// Mixes initialized and zeroed data, undefined data and function references, a static function and
// a weak one, so the symbol tests meet several storage classes and the code has relocations to
// compare.
const char kCSource[] =
    "int counter = 3;\n"
    "int zeros[100];\n"
    "extern int ext_data;\n"
    "extern int ext_fn(int);\n"
    "static int hidden(int x) { return x * 2; }\n"
    "const char text[] = \"hello, object\";\n"
    "int *where(void) { return &ext_data; }\n"
    "__attribute__((weak)) int weakfn(int x) { return x; }\n"
    "int main(void) { return zeros[2] + text[1] + hidden(counter) + ext_fn(1) + weakfn(2); }\n";

// The template instances, the inline function and the virtual table are emitted as COMDAT
// sections. The COMDAT test requires at least one from each C++ kind.
const char kCxxSource[] =
    "template <class T> T twice(T x) { return x + x; }\n"
    "inline int inl(int a) { return a * 3; }\n"
    "struct S { virtual int f() { return 1; } };\n"
    "int use(int v) { S s; return twice(v) + twice<long>(v) + inl(v) + s.f(); }\n";

// Builds an object once per process and remembers the result by name, failures included. Later
// calls return the stored answer without running clang again, so a failed build fails each test
// that asks for it.
bool build_object(const object_kind &k) {
  static std::map<std::string, bool> done;
  auto it = done.find(k.name);
  if (it != done.end()) return it->second;
  const bool cxx = std::strcmp(k.lang, "c++") == 0;
  const std::string src = std::string(k.name) + (cxx ? ".cpp" : ".c");
  {
    // The inner scope closes the stream, which flushes the source to disk before clang reads it.
    std::ofstream f(path(src));
    f << (cxx ? kCxxSource : kCSource);
  }
  // The converter runs only if clang succeeded, since it reads the .obj. Both files are kept: the
  // .pei is what the library opens, the .obj is what llvm-readobj describes. Debug info brings
  // section names longer than 8 characters, such as .debug_info, which need the string table; the
  // patches that damage that table rely on this. -fno-addrsig keeps clang's address-significance
  // table out of the object.
  const bool ok =
      run(std::string("clang --target=") + k.triple + " -fno-addrsig -g -gdwarf-4 -c " +
          src + " -o " + k.name + ".obj") &&
      run(std::string("python3 '" KEL_SOURCE_DIR "/tests/coff/obj2pei.py' ") + k.name +
          ".obj " + k.name + ".pei");
  done[k.name] = ok;
  return ok;
}

// A symbol as llvm-readobj prints it.
struct ref_symbol {
  std::string name;
  uint64_t value = 0;
  // Counts sections from 1; 0 is undefined, -1 absolute and -2 debug.
  int section = 0;
  unsigned type = 0;
  unsigned sclass = 0;
  unsigned aux = 0;
  // The section definition, when the symbol has one.
  bool has_scn = false;
  uint64_t length = 0, relocs = 0, lines = 0, checksum = 0, number = 0, selection = 0;
};

// Reads the number in the last parentheses, or the whole text when there are none. ".text (1)"
// hands "1)" to number(), so the closing parenthesis is left for number() to stop at. Searching
// from the end keeps a parenthesis inside a name from being taken.
uint64_t paren_number(const std::string &v) {
  const size_t p = v.rfind('(');
  return p == std::string::npos ? number(v) : number(v.substr(p + 1));
}

// Turns the flat list of key and value pairs into records: a Name starts a new symbol and the
// other keys fill the latest one. Order is kept, since the tests pair these records with the
// library's symbols by index.
std::vector<ref_symbol> reference_symbols(const std::string &file) {
  std::vector<ref_symbol> syms;
  unsigned base = 0;
  for (const auto &[k, v] : fields(output_of("llvm-readobj --symbols " + file))) {
    if (k == "Name") {
      syms.emplace_back();
      syms.back().name = v;
    } else if (syms.empty()) {
      // Pairs printed before the first symbol describe the file and have no record to go to.
      continue;
    } else if (k == "Value") {
      syms.back().value = number(v);
    } else if (k == "Section") {
      const std::string s = v;
      // The special sections are matched by prefix and mapped to their signed numbers. Any other
      // value is a section name with its number in parentheses.
      syms.back().section = s.rfind("IMAGE_SYM_UNDEFINED", 0) == 0  ? 0
                            : s.rfind("IMAGE_SYM_ABSOLUTE", 0) == 0 ? -1
                            : s.rfind("IMAGE_SYM_DEBUG", 0) == 0    ? -2
                                                                    : static_cast<int>(paren_number(s));
    } else if (k == "BaseType") {
      base = static_cast<unsigned>(paren_number(v));
    } else if (k == "ComplexType") {
      // Relies on BaseType being printed before ComplexType. The complex type goes above the low
      // four bits: base 0 with complex 2 gives 0x20, the function type tested for below.
      syms.back().type = base | static_cast<unsigned>(paren_number(v)) << 4;
    } else if (k == "StorageClass") {
      syms.back().sclass = static_cast<unsigned>(paren_number(v));
    } else if (k == "AuxSymbolCount") {
      syms.back().aux = static_cast<unsigned>(number(v));
    } else if (k == "FileName") {
      // Replaces the symbol's own name with the one from its aux record, because the library is
      // expected to name a file symbol after the file.
      syms.back().name = v;
    } else if (k == "Length") {
      // Length opens the section definition, so seeing it is what marks the symbol as having one.
      syms.back().has_scn = true;
      syms.back().length = number(v);
    } else if (k == "RelocationCount") {
      syms.back().relocs = number(v);
    } else if (k == "LineNumberCount") {
      syms.back().lines = number(v);
    } else if (k == "Checksum") {
      syms.back().checksum = number(v);
    } else if (k == "Number") {
      syms.back().number = number(v);
    } else if (k == "Selection") {
      syms.back().selection = paren_number(v);
    }
  }
  return syms;
}

struct symbol_table {
  std::vector<kel_symbol *> syms;
  // Stays negative when the table could not be read; 0 means a readable table without symbols.
  long count = -1;
};

// Asks for the size first and then fills the array. A failure in either step shows as a negative
// count, with the reason left in kel_get_error().
symbol_table read_symbols(kel *obj) {
  symbol_table t;
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  if (bytes < 0) return t;
  // The bound is in bytes, so 80 bytes of 8-byte pointers give 10 slots, plus one spare. The spare
  // also keeps data() usable when the bound is smaller than one pointer.
  t.syms.resize(static_cast<size_t>(bytes) / sizeof(kel_symbol *) + 1);
  t.count = obj->target->canonicalize_symtab(obj, t.syms.data());
  return t;
}

class PeiObject : public ::testing::TestWithParam<object_kind> {};

// Walks the library's symbols and the reference list in step, so both count and order must agree
// before single fields can be compared. The image prefix must not change anything seen here, as
// the reference comes from the object without it.
TEST_P(PeiObject, SymbolsMatchTheReference) {
  const object_kind &k = GetParam();
  ASSERT_TRUE(build_object(k));
  const std::string pei = std::string(k.name) + ".pei";
  object obj = open(pei);
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object)) << kel_errmsg(kel_get_error());
  EXPECT_STREQ(obj->target->name, k.target);
  symbol_table t = read_symbols(obj.get());
  ASSERT_GE(t.count, 0) << kel_errmsg(kel_get_error());
  const std::vector<ref_symbol> ref = reference_symbols(std::string(k.name) + ".obj");
  // Fatal on a mismatch, because the loop indexes t.syms by the length of the reference list.
  ASSERT_EQ(static_cast<size_t>(t.count), ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    SCOPED_TRACE(ref[i].name);
    kel_symbol *sym = t.syms[i];
    EXPECT_EQ(std::string(sym->name), ref[i].name);
    coff_syment s;
    ASSERT_TRUE(kel_coff_get_syment(obj.get(), sym, &s));
    EXPECT_EQ(s.section_number, ref[i].section);
    EXPECT_EQ(s.type, ref[i].type);
    EXPECT_EQ(s.aux_count, ref[i].aux);
    // Section-class symbols are read as static ones.
    EXPECT_EQ(s.storage_class, ref[i].sclass == C_SECTION ? unsigned{C_STAT} : ref[i].sclass);
    EXPECT_EQ(s.value, ref[i].value);
    // Within a section the generic value equals the raw one, as these object sections start at
    // address 0. File symbols are left out because their value is no place in a section.
    if (ref[i].section > 0 && ref[i].sclass != C_FILE)
      EXPECT_EQ(sym->value, ref[i].value);
    coff_auxent a;
    // Aux indexes run from 0 to count - 1, so the count itself is the first one that must be
    // refused. For a symbol without aux records this asks for index 0.
    EXPECT_FALSE(kel_coff_get_auxent(obj.get(), sym, static_cast<int>(ref[i].aux), &a));
    // The aux record is read through its section-definition layout only when the reference shows a
    // definition and the class is static; under other classes the same bytes can mean something
    // else.
    if (ref[i].has_scn && ref[i].sclass == C_STAT) {
      ASSERT_TRUE(kel_coff_get_auxent(obj.get(), sym, 0, &a));
      EXPECT_EQ(a.scn.scn_length, ref[i].length);
      EXPECT_EQ(a.scn.scn_reloc_count, ref[i].relocs);
      EXPECT_EQ(a.scn.scn_line_count, ref[i].lines);
      EXPECT_EQ(a.scn.scn_checksum, ref[i].checksum);
      EXPECT_EQ(a.scn.scn_associated, ref[i].number);
      EXPECT_EQ(a.scn.scn_selection, ref[i].selection);
    }
    // Flags by class: globals, weak externals, undefined ones, locals.
    if (ref[i].sclass == C_EXT && ref[i].section > 0)
      EXPECT_NE(sym->flags & KEL_SYM_GLOBAL, 0u);
    // An undefined external with a nonzero value is a common symbol, the value being its size, so
    // it is not expected in the undefined section.
    if (ref[i].sclass == C_EXT && ref[i].section == 0 && ref[i].value == 0)
      EXPECT_TRUE(kel_is_und_section(sym->section));
    if (ref[i].sclass == C_NT_WEAK) EXPECT_NE(sym->flags & KEL_SYM_WEAK, 0u);
    if (ref[i].sclass == C_STAT && ref[i].section > 0)
      EXPECT_NE(sym->flags & KEL_SYM_LOCAL, 0u);
    if (ref[i].sclass == C_FILE) EXPECT_NE(sym->flags & KEL_SYM_DEBUGGING, 0u);
    // Bits 4 and 5 of the type hold the first derived type, and 2 there means function: 0x20 &
    // 0x30 is 0x20.
    if (ref[i].sclass == C_EXT && (ref[i].type & 0x30) == 0x20 && ref[i].section > 0)
      EXPECT_NE(sym->flags & KEL_SYM_FUNCTION, 0u);
  }
}

// The COMDAT symbol of a section is the first other symbol of the section
// after its section symbol, or for a ".name$x" section the symbol named x;
// its selection gives the duplicate policy.
TEST_P(PeiObject, ComdatSectionsHaveTheirSymbolAndSelection) {
  const object_kind &k = GetParam();
  ASSERT_TRUE(build_object(k));
  object obj = open(std::string(k.name) + ".pei");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  const std::vector<ref_symbol> ref = reference_symbols(std::string(k.name) + ".obj");
  const std::vector<ref_section> secs = reference_sections(std::string(k.name) + ".obj");
  int comdats = 0;
  // Advances together with the section list, so the list must be in header order. It starts at 1
  // to match the section numbers in symbols, hence secs[index - 1].
  int index = 1;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next, ++index) {
    SCOPED_TRACE(sec->name);
    ASSERT_LE(static_cast<size_t>(index), secs.size());
    const bool comdat = (secs[index - 1].characteristics & 0x1000) != 0;
    const char *name = _kel_coff_section_comdat_name(sec);
    if (!comdat) {
      EXPECT_EQ(name, nullptr);
      continue;
    }
    // The reference: the section's definition, then its COMDAT symbol.
    const ref_symbol *def = nullptr;
    const ref_symbol *sym = nullptr;
    for (const ref_symbol &r : ref) {
      if (r.section != index) continue;
      // The first symbol met in the section is its definition and the second is the COMDAT
      // candidate. With a single symbol, sym stays null and the name check for sections without a
      // '$' is skipped.
      if (def == nullptr) {
        def = &r;
        continue;
      }
      sym = &r;
      break;
    }
    ASSERT_NE(def, nullptr);
    const uint64_t sel = def->selection;
    const uint32_t policy = sec->flags & KEL_SEC_LINK_DUPLICATES;
    // Selection 1 forbids duplicates and 5 ties the section to another one, so neither lets the
    // linker simply keep one copy.
    if (sel == 1 || sel == 5) {
      EXPECT_EQ(sec->flags & KEL_SEC_LINK_ONCE, 0u);
    } else {
      // The remaining selections are link-once. Selection 2, any copy will do, sets no duplicate
      // bits, so its policy is compared with 0.
      EXPECT_NE(sec->flags & KEL_SEC_LINK_ONCE, 0u);
      EXPECT_EQ(policy, sel == 3   ? KEL_SEC_LINK_DUPLICATES_SAME_SIZE
                        : sel == 4 ? KEL_SEC_LINK_DUPLICATES_SAME_CONTENTS
                                   : 0u);
    }
    const char *dollar = std::strchr(sec->name, '$');
    if (dollar == nullptr && sym != nullptr) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(name), sym->name);
      ++comdats;
    } else if (dollar != nullptr) {
      // The symbol named after the '$', with PE32's leading underscore.
      const std::string want =
          (std::strcmp(k.target, "pei-i386") == 0 ? "_" : "") + std::string(dollar + 1);
      // A '$' section need not hold a symbol of that name. When it does not, the lookup must give
      // null instead of falling back to the first other symbol. For ".text$f" the name sought is
      // "f" on x86-64 and "_f" on i386.
      bool exists = false;
      for (const ref_symbol &r : ref)
        if (r.section == index && r.name == want) exists = true;
      if (exists) {
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), want);
        ++comdats;
      } else {
        EXPECT_EQ(name, nullptr);
      }
    }
  }
  // Guards against a pass in which no COMDAT name was ever compared.
  if (std::strcmp(k.lang, "c++") == 0) EXPECT_GT(comdats, 0);
}

// A relocation as llvm-readobj prints it: offset, type number, symbol.
struct ref_reloc {
  uint64_t offset;
  unsigned type;
  std::string symbol;
};

// Groups relocations by section name, with one inner list per printed section, because COMDAT
// objects can have many sections of the same name. The position in the outer vector tells them
// apart.
std::map<std::string, std::vector<std::vector<ref_reloc>>> reference_relocs(
    const std::string &file) {
  std::map<std::string, std::vector<std::vector<ref_reloc>>> r;
  std::istringstream in(output_of("llvm-readobj -r --expand-relocs " + file));
  std::string line;
  // Points into a vector held by the map. Adding another group to that vector may move its
  // elements, so the pointer is set again right after each addition.
  std::vector<ref_reloc> *cur = nullptr;
  while (std::getline(in, line)) {
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    line = line.substr(b);
    if (line.rfind("Section (", 0) == 0) {
      // In "Section (3) .text {" the ") " is at 10 and the last space at 17, so the name starts at
      // 12 and has 17 - 10 - 2 = 5 characters.
      const size_t open = line.find(") ");
      const std::string name = line.substr(open + 2, line.rfind(' ') - open - 2);
      r[name].emplace_back();
      cur = &r[name].back();
    } else if (cur != nullptr && line.rfind("Offset: ", 0) == 0) {
      // An Offset line starts a relocation, and the Type and Symbol lines after it fill in the
      // last one. It therefore has to come first in each printed record.
      cur->push_back({number(line.substr(8)), 0, ""});
    } else if (cur != nullptr && line.rfind("Type: ", 0) == 0) {
      cur->back().type = static_cast<unsigned>(paren_number(line));
    } else if (cur != nullptr && line.rfind("Symbol: ", 0) == 0) {
      cur->back().symbol = line.substr(8);
    }
  }
  return r;
}

TEST_P(PeiObject, RelocationsMatchTheReferenceWithTheirAddends) {
  const object_kind &k = GetParam();
  ASSERT_TRUE(build_object(k));
  object obj = open(std::string(k.name) + ".pei");
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  // The symbols are read before the relocations, whose symbol_slot points to entries of this
  // array. The table must stay alive and unmoved while the relocations are used.
  symbol_table t = read_symbols(obj.get());
  ASSERT_GE(t.count, 0);
  auto ref = reference_relocs(std::string(k.name) + ".obj");
  // Counts, per name, the sections with relocations met so far. The second such .text section is
  // then compared with group 1 of ".text".
  std::map<std::string, size_t> seen;
  size_t total = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    SCOPED_TRACE(sec->name);
    const long bytes = kel_get_reloc_upper_bound(obj.get(), sec);
    // Even a section without relocations needs room for the terminating pointer, so the bound is
    // never 0.
    ASSERT_GT(bytes, 0);
    std::vector<kel_reloc_entry *> relocs(static_cast<size_t>(bytes) / sizeof(void *));
    const long n = kel_canonicalize_reloc(obj.get(), sec, relocs.data(), t.syms.data());
    ASSERT_GE(n, 0);
    // The reference has no group for a section without relocations, so such a section must not
    // advance the counter in seen.
    if (n == 0) continue;
    const size_t which = seen[sec->name]++;
    ASSERT_LT(which, ref[sec->name].size());
    const std::vector<ref_reloc> &want = ref[sec->name][which];
    ASSERT_EQ(static_cast<size_t>(n), want.size());
    total += want.size();
    for (long i = 0; i < n; ++i) {
      const kel_reloc_entry *r = relocs[static_cast<size_t>(i)];
      EXPECT_EQ(r->address, want[static_cast<size_t>(i)].offset);
      EXPECT_EQ(r->howto->type, want[static_cast<size_t>(i)].type);
      const kel_symbol *sym = *r->symbol_slot;
      EXPECT_EQ(std::string(sym->name), want[static_cast<size_t>(i)].symbol);
      // The addend: minus a common or undefined symbol's raw value, minus a
      // defined symbol's place, plus the section's address when pc-relative
      // (0 in an object).
      coff_syment s;
      ASSERT_TRUE(kel_coff_get_syment(obj.get(), const_cast<kel_symbol *>(sym), &s));
      // An undefined symbol with value 0 expects 0. A symbol at 0x20 in a section at address 0
      // expects -0x20, converted to kel_vma, which cancels the symbol's place when the linker adds
      // it.
      const kel_vma expect =
          s.section_number == 0 ? -s.value : -(sym->value + sym->section->vma);
      EXPECT_EQ(r->addend, expect);
    }
  }
  // Without this, an object whose relocations were all missed by the reader would pass.
  EXPECT_GT(total, 0u);
}

INSTANTIATE_TEST_SUITE_P(Objects, PeiObject, ::testing::ValuesIn(kObjects),
                         [](const auto &info) { return std::string(info.param.name); });

// kel-nm on images lists llvm-nm's names, addresses and letters.
TEST(PeImageSymbols, KelNmMatchesLlvmNm) {
  const image_kind kinds[] = {
      {"sym64.exe", "x86_64-pc-windows-msvc", "/debug:dwarf", "pei-x86-64", false},
      {"sym32.exe", "i686-pc-windows-msvc", "/debug:dwarf", "pei-i386", false},
  };
  for (const image_kind &k : kinds) {
    SCOPED_TRACE(k.file);
    ASSERT_TRUE(build(k));
    // Leading zeros are stripped from both listings, so the tools may pad addresses to different
    // widths: "0000000140001000 T f" and "140001000 T f" compare equal.
    const std::string ours = output_of("'" KEL_BINARY_DIR "/examples/kel-nm/kel-nm' " +
                                       std::string(k.file) + " | sed 's/^0*//'");
    const std::string theirs =
        output_of("llvm-nm " + std::string(k.file) + " | sed 's/^0*//'");
    // Two tools that both print nothing would otherwise count as a match.
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs);
  }
}

TEST(PeImageSymbols, KelDumpTablePrintsFullStyle) {
  const image_kind k{"sym64.exe", "x86_64-pc-windows-msvc", "/debug:dwarf", "pei-x86-64", false};
  ASSERT_TRUE(build(k));
  const std::string ours =
      output_of("'" KEL_BINARY_DIR "/examples/kel-dump/kel-dump' -t sym64.exe");
  // The spaces inside the brackets are part of the match, so this pins the column widths as well
  // as the values. The whole listing is printed when the line is not found.
  EXPECT_NE(ours.find("[  0](sec  1)(fl 0x00)(ty  20)(scl   2) (nx 0) 0x0000000000000000 api"),
            std::string::npos)
      << ours;
}

// Howto lookups and the linker's howto hook on the worked cases.
TEST(PeHowtos, LookupsAndLinkerAddends) {
  ASSERT_TRUE(build_object(kObjects[0]));
  ASSERT_TRUE(build_object(kObjects[2]));
  object o64 = open("c64.pei");
  object o32 = open("c32.pei");
  ASSERT_TRUE(kel_check_format(o64.get(), kel_format_object));
  ASSERT_TRUE(kel_check_format(o32.get(), kel_format_object));
  const kel_reloc_howto *h = kel_reloc_name_lookup(o32.get(), "disp32");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, 20u);
  h = kel_reloc_name_lookup(o64.get(), "R_X86_64_PC32");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, 4u);
  // One generic code maps to each target's own number: the image-relative relocation is type 3 on
  // x86-64 and type 7 on i386.
  EXPECT_EQ(kel_reloc_type_lookup(o64.get(), KEL_RELOC_RVA)->type, 3u);
  EXPECT_EQ(kel_reloc_type_lookup(o32.get(), KEL_RELOC_RVA)->type, 7u);
  EXPECT_EQ(kel_reloc_type_lookup(o64.get(), KEL_RELOC_X86_64_32S)->type, 17u);

  // DISP32+2 against a symbol of section 1 in a section at 0x1000.
  kel_section sec{};
  sec.vma = 0x1000;
  coff_reloc rel{};
  rel.r_type = 6;
  coff_syment sym{};
  sym.section_number = 1;
  sym.value = 0x20;
  kel_vma addend = 0;
  // The relocation is both input and output: type 6 selects the returned howto, while rel.r_type
  // is rewritten to the plain type 4 and the extra distance of 2 moves into the addend.
  const kel_reloc_howto *hh =
      coff_amd64_rtype_to_howto(o64.get(), &sec, &rel, nullptr, &sym, &addend);
  ASSERT_NE(hh, nullptr);
  EXPECT_EQ(hh->type, 6u);
  EXPECT_EQ(rel.r_type, 4u);
  // The parts are -2 for the bytes after the field, +0x1000 for the section address, -4 for a
  // displacement counted from the end of its field, and -0x20 for the symbol's value. Together
  // they make 0xfda.
  EXPECT_EQ(addend, static_cast<kel_vma>(-2 + 0x1000 - 4 - 0x20));
  // Type 21 is outside the accepted range. The type has to be set before each call, since the call
  // above changed it.
  rel.r_type = 21;
  EXPECT_EQ(coff_amd64_rtype_to_howto(o64.get(), &sec, &rel, nullptr, &sym, &addend), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);

  // SECREL32 against a section number that names no section: the howto,
  // nothing subtracted, bad value.
  rel.r_type = 11;
  sym.section_number = 999;
  // The case before left the same error code behind, so it is cleared; otherwise the last check
  // could pass on the old value. The addend is zeroed for the same reason, as it still holds the
  // first result.
  kel_set_error(kel_error_none);
  addend = 0;
  hh = coff_amd64_rtype_to_howto(o64.get(), &sec, &rel, nullptr, &sym, &addend);
  ASSERT_NE(hh, nullptr);
  EXPECT_EQ(hh->type, 11u);
  EXPECT_EQ(addend, 0u);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);

  // The base-relocation predicates.
  kel_pe_object_data *pe = kel_pe_data(o64.get());
  // An absolute 64-bit address changes when the image is loaded elsewhere, so it needs a base
  // relocation. Image-relative and pc-relative values do not change with the load address.
  EXPECT_TRUE(pe->in_reloc_p(o64.get(), &*kel_reloc_type_lookup(o64.get(), KEL_RELOC_64)));
  EXPECT_FALSE(pe->in_reloc_p(o64.get(), kel_reloc_type_lookup(o64.get(), KEL_RELOC_RVA)));
  EXPECT_FALSE(
      pe->in_reloc_p(o64.get(), kel_reloc_type_lookup(o64.get(), KEL_RELOC_32_PCREL)));
}

// ---- Malformed tables ----

// Patches of a pei object's symbol and relocation tables.
struct sym_patch {
  // Becomes part of the scratch file name and is the gtest parameter name, so it must be unique
  // and free of punctuation.
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they find their
  // offsets from the bytes they are given.
  void (*patch)(std::vector<uint8_t> &);
  // When this is false, the test checks the error from recognition and does not look at
  // symbols_read.
  bool opens;          // recognition still succeeds
  bool symbols_read;   // the symbol table reads
  kel_error error;     // the error when it does not
};

// Length of the image prefix in front of the COFF file header. The symbol table offset is then at
// 140, the symbol count at 144, and the first section header at 152.
constexpr size_t kPrefix = 132;

// An offset from the start of the whole file, prefix included, so it indexes the byte vector
// directly.
uint32_t symptr(const std::vector<uint8_t> &b) { return get<uint32_t>(b, kPrefix + 8); }
uint32_t nsyms(const std::vector<uint8_t> &b) { return get<uint32_t>(b, kPrefix + 12); }
// The section headers follow the 20-byte file header at once, as these objects carry no optional
// header.
size_t first_scn(const std::vector<uint8_t> &) { return kPrefix + 20; }

// Offsets used here: a symbol record is 18 bytes with its aux count in byte 17, and the string
// table follows the last record, so a table at 1000 with 10 records puts it at 1180. A section
// header holds its relocation pointer at 24, line count at 34 and flags at 36. The string table
// size includes its own 4 bytes, which makes 0 and 2 impossible sizes.
const sym_patch kSymPatches[] = {
    {"SymbolCountPastTheFile",
     // The long section names cannot be found then.
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, kPrefix + 12, 0x10000000); }, false, false,
     kel_error_file_truncated},
    {"AuxCountPastTheTable", [](std::vector<uint8_t> &b) { b.at(symptr(b) + 17) = 255; }, true,
     false, kel_error_bad_value},
    {"StringTableSizeTwo",
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, symptr(b) + 18 * nsyms(b), 2); }, false,
     false, kel_error_bad_value},
    {"StringTableSizeZero",
     [](std::vector<uint8_t> &b) { put<uint32_t>(b, symptr(b) + 18 * nsyms(b), 0); }, false,
     false, kel_error_bad_value},
    {"LineCountPastTheFile",
     [](std::vector<uint8_t> &b) { put<uint16_t>(b, first_scn(b) + 34, 0xffff); }, true, false,
     kel_error_file_truncated},
    // The overflow flag with a first record that counts 0.
    {"ZeroOverflowRecord",
     [](std::vector<uint8_t> &b) {
       const size_t s = first_scn(b);
       put<uint32_t>(b, s + 36, get<uint32_t>(b, s + 36) | 0x01000000u);
       // With the flag set, the real relocation count is taken from the first 4 bytes of the first
       // relocation record, so that field is what gets zeroed.
       put<uint32_t>(b, get<uint32_t>(b, s + 24), 0);
     },
     false, false, kel_error_bad_value},
};

class PeiMalformed : public ::testing::TestWithParam<sym_patch> {};

// Patches a copy in memory and writes it under a name of its own, leaving c64.pei intact for the
// other tests. The file is then tried through the library and through the kel-nm program.
TEST_P(PeiMalformed, RefusedOrReadWithTheRightError) {
  const sym_patch &p = GetParam();
  ASSERT_TRUE(build_object(kObjects[0]));
  std::vector<uint8_t> b = read_bytes("c64.pei");
  ASSERT_FALSE(b.empty());
  p.patch(b);
  const std::string file = std::string("bad-") + p.name + ".pei";
  ASSERT_TRUE(write_bytes(file, b));
  kel_error_handler_type old = kel_set_error_handler(quiet_handler);
  object obj = open(file);
  ASSERT_NE(obj, nullptr);
  const bool opened = kel_check_format(obj.get(), kel_format_object);
  EXPECT_EQ(opened, p.opens);
  if (!opened) {
    // Read before any further library call, which could replace the error.
    EXPECT_EQ(kel_get_error(), p.error);
  } else {
    symbol_table t = read_symbols(obj.get());
    EXPECT_EQ(t.count >= 0, p.symbols_read);
    if (t.count < 0) EXPECT_EQ(kel_get_error(), p.error) << kel_errmsg(kel_get_error());
  }
  kel_set_error_handler(old);
  // The clients report the file and exit 1, without a crash.
  const int status = std::system(("cd '" + scratch() + "' && '" KEL_BINARY_DIR
                                  "/examples/kel-nm/kel-nm' " + file + " >/dev/null 2>&1")
                                     .c_str());
  // Tells a normal exit from death by a signal; the exit status below has meaning only for the
  // former.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

INSTANTIATE_TEST_SUITE_P(Patches, PeiMalformed, ::testing::ValuesIn(kSymPatches),
                         [](const auto &info) { return std::string(info.param.name); });

// A section symbol without a section number makes an empty section of its
// name while the table is read; when a later record's aux count runs past
// the table the read fails, and the section made stays a sound member of
// the object (memory the object hands out later is not its memory).
TEST(PeiMalformedSymbols, SectionMadeBeforeAFailedReadStays) {
  ASSERT_TRUE(build_object(kObjects[0]));
  std::vector<uint8_t> b = read_bytes("c64.pei");
  ASSERT_FALSE(b.empty());
  const size_t first = symptr(b);
  // The name field is exactly 8 bytes, so ".fake" is padded with three zeros to overwrite the old
  // name completely.
  std::memcpy(&b.at(first), ".fake\0\0\0", 8);
  put<uint16_t>(b, first + 12, 0);  // no section number
  b.at(first + 16) = 104;           // a section symbol
  size_t last = 0;
  // Steps over aux records: a symbol with 1 aux record at index 0 leads to index 2. That way last
  // is a real symbol, whose byte 17 is an aux count and not aux data.
  for (size_t i = 0; i < nsyms(b); i += 1 + b.at(first + 18 * i + 17)) last = i;
  // The damage sits in the last symbol so that the read has already handled record 0, and made the
  // section, by the time it fails.
  b.at(first + 18 * last + 17) = 255;
  ASSERT_TRUE(write_bytes("bad-fake-section.pei", b));
  kel_error_handler_type old = kel_set_error_handler(quiet_handler);
  object obj = open("bad-fake-section.pei");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  EXPECT_LT(read_symbols(obj.get()).count, 0);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  kel_set_error_handler(old);
  // Takes 64 blocks of 64 bytes and fills them with a pattern. Had the failed read released the
  // section's memory, these blocks could reuse it, and the owner and name checks below would see
  // the damage.
  for (int k = 0; k < 64; ++k) {
    void *later = kel_alloc(obj.get(), 64);
    ASSERT_NE(later, nullptr);
    std::memset(later, 0xa5, 64);
  }
  int fake = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    // Fatal, so the walk stops at a damaged section instead of following its next pointer.
    ASSERT_EQ(sec->owner, obj.get());
    if (std::strcmp(sec->name, ".fake") == 0) {
      ++fake;
      EXPECT_EQ(sec->size, 0u);
    }
  }
  // Exactly one: the section was neither dropped by the failed read nor made twice.
  EXPECT_EQ(fake, 1);
}

// A relocation with a symbol index past the table is read against the
// absolute section; a type past the table fails the read.
TEST(PeiMalformedRelocs, BadIndexWarnsAndBadTypeFails) {
  ASSERT_TRUE(build_object(kObjects[0]));
  std::vector<uint8_t> b = read_bytes("c64.pei");
  const size_t s = first_scn(b);
  const uint32_t relptr = get<uint32_t>(b, s + 24);
  ASSERT_NE(get<uint16_t>(b, s + 32), 0u);
  // A relocation record holds the address at 0, the symbol index at 4 and the type at 8. Only the
  // first record of the first section is changed.
  put<uint32_t>(b, relptr + 4, 0x7fffffff);
  ASSERT_TRUE(write_bytes("badidx.pei", b));
  // The buffer still has the bad index, so badtype.pei carries both faults, and the bad type must
  // decide the outcome.
  put<uint16_t>(b, relptr + 8, 99);
  ASSERT_TRUE(write_bytes("badtype.pei", b));
  kel_error_handler_type old = kel_set_error_handler(quiet_handler);
  for (const char *file : {"badidx.pei", "badtype.pei"}) {
    SCOPED_TRACE(file);
    object obj = open(file);
    ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
    symbol_table t = read_symbols(obj.get());
    ASSERT_GE(t.count, 0);
    kel_section *sec = obj->first_section;
    std::vector<kel_reloc_entry *> relocs(
        static_cast<size_t>(kel_get_reloc_upper_bound(obj.get(), sec)) / sizeof(void *));
    const long n = kel_canonicalize_reloc(obj.get(), sec, relocs.data(), t.syms.data());
    if (std::strcmp(file, "badidx.pei") == 0) {
      ASSERT_GT(n, 0);
      // Compares addresses: the slot must hold the absolute section's own symbol, not a copy or a
      // null.
      EXPECT_EQ(*relocs[0]->symbol_slot, kel_abs_section_ptr->symbol);
      EXPECT_EQ(relocs[0]->addend, 0u);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    }
  }
  kel_set_error_handler(old);
}

}  // namespace

namespace {

// The native-symbol operations and the small slots on a pei object.
TEST(PeSymbolOperations, NativeEntriesSlotsAndCachedRelocs) {
  ASSERT_TRUE(build_object(kObjects[0]));
  object obj = open("c64.pei");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  symbol_table t = read_symbols(obj.get());
  ASSERT_GT(t.count, 0);

  // The headers before the first section: prefix, optional header and
  // one header per section (no optional header in a relocatable link).
  EXPECT_EQ(obj->target->sizeof_headers(obj.get(), nullptr),
            static_cast<int>(152 + 240 + 40 * obj->section_count));

  // A symbol made by the program gets a native entry; a second call only
  // changes the class.
  kel_symbol *made = obj->target->make_empty_symbol(obj.get());
  ASSERT_NE(made, nullptr);
  made->name = "made";
  made->section = obj->first_section;
  made->value = 8;
  coff_syment s;
  // A symbol made by the program has no native entry until its class is set, so there is nothing
  // to return yet.
  EXPECT_FALSE(kel_coff_get_syment(obj.get(), made, &s));
  ASSERT_TRUE(kel_coff_set_symbol_class(obj.get(), made, C_STAT));
  ASSERT_TRUE(kel_coff_get_syment(obj.get(), made, &s));
  EXPECT_EQ(s.storage_class, C_STAT);
  // The native section number is taken from the section's output index, and the value of 8 carries
  // over unchanged because the section is at address 0.
  EXPECT_EQ(s.section_number, obj->first_section->output_index);
  EXPECT_EQ(s.value, 8u);
  ASSERT_TRUE(kel_coff_set_symbol_class(obj.get(), made, C_EXT));
  ASSERT_TRUE(kel_coff_get_syment(obj.get(), made, &s));
  EXPECT_EQ(s.storage_class, C_EXT);

  // A debugging symbol is absolute with room for aux records.
  kel_symbol *dbg = obj->target->make_debug_symbol(obj.get(), nullptr, 0);
  ASSERT_NE(dbg, nullptr);
  EXPECT_TRUE(kel_is_abs_section(dbg->section));
  EXPECT_EQ(dbg->flags, KEL_SYM_DEBUGGING);

  // Print styles of a read symbol.
  char *text = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&text, &len);
  obj->target->print_symbol(obj.get(), mem, t.syms[0], kel_print_symbol_name);
  std::fputc('|', mem);
  obj->target->print_symbol(obj.get(), mem, t.syms[0], kel_print_symbol_more);
  // The buffer and its length are only settled once the stream is flushed or closed, so this comes
  // before text is read. The caller then owns the buffer and frees it.
  std::fclose(mem);
  EXPECT_EQ(std::string(text), std::string(t.syms[0]->name) + "|coff n  ");
  std::free(text);

  // The internal relocations, cached: the second read gives the same array.
  kel_section *sec = obj->first_section;
  ASSERT_GT(sec->reloc_count, 0u);
  coff_reloc *first = _kel_coff_read_internal_relocs(obj.get(), sec, true, nullptr, false, nullptr);
  ASSERT_NE(first, nullptr);
  // Compares pointers, not contents: reading the records again would give equal contents at
  // another address.
  EXPECT_EQ(_kel_coff_read_internal_relocs(obj.get(), sec, true, nullptr, false, nullptr), first);

  // A section without relocations needs room for the terminator only.
  for (kel_section *s2 = obj->first_section; s2 != nullptr; s2 = s2->next)
    if (s2->reloc_count == 0) {
      EXPECT_EQ(kel_get_reloc_upper_bound(obj.get(), s2), static_cast<long>(sizeof(void *)));
      break;
    }
}

}  // namespace

namespace {

// A global, because an error handler gets no user data through which a counter could be passed. It
// must be zeroed before each use.
int comdat_reports = 0;
void count_report(const char *, ...) { ++comdat_reports; }

// A COMDAT section whose own symbol is not a plain section symbol is
// reported and keeps no duplicate policy; the object still reads.
TEST(PeiMalformedComdat, BadFirstSymbolIsReported) {
  ASSERT_TRUE(build_object(kObjects[1]));
  int index = 0;
  // Index of the symbol record to damage; -1 until one is found.
  int64_t slot = -1;
  {
    // A first pass over the undamaged file finds a COMDAT section and its first symbol. The inner
    // scope ends this object before the damaged copy is opened.
    object obj = open("cxx64.pei");
    ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
    for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
      if (_kel_coff_section_comdat_name(sec) == nullptr) continue;
      index = sec->output_index;
      break;
    }
    ASSERT_GT(index, 0);
    symbol_table t = read_symbols(obj.get());
    kel_coff_object_data *c = kel_coff_data(obj.get());
    for (long i = 0; i < t.count && slot < 0; ++i) {
      auto *cs = reinterpret_cast<kel_coff_symbol *>(t.syms[static_cast<size_t>(i)]);
      // The native pointer points into the normalized table, which has one entry per file record,
      // aux records included. The difference is therefore the record's index in the file. The loop
      // stops at the first match, which is the section's own symbol.
      if (cs->native->u.syment.section_number == index) slot = cs->native - c->normalized_table;
    }
  }
  ASSERT_GE(slot, 0);
  std::vector<uint8_t> b = read_bytes("cxx64.pei");
  // The value is at byte 8 of the record, so slot 3 is patched at 3 * 18 + 8 = 62 bytes into the
  // table. A section symbol must have value 0, and 1 breaks that.
  put<uint32_t>(b, symptr(b) + 18 * static_cast<size_t>(slot) + 8, 1);  // its value
  ASSERT_TRUE(write_bytes("badcomdat.pei", b));
  comdat_reports = 0;
  // The counting handler covers recognition, since that is when section flags are worked out and
  // the report is made.
  kel_error_handler_type old = kel_set_error_handler(count_report);
  object obj = open("badcomdat.pei");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  kel_set_error_handler(old);
  EXPECT_GT(comdat_reports, 0);
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next)
    if (sec->output_index == index) {
      EXPECT_EQ(sec->flags & KEL_SEC_LINK_ONCE, 0u);
      EXPECT_EQ(_kel_coff_section_comdat_name(sec), nullptr);
    }
  EXPECT_GE(read_symbols(obj.get()).count, 0);
}

// The flags of a COMDAT section are found again after the symbol table was
// read, which lets the raw records go: they are read once more.
TEST(PeiComdat, FlagsAreFoundAfterTheSymbolsWereRead) {
  ASSERT_TRUE(build_object(kObjects[1]));
  object obj = open("cxx64.pei");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  kel_section *comdat = nullptr;
  for (kel_section *sec = obj->first_section; sec != nullptr && comdat == nullptr;
       sec = sec->next)
    if (_kel_coff_section_comdat_name(sec) != nullptr) comdat = sec;
  ASSERT_NE(comdat, nullptr);
  // The flags as recognition computed them, kept for comparison with the second computation.
  const uint32_t before = comdat->flags;
  ASSERT_GE(read_symbols(obj.get()).count, 0);
  coff_scnhdr hdr{};
  // The hook works from the raw header flags, so these are restored from the section's saved copy;
  // the other header fields stay zero.
  hdr.s_flags = kel_coff_section_data_of(comdat)->pei->pe_flags;
  uint32_t flags = 0;
  ASSERT_TRUE(x86_64_pei_backend_data.styp_to_sec_flags_hook(obj.get(), &hdr, comdat->name,
                                                             comdat, &flags));
  EXPECT_NE(flags & KEL_SEC_LINK_ONCE, 0u);
  // Compares just the duplicate bits, since other flags may be set outside the hook.
  EXPECT_EQ(flags & KEL_SEC_LINK_DUPLICATES, before & KEL_SEC_LINK_DUPLICATES);
  EXPECT_NE(_kel_coff_section_comdat_name(comdat), nullptr);
}

}  // namespace
