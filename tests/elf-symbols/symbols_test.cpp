// Canonical symbols of real files against llvm-readelf and llvm-nm: names,
// values, sections, the flags of the binding and type, and the listing
// letter, for clang objects of the three x86 ABIs, ld.lld outputs and
// installed shared libraries.

#include <map>

#include "support.h"

using namespace elfsym;

namespace {

// Compiles one C source for three x86 ABIs, links the results, and checks each canonical symbol
// against the text printed by llvm-readelf and llvm-nm. The corpus is built on first use and
// shared by the two corpus tests. Each tool has a parser that turns its output into rows, and a
// compare function that walks rows and symbols side by side. The match is by position, so both
// lists must keep the order of the file and leave out the null symbol. The remaining tests make
// their own small inputs for empty tables, large commons, section indexes beyond 16 bits and
// address lookup.
const char corpus_source[] = R"(
int data_global = 1;
static int data_local = 2;
const int rodata_global = 3;
int bss_global;
static int bss_local;
int common_global;
__thread int tls_global = 4;
__thread int tls_bss;
extern int undefined_object;
extern int undefined_function(void);
extern int weak_undefined_object __attribute__((weak));
extern int weak_undefined_function(void) __attribute__((weak));
__attribute__((weak)) int weak_data = 5;
__attribute__((weak)) int weak_function(void) { return 6; }
__attribute__((visibility("hidden"))) int hidden_function(void) { return 7; }
__attribute__((visibility("protected"))) int protected_data = 8;
static int local_function(void) { return data_local + bss_local; }
static int (*resolve_ifunc(void))(void) { return local_function; }
int indirect_function(void) __attribute__((ifunc("resolve_ifunc")));
const char *string_use(void) { return "a string in .rodata.str"; }
int use_all(void) {
  return data_global + rodata_global + bss_global + common_global +
         tls_global + tls_bss + undefined_object + undefined_function() +
         (&weak_undefined_object ? weak_undefined_object : 0) +
         (weak_undefined_function ? weak_undefined_function() : 0) +
         weak_data + weak_function() + hidden_function() + protected_data +
         local_function() + indirect_function();
}
)";

// The fixtures of the corpus, made once.
struct corpus {
  std::vector<std::string> statics;   // files compared on .symtab
  std::vector<std::string> dynamics;  // files compared on .dynsym
};

const corpus &fixtures() {
  // The static is initialised by the first call, so the tools run once per process however many
  // tests ask for the corpus.
  static const corpus c = [] {
    corpus r;
    write_file("corpus.c", corpus_source);
    // With -fcommon the uninitialised globals of the source become common symbols in the objects,
    // which the COM branch of the comparison needs; otherwise they would land in .bss. -fPIC lets
    // the same objects go into the shared libraries.
    const std::string cc = "clang -O1 -fcommon -fPIC -c corpus.c ";
    for (const auto &[out, flags] : std::vector<std::pair<std::string, std::string>>{
             {"corpus64.o", ""},
             {"corpus32.o", "-m32"},
             {"corpusx32.o", "-target x86_64-linux-gnux32"}}) {
      std::string p = build(out, cc + flags + " -o " + out);
      // A failed build just leaves its file out. The tests notice through the size of the list.
      if (!p.empty()) r.statics.push_back(p);
    }
    // The corpus refers to functions and objects that nothing defines, so the linker has to be
    // told to let them stay undefined.
    std::string so64 = build(
        "corpus64.so",
        "ld.lld -shared --unresolved-symbols=ignore-all corpus64.o -o corpus64.so");
    std::string so32 = build(
        "corpus32.so",
        "ld.lld -m elf_i386 -shared --unresolved-symbols=ignore-all corpus32.o "
        "-o corpus32.so");
    for (const std::string &p : {so64, so32})
      if (!p.empty()) {
        // A linked library has both tables, so it is compared twice, once on each.
        r.statics.push_back(p);
        r.dynamics.push_back(p);
      }
    // Despite its name, the second string of a pair holds the input object too, after the
    // emulation option where one is needed. The entry point is use_all because the corpus has no
    // start code.
    for (const auto &[out, emulation] : std::vector<std::pair<std::string, std::string>>{
             {"corpus64.exe", "corpus64.o"}, {"corpus32.exe", "-m elf_i386 corpus32.o"}}) {
      std::string p = build(out, "ld.lld -e use_all --unresolved-symbols=ignore-all " +
                                     emulation + " -o " + out);
      if (!p.empty()) r.statics.push_back(p);
    }
    // Installed libraries are optional and are compared on their dynamic table only. One that is
    // absent is skipped without failing the test.
    for (const char *lib : {"/lib/x86_64-linux-gnu/libc.so.6",
                            "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                            "/lib/x86_64-linux-gnu/libz.so.1"})
      if (exists(lib)) r.dynamics.push_back(lib);
    return r;
  }();
  return c;
}

struct readelf_symbol {
  uint64_t value = 0, size = 0;
  // These stay as the tool prints them: ndx is a section number or one of the words UND, ABS and
  // COM.
  std::string type, bind, ndx, name;
};

// The rows of one table ('.symtab' or '.dynsym') of llvm-readelf -s.
std::vector<readelf_symbol> readelf_symbols(const std::string &path,
                                            bool dynamic) {
  std::vector<readelf_symbol> out;
  const std::string text =
      run("llvm-readelf -W " + std::string(dynamic ? "--dyn-syms " : "-s ") + path);
  const std::string title =
      std::string("Symbol table '") + (dynamic ? ".dynsym" : ".symtab") + "'";
  bool in_table = false;
  for (const std::string &line : lines(text)) {
    if (line.rfind("Symbol table '", 0) == 0) {
      // Each title switches the flag on or off, so when the output holds both tables only the rows
      // of the wanted one are taken.
      in_table = line.rfind(title, 0) == 0;
      continue;
    }
    if (!in_table) continue;
    std::vector<std::string> w = words(line);
    // A row starts with its number and a colon, then has value, size, type, binding, visibility
    // and section: seven words at least. The heading "Num:" ends in a colon too and needs its own
    // test. The size is tested first, which keeps w[0] valid for blank lines.
    if (w.size() < 7 || w[0].back() != ':' || w[0] == "Num:") continue;
    readelf_symbol s;
    s.value = std::stoull(w[1], nullptr, 16);
    // Base 0 accepts both decimal and 0x-prefixed sizes, while the value column is hexadecimal
    // without a prefix.
    s.size = std::stoull(w[2], nullptr, 0);
    s.type = w[3];
    s.bind = w[4];
    // Word 6 is normally the section, but extra notes in brackets may come before it. If words 6
    // and 7 are "[a" and "b]", the loop stops at 7 and the step after it puts k on the section at
    // 8.
    size_t k = 6;
    if (k < w.size() && w[k][0] == '[') {
      while (k < w.size() && w[k].back() != ']') ++k;
      ++k;
    }
    if (k >= w.size()) continue;
    s.ndx = w[k];
    // A symbol without a name ends its row at the section column and is kept with an empty name,
    // since dropping it would shift all later positions.
    s.name = k + 1 < w.size() ? w[k + 1] : "";
    out.push_back(s);
  }
  // The null symbol is not a canonical symbol.
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// Binding and type add their bits independently. A weak undefined symbol of no type gives
// KEL_SYM_WEAK alone, and a local function gives LOCAL and FUNCTION.
uint32_t expected_flags(const readelf_symbol &r) {
  uint32_t f = 0;
  if (r.bind == "LOCAL") f |= KEL_SYM_LOCAL;
  // Undefined and common symbols are not marked global even though ELF binds them so; their
  // section tells them apart. A global OBJECT in COM therefore gives KEL_SYM_OBJECT and nothing
  // else.
  if (r.bind == "GLOBAL" && r.ndx != "UND" && r.ndx != "COM") f |= KEL_SYM_GLOBAL;
  if (r.bind == "WEAK") f |= KEL_SYM_WEAK;
  if (r.bind == "UNIQUE") f |= KEL_SYM_UNIQUE;
  if (r.type == "OBJECT") f |= KEL_SYM_OBJECT;
  if (r.type == "FUNC") f |= KEL_SYM_FUNCTION;
  if (r.type == "SECTION") f |= KEL_SYM_SECTION | KEL_SYM_DEBUGGING;
  if (r.type == "FILE") f |= KEL_SYM_FILE | KEL_SYM_DEBUGGING;
  if (r.type == "COMMON") f |= KEL_SYM_OBJECT | KEL_SYM_ELF_COMMON;
  if (r.type == "TLS") f |= KEL_SYM_THREAD_LOCAL;
  if (r.type == "IFUNC") f |= KEL_SYM_INDIRECT_FUNCTION;
  return f;
}

// Only bits that can be derived from a readelf row are compared, so other flags on a symbol do no
// harm. KEL_SYM_DYNAMIC is included so that a static symbol carrying it would fail.
constexpr uint32_t table_flags =
    KEL_SYM_LOCAL | KEL_SYM_GLOBAL | KEL_SYM_WEAK | KEL_SYM_UNIQUE |
    KEL_SYM_OBJECT | KEL_SYM_FUNCTION | KEL_SYM_SECTION | KEL_SYM_DEBUGGING |
    KEL_SYM_FILE | KEL_SYM_ELF_COMMON | KEL_SYM_THREAD_LOCAL |
    KEL_SYM_INDIRECT_FUNCTION | KEL_SYM_DYNAMIC;

void compare_with_readelf(const std::string &path, bool dynamic) {
  SCOPED_TRACE(path + (dynamic ? " (dynamic)" : " (static)"));
  object_ptr obj = open_object(path);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  symbol_table t = read_symbols(obj.get(), dynamic);
  const std::vector<readelf_symbol> ref = readelf_symbols(path, dynamic);
  // This must be an ASSERT: the loop below uses the size of one list to index the other.
  ASSERT_EQ(t.count, static_cast<long>(ref.size()));
  ASSERT_EQ(t.ptrs[t.count], nullptr);
  // Decides whether the section address is added back before comparing. In a linked file, a
  // section at 0x1000 and a symbol value of 0x20 must give the 0x1020 of readelf; in a relocatable
  // object the value is already the offset that readelf shows.
  const bool relative =
      (obj->flags & (KEL_FLAG_EXECUTABLE | KEL_FLAG_DYNAMIC)) != 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    kel_symbol *s = t.ptrs[i];
    const readelf_symbol &r = ref[i];
    // The null symbol is dropped from both lists, so i + 1 is the index in the file's own table.
    SCOPED_TRACE("symbol " + std::to_string(i + 1) + " " + r.name);
    const std::string name =
        dynamic ? versioned_name(obj.get(), s) : std::string(s->name);
    EXPECT_EQ(name, r.name);
    // The raw ELF fields are checked apart from the canonical value, which is rebased or replaced
    // for some sections.
    EXPECT_EQ(elf_symbol(s)->esym.st_value, r.value);
    EXPECT_EQ(elf_symbol(s)->esym.st_size, r.size);
    EXPECT_EQ(s->flags & table_flags,
              expected_flags(r) | (dynamic ? KEL_SYM_DYNAMIC : 0));
    if (r.ndx == "UND") {
      EXPECT_EQ(s->section, kel_und_section_ptr);
    } else if (r.ndx == "ABS") {
      EXPECT_EQ(s->section, kel_abs_section_ptr);
    } else if (r.ndx == "COM") {
      EXPECT_EQ(s->section, kel_com_section_ptr);
      // ELF keeps the alignment of a common symbol in st_value, whereas the canonical value is its
      // size.
      EXPECT_EQ(s->value, r.size);
    } else {
      EXPECT_EQ(section_index(s), std::stoul(r.ndx));
      // Values are section-relative in executables and shared objects.
      EXPECT_EQ(s->value + (relative ? s->section->vma : 0), r.value);
    }
  }
}

TEST(ElfSymbols, MatchReadelfOnCorpus) {
  const corpus &c = fixtures();
  // Seven is the full count: three objects, two shared libraries and two executables. One failed
  // build is enough to stop here.
  ASSERT_GE(c.statics.size(), 7u) << "fixtures could not be built";
  for (const std::string &p : c.statics) compare_with_readelf(p, false);
  for (const std::string &p : c.dynamics) compare_with_readelf(p, true);
}

struct nm_symbol {
  std::string name;
  char letter;
  uint64_t value;
};

std::vector<nm_symbol> nm_symbols(const std::string &path, bool dynamic) {
  std::vector<nm_symbol> out;
  // Without --no-sort the rows would come by name and no longer match by position. For static
  // tables -a adds the section and file symbols, which the canonical table has as well.
  const std::string text = run("llvm-nm --no-sort --format=posix " +
                               std::string(dynamic ? "-D " : "-a ") + path);
  for (const std::string &line : lines(text)) {
    std::vector<std::string> w = words(line);
    if (line.empty()) continue;
    nm_symbol s;
    size_t k = 0;
    // A line that starts with a blank has an empty name, so its first word is already the letter
    // and k stays 0. Blank lines have been skipped by now, which makes line[0] valid.
    if (line[0] == ' ') {
      s.name = "";
    } else {
      s.name = w[k++];
    }
    if (k >= w.size()) continue;
    s.letter = w[k++][0];
    // Undefined symbols may have no value column; they count as 0.
    s.value = k < w.size() ? std::stoull(w[k], nullptr, 16) : 0;
    out.push_back(s);
  }
  return out;
}

void compare_with_nm(const std::string &path, bool dynamic) {
  SCOPED_TRACE(path + (dynamic ? " (dynamic)" : " (static)"));
  object_ptr obj = open_object(path);
  ASSERT_NE(obj, nullptr);
  symbol_table t = read_symbols(obj.get(), dynamic);
  const std::vector<nm_symbol> ref = nm_symbols(path, dynamic);
  ASSERT_EQ(t.count, static_cast<long>(ref.size()));
  for (size_t i = 0; i < ref.size(); ++i) {
    kel_symbol *s = t.ptrs[i];
    SCOPED_TRACE("symbol " + std::to_string(i + 1) + " " + ref[i].name);
    kel_symbol_info_record info{};
    obj->target->get_symbol_info(obj.get(), s, &info);
    const std::string name =
        dynamic ? versioned_name(obj.get(), s) : std::string(s->name);
    EXPECT_EQ(name, ref[i].name);
    EXPECT_EQ(info.class_letter, ref[i].letter);
    // A common symbol's value is its size; the listing shows its alignment.
    if (info.class_letter != 'C') {
      EXPECT_EQ(info.value, ref[i].value);
    }
  }
}

TEST(ElfSymbols, LettersMatchNmOnCorpus) {
  const corpus &c = fixtures();
  ASSERT_GE(c.statics.size(), 7u);
  for (const std::string &p : c.statics) compare_with_nm(p, false);
  for (const std::string &p : c.dynamics) compare_with_nm(p, true);
}

// An object with only the null symbol yields no symbols and a lone null.
TEST(ElfSymbols, EmptyTable) {
  const std::string obj_path = build(
      "empty.o", "llvm-mc -filetype=obj -triple=x86_64 /dev/null -o empty.o");
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  // The bound is in bytes: room for the one pointer that ends an empty list.
  EXPECT_EQ(obj->target->get_symtab_upper_bound(obj.get()),
            static_cast<long>(sizeof(kel_symbol *)));
  // Non-null dummies show that the terminator is written by the call and was not there before.
  kel_symbol *one[2] = {reinterpret_cast<kel_symbol *>(1),
                        reinterpret_cast<kel_symbol *>(1)};
  EXPECT_EQ(obj->target->canonicalize_symtab(obj.get(), one), 0);
  EXPECT_EQ(one[0], nullptr);

  // Without a dynamic symbol table the dynamic queries are refused.
  kel_set_error(kel_error_none);
  EXPECT_EQ(obj->target->get_dynamic_symtab_upper_bound(obj.get()), -1);
  // The error was cleared just before the query, so this value comes from the refusal itself.
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_EQ(obj->target->get_dynamic_reloc_upper_bound(obj.get()), -1);
}

// Large common symbols of the x86-64 medium model go to their own section.
TEST(ElfSymbols, LargeCommon) {
  // For both commons Value is the alignment and Size the size. The canonical values below must be
  // the sizes, 4096 and 16, not 32 and 8.
  write_file("lcomm.yaml", x86_64_rel_text_yaml + R"(Symbols:
  - Name: big_common
    Index: 0xff02
    Binding: STB_GLOBAL
    Type: STT_OBJECT
    Value: 32
    Size: 4096
  - Name: small_common
    Index: SHN_COMMON
    Binding: STB_GLOBAL
    Type: STT_OBJECT
    Value: 8
    Size: 16
)");
  const std::string obj_path = build("lcomm.o", "yaml2obj lcomm.yaml -o lcomm.o");
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  symbol_table t = read_symbols(obj.get(), false);
  ASSERT_EQ(t.count, 2);
  // Looked up by name, so the test does not depend on the order in which yaml2obj writes the
  // symbols.
  std::map<std::string, kel_symbol *> by_name;
  for (long i = 0; i < t.count; ++i) by_name[t.ptrs[i]->name] = t.ptrs[i];
  ASSERT_TRUE(by_name.count("big_common") && by_name.count("small_common"));
  EXPECT_EQ(by_name["big_common"]->section, &_kel_elf_large_com_section);
  EXPECT_EQ(by_name["big_common"]->value, 4096u);
  EXPECT_EQ(by_name["big_common"]->flags & KEL_SYM_GLOBAL, 0u);
  EXPECT_EQ(by_name["small_common"]->section, kel_com_section_ptr);
  EXPECT_EQ(by_name["small_common"]->value, 16u);
}

// Symbols whose section index needs SHT_SYMTAB_SHNDX.
TEST(ElfSymbols, ExtendedSectionIndexes) {
  std::string src;
  // One round adds at most 39 characters, so 48 per round avoids regrowing the string.
  src.reserve(70000 * 48);
  // Section numbers from 0xff00 (65280) up are reserved in the 16-bit st_shndx. With 70000
  // sections the last symbols cannot hold their index there and need the extra table.
  for (int i = 0; i < 70000; ++i)
    src += ".section .s" + std::to_string(i) + ",\"a\"\nsym" +
           std::to_string(i) + ": .byte 1\n";
  write_file("many.s", src);
  const std::string obj_path =
      build("many.o", "llvm-mc -filetype=obj -triple=x86_64 many.s -o many.o");
  ASSERT_FALSE(obj_path.empty());
  compare_with_readelf(obj_path, false);

  // The same table read through the raw reader and the local-symbol cache.
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  kel_elf_object_data *tdata = kel_elf_tdata(obj.get());
  const std::vector<readelf_symbol> ref = readelf_symbols(obj_path, false);
  size_t last = 0;
  // Since ref has no null symbol, entry i is symbol i + 1 of the file. That leaves 0 free to mean
  // "not found".
  for (size_t i = 0; i < ref.size(); ++i)
    if (ref[i].name == "sym69999") last = i + 1;
  ASSERT_NE(last, 0u);
  // Reads a single symbol, starting at index last. No buffers are passed in, so the result is
  // allocated for the caller and freed below.
  elf_sym *isym = kel_elf_get_elf_syms(obj.get(), &tdata->symtab_header, 1,
                                       last, nullptr, nullptr, nullptr);
  ASSERT_NE(isym, nullptr);
  EXPECT_EQ(std::to_string(isym->st_shndx), ref[last - 1].ndx);
  free(isym);
  kel_elf_sym_cache cache{};
  // This pointer is not freed, unlike the one from the raw reader.
  elf_sym *cached = kel_sym_from_r_symndx(&cache, obj.get(), last);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(std::to_string(cached->st_shndx), ref[last - 1].ndx);
}

// The nearest function symbol of an address, from the symbol table.
TEST(ElfSymbols, NearestFunction) {
  // In .text, f covers 0 to 0x1f, g 0x20 to 0x2f, h 0x30 to 0x3f, and l sits at 0x40. In the
  // symbol table the locals f and l follow their file symbols, while the globals g and h come
  // after all locals, so no file can be named for them.
  write_file("func.s",
             ".file \"one.c\"\n.text\n"
             ".type f,@function\nf: .fill 0x20, 1, 0x90\n.size f, 0x20\n"
             ".type g,@function\n.globl g\ng: .fill 0x10, 1, 0x90\n.size g, 0x10\n"
             ".file \"two.c\"\n"
             ".type h,@function\n.globl h\nh: .fill 0x10, 1, 0x90\n.size h, 0x10\n"
             ".type l,@function\nl: ret\n.size l, 1\n");
  const std::string obj_path =
      build("func.o", "llvm-mc -filetype=obj -triple=x86_64 func.s -o func.o");
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  symbol_table t = read_symbols(obj.get(), false);
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  ASSERT_NE(text, nullptr);

  struct row {
    kel_vma offset;
    const char *function;
    const char *file;
  };
  // The last row goes back to f after higher addresses, so an answer remembered from an earlier
  // lookup must not leak into a later one.
  for (const row &r : std::vector<row>{{0x08, "f", "one.c"},
                                       {0x25, "g", nullptr},
                                       {0x35, "h", nullptr},
                                       {0x40, "l", "two.c"},
                                       {0x12, "f", "one.c"}}) {
    SCOPED_TRACE(r.function);
    const char *file = "unset";
    const char *function = nullptr;
    unsigned line = 99;
    ASSERT_TRUE(obj->target->find_nearest_line(obj.get(), t.data(), text,
                                                r.offset, &file, &function,
                                                &line, nullptr));
    EXPECT_STREQ(function, r.function);
    if (r.file == nullptr)
      EXPECT_EQ(file, nullptr);
    else
      EXPECT_STREQ(file, r.file);
    EXPECT_EQ(line, 0u);
  }
  // Without symbols nothing is found.
  const char *file = nullptr, *function = nullptr;
  unsigned line = 0;
  // Offset 4 lies inside f, so the missing symbol table is the only reason for the failure.
  EXPECT_FALSE(obj->target->find_nearest_line(obj.get(), nullptr, text, 4,
                                               &file, &function, &line,
                                               nullptr));
}

}  // namespace
