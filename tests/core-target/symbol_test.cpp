// Symbols: classification letters, flag printing, local labels, the output
// symbol table and the generic compact symbol reading.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fixtures.h"

namespace {

using object_ptr = std::unique_ptr<kel, object_deleter>;

// One row describes a symbol and the section it sits in. The expected letter is a character
// constant held as an int, compared directly with what kel_decode_symclass returns.
struct class_case {
  const char *what;
  const char *section;  // null: no section; "*UND*" etc: standard sections
  // Used when section_for makes a new section. Rows with a null or standard section name ignore
  // it, since nothing is created for them.
  uint32_t section_flags;
  uint32_t symbol_flags;
  int expected;
};

// Rows with zero section flags and a familiar name, such as ".rodata.str1.1" giving 'r', test
// choice by name. The "flags:" rows use unfamiliar names, so there the letter has to come from the
// section flags. The symbol's global flag gives the upper-case form where a letter has two, as
// with 't' and 'T'.
const class_case class_cases[] = {
    {"common", "*COM*", 0, KEL_SYM_GLOBAL, 'C'},
    {"common-flagged section", ".bss.c", KEL_SEC_COMMON, KEL_SYM_LOCAL, 'C'},
    {"undefined", "*UND*", 0, 0, 'U'},
    {"undefined global", "*UND*", 0, KEL_SYM_GLOBAL, 'U'},
    {"undefined weak object", "*UND*", 0, KEL_SYM_WEAK | KEL_SYM_OBJECT, 'v'},
    {"undefined weak function", "*UND*", 0, KEL_SYM_WEAK | KEL_SYM_FUNCTION, 'w'},
    {"indirect", "*IND*", 0, KEL_SYM_GLOBAL, 'I'},
    {"ifunc", ".text", KEL_SEC_CODE, KEL_SYM_GLOBAL | KEL_SYM_INDIRECT_FUNCTION, 'i'},
    {"weak defined", ".text", KEL_SEC_CODE, KEL_SYM_WEAK | KEL_SYM_GLOBAL, 'W'},
    {"weak object", ".data", KEL_SEC_DATA, KEL_SYM_WEAK | KEL_SYM_OBJECT, 'V'},
    {"unique", ".data", KEL_SEC_DATA, KEL_SYM_UNIQUE, 'u'},
    {"debugging", ".text", KEL_SEC_CODE, KEL_SYM_DEBUGGING, '?'},
    {"absolute local", "*ABS*", 0, KEL_SYM_LOCAL, 'a'},
    {"absolute global", "*ABS*", 0, KEL_SYM_GLOBAL, 'A'},
    {"no section local", nullptr, 0, KEL_SYM_LOCAL, '?'},
    {"no section global", nullptr, 0, KEL_SYM_GLOBAL, '?'},
    {"no section weak", nullptr, 0, KEL_SYM_WEAK, 'W'},
    {"no section undecided", nullptr, 0, 0, '?'},
    {".text.startup global", ".text.startup", 0, KEL_SYM_GLOBAL, 'T'},
    {".rodata.str1.1 local", ".rodata.str1.1", 0, KEL_SYM_LOCAL, 'r'},
    {".bss", ".bss", 0, KEL_SYM_LOCAL, 'b'},
    {"code", "code", 0, KEL_SYM_LOCAL, 't'},
    {".data.rel", ".data.rel", 0, KEL_SYM_GLOBAL, 'D'},
    {"*DEBUG*", "*DEBUG*", 0, KEL_SYM_LOCAL, 'N'},
    {".debug_info", ".debug_info", 0, KEL_SYM_LOCAL, 'N'},
    {".drectve", ".drectve", 0, KEL_SYM_LOCAL, 'i'},
    {".edata", ".edata", 0, KEL_SYM_LOCAL, 'e'},
    {".fini", ".fini", 0, KEL_SYM_GLOBAL, 'T'},
    {".idata$2", ".idata$2", 0, KEL_SYM_LOCAL, 'i'},
    {".init", ".init", 0, KEL_SYM_LOCAL, 't'},
    {".pdata", ".pdata", 0, KEL_SYM_LOCAL, 'p'},
    {".rdata", ".rdata", 0, KEL_SYM_GLOBAL, 'R'},
    {".sbss", ".sbss", 0, KEL_SYM_LOCAL, 's'},
    {".scommon", ".scommon", 0, KEL_SYM_LOCAL, 'c'},
    {".sdata", ".sdata", 0, KEL_SYM_GLOBAL, 'G'},
    {"vars", "vars", 0, KEL_SYM_LOCAL, 'd'},
    {"zerovars", "zerovars", 0, KEL_SYM_LOCAL, 'b'},
    {"flags: code", ".mytext", KEL_SEC_CODE | KEL_SEC_DATA, KEL_SYM_GLOBAL, 'T'},
    {"flags: read-only data", ".mydata", KEL_SEC_DATA | KEL_SEC_READONLY, KEL_SYM_GLOBAL, 'R'},
    {"flags: small data", ".mydata", KEL_SEC_DATA | KEL_SEC_SMALL_DATA, KEL_SYM_LOCAL, 'g'},
    {"flags: data", ".mydata", KEL_SEC_DATA, KEL_SYM_LOCAL, 'd'},
    {"flags: small bss", ".mybss", KEL_SEC_SMALL_DATA, KEL_SYM_LOCAL, 's'},
    {"flags: bss", ".mybss", 0, KEL_SYM_GLOBAL, 'B'},
    {"flags: debugging", ".mydebug", KEL_SEC_HAS_CONTENTS | KEL_SEC_DEBUGGING, KEL_SYM_LOCAL, 'N'},
    {"flags: read-only", ".note", KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY, KEL_SYM_GLOBAL, 'N'},
    {"flags: other", ".other", KEL_SEC_HAS_CONTENTS, KEL_SYM_GLOBAL, '?'},
};

// Maps a row to the section its symbol points to. Standard sections are shared global records, so
// their own address is returned, and other names get a section made in obj.
kel_section *section_for(kel *obj, const class_case &c) {
  if (c.section == nullptr) return nullptr;
  for (kel_section &s : _kel_std_section)
    if (std::strcmp(s.name, c.section) == 0) return &s;
  // The rows share one object and some repeat a name with different flags: ".mydata" comes with
  // read-only, small-data and plain data flags. Each such row needs a section that carries its own
  // flags.
  return kel_make_section_anyway_with_flags(obj, c.section, c.section_flags);
}

TEST(SymbolClass, Letters) {
  object_ptr obj(new_object(&elf64_le_vec, kel_dir_write));
  for (const class_case &c : class_cases) {
    SCOPED_TRACE(c.what);
    kel_symbol sym{};
    sym.name = "s";
    sym.flags = c.symbol_flags;
    sym.section = section_for(obj.get(), c);
    // The letter is streamed as a char because a mismatch between the int values may otherwise be
    // reported as bare numbers.
    EXPECT_EQ(kel_decode_symclass(&sym), c.expected)
        << static_cast<char>(kel_decode_symclass(&sym));
  }
  // Case matters here. 'w' and 'v' mark weak symbols that are undefined, while 'W' is a weak
  // definition and 'u' a unique one, so both of those must be refused.
  EXPECT_TRUE(kel_is_undefined_symclass('U'));
  EXPECT_TRUE(kel_is_undefined_symclass('w'));
  EXPECT_TRUE(kel_is_undefined_symclass('v'));
  EXPECT_FALSE(kel_is_undefined_symclass('u'));
  EXPECT_FALSE(kel_is_undefined_symclass('W'));
}

TEST(SymbolClass, SymbolInfo) {
  object_ptr obj(new_object(&elf64_le_vec, kel_dir_write));
  kel_section *text = kel_make_section_with_flags(obj.get(), ".text", KEL_SEC_CODE);
  // A non-zero section address shows that the reported value is the sum of both parts: 0x1000 +
  // 0x10 = 0x1010.
  text->vma = 0x1000;
  kel_symbol sym{};
  sym.name = "f";
  sym.value = 0x10;
  sym.flags = KEL_SYM_GLOBAL | KEL_SYM_FUNCTION;
  sym.section = text;
  kel_symbol_info_record info{};
  // Set before the call to show that kel_symbol_info leaves this field as it found it.
  info.stab_type = 7;
  kel_symbol_info(&sym, &info);
  EXPECT_EQ(info.class_letter, 'T');
  EXPECT_EQ(info.value, 0x1010u);
  EXPECT_STREQ(info.name, "f");
  EXPECT_EQ(info.stab_type, 7);

  // The symbol keeps its value of 0x10, yet an undefined symbol must be reported with value 0.
  sym.section = kel_und_section_ptr;
  kel_symbol_info(&sym, &info);
  EXPECT_EQ(info.class_letter, 'U');
  EXPECT_EQ(info.value, 0u);
}

// Captures what kel_print_symbol_vandf writes to a stream, so that the tests can compare it as a
// string.
std::string printed(kel *obj, const kel_symbol &sym) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  kel_print_symbol_vandf(obj, f, &sym);
  // The stream must be closed before buf and len are read, because open_memstream sets them on a
  // flush or close.
  std::fclose(f);
  std::string out(buf, len);
  // The buffer of open_memstream belongs to the caller, so it is freed once its bytes are copied.
  std::free(buf);
  return out;
}

// The letters fill seven fixed columns, with a space where a flag is absent, so the spaces in the
// expected strings count.
struct vandf_case {
  uint32_t flags;
  const char *letters;
};

TEST(SymbolPrinting, AddressAndFlagLetters) {
  // Several rows set two flags that share a column, to fix which one wins: INDIRECT over
  // INDIRECT_FUNCTION gives 'I', DEBUGGING over DYNAMIC gives 'd', and FILE over OBJECT gives 'f'.
  // Local and global together give '!' instead of either letter.
  const vandf_case cases[] = {
      {KEL_SYM_GLOBAL | KEL_SYM_FUNCTION, "g     F"},
      {KEL_SYM_LOCAL | KEL_SYM_GLOBAL, "!      "},
      {KEL_SYM_LOCAL | KEL_SYM_OBJECT, "l     O"},
      {KEL_SYM_UNIQUE | KEL_SYM_OBJECT, "u     O"},
      {KEL_SYM_WEAK, " w     "},
      {KEL_SYM_CONSTRUCTOR, "  C    "},
      {KEL_SYM_WARNING, "   W   "},
      {KEL_SYM_INDIRECT | KEL_SYM_INDIRECT_FUNCTION, "    I  "},
      {KEL_SYM_INDIRECT_FUNCTION, "    i  "},
      {KEL_SYM_DEBUGGING | KEL_SYM_DYNAMIC, "     d "},
      {KEL_SYM_DYNAMIC, "     D "},
      {KEL_SYM_FILE | KEL_SYM_OBJECT, "      f"},
      {KEL_SYM_GLOBAL | KEL_SYM_WEAK | KEL_SYM_CONSTRUCTOR | KEL_SYM_WARNING |
           KEL_SYM_INDIRECT | KEL_SYM_DEBUGGING | KEL_SYM_FUNCTION,
       "gwCWIdF"},
      {0, "       "},
  };
  // An ELF32 object prints eight hex digits, so 0x400000 + 0x20 appears as 00400020.
  object_ptr obj(new_object(&elf32_le_vec, kel_dir_write));
  kel_section *text = kel_make_section(obj.get(), ".text");
  text->vma = 0x400000;
  for (const vandf_case &c : cases) {
    kel_symbol sym{};
    sym.flags = c.flags;
    sym.value = 0x20;
    sym.section = text;
    EXPECT_EQ(printed(obj.get(), sym), std::string("00400020 ") + c.letters);
  }

  // Wide addresses for an ELF64 object; no section adds nothing.
  object_ptr wide(new_object(&elf64_le_vec, kel_dir_write));
  kel_symbol sym{};
  sym.value = 0x123456789;
  sym.flags = KEL_SYM_GLOBAL;
  EXPECT_EQ(printed(wide.get(), sym), "0000000123456789 g      ");
}

TEST(LocalLabels, GenericRuleAndFlags) {
  // Declared before the object that points to it, so it is destroyed after that object.
  kel_target underscore = kel_target_defaults();
  underscore.leading_char = '_';
  object_ptr plain(new_object(&elf64_le_vec));
  object_ptr under(new_object(&underscore));
  kel_symbol sym{};
  sym.name = ".L5";
  sym.flags = KEL_SYM_LOCAL;
  // The local prefix depends on the target's leading character: without one it is ".L", and with
  // '_' it is a plain "L". Each name is therefore tried on both objects and must pass on just one.
  EXPECT_TRUE(kel_is_local_label(plain.get(), &sym));
  EXPECT_FALSE(kel_is_local_label(under.get(), &sym));
  sym.name = "L5";
  EXPECT_TRUE(kel_is_local_label(under.get(), &sym));
  EXPECT_FALSE(kel_is_local_label(plain.get(), &sym));
  sym.name = ".L5";
  // The name still matches the prefix, so any one of these flags must be enough to rule the symbol
  // out, even beside KEL_SYM_LOCAL.
  for (uint32_t f : {KEL_SYM_GLOBAL, KEL_SYM_WEAK, KEL_SYM_SECTION, KEL_SYM_FILE}) {
    sym.flags = KEL_SYM_LOCAL | f;
    EXPECT_FALSE(kel_is_local_label(plain.get(), &sym));
  }
  sym.flags = 0;
  // A symbol without a name must give false, and its name must not be read.
  sym.name = nullptr;
  EXPECT_FALSE(kel_is_local_label(plain.get(), &sym));
  EXPECT_EQ(kel_get_symbol_leading_char(under.get()), '_');
  EXPECT_EQ(kel_get_symbol_leading_char(plain.get()), 0);
}

TEST(OutputSymbols, SetSymtab) {
  kel_symbol *syms[2] = {};
  object_ptr out(new_object(&elf64_le_vec, kel_dir_write));
  // Cleared first, so that the error checked below can only come from the refused call.
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_set_symtab(out.get(), syms, 1));  // format not set
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  out->format = kel_format_object;
  EXPECT_TRUE(kel_set_symtab(out.get(), syms, 1));
  // The object keeps the address of the caller's array and makes no copy, so the array has to stay
  // alive while the object uses it.
  EXPECT_EQ(out->output_symbols, syms);
  EXPECT_EQ(out->symbol_count, 1u);
  // The format is set this time, so the refusal comes from the direction: a table is accepted on
  // the object opened for writing but not on one opened for both.
  object_ptr in(new_object(&elf64_le_vec, kel_dir_both));
  in->format = kel_format_object;
  EXPECT_FALSE(kel_set_symtab(in.get(), syms, 1));
}

TEST(EmptySymbol, ComesFromThePool) {
  object_ptr obj(new_object(&elf64_le_vec));
  // The new symbol already knows its owner, while name, flags and section are left empty for the
  // caller to fill in. The test does not free it.
  kel_symbol *s = _kel_generic_make_empty_symbol(obj.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->owner, obj.get());
  EXPECT_EQ(s->name, nullptr);
  EXPECT_EQ(s->flags, 0u);
  EXPECT_EQ(s->section, nullptr);
}

// Symbol tables of a test target.
long table_bound = 0;
// Also steers the failure case, as a negative count makes canonicalize return -1. It must not
// exceed two, the size of table_symbols.
long table_count = 0;
kel_symbol table_symbols[2];

long upper_bound(kel *) { return table_bound; }
// Writes table_count pointers and a closing null, so the caller's buffer needs room for one entry
// more than the count returned.
long canonicalize(kel *, kel_symbol **syms) {
  if (table_count < 0) return -1;
  for (long i = 0; i < table_count; ++i) syms[i] = &table_symbols[i];
  syms[table_count] = nullptr;
  return table_count;
}

TEST(MiniSymbols, GenericReading) {
  kel_target t = kel_target_defaults();
  t.get_symtab_upper_bound = upper_bound;
  t.canonicalize_symtab = canonicalize;
  object_ptr obj(new_object(&t));
  // A marker that is compared but not dereferenced. With size 99 it shows whether a read with
  // nothing to deliver touches its outputs.
  void *minisyms = reinterpret_cast<void *>(1);
  unsigned int size = 99;

  table_bound = 0;
  // A bound of zero means no symbols: the result is 0 and both outputs keep their old values, so
  // the caller has no array to free.
  EXPECT_EQ(_kel_generic_read_minisymbols(obj.get(), false, &minisyms, &size), 0);
  EXPECT_EQ(minisyms, reinterpret_cast<void *>(1));
  EXPECT_EQ(size, 99u);

  // The bound is in bytes and covers two symbol pointers and the closing null.
  table_bound = 3 * sizeof(kel_symbol *);
  table_count = 2;
  ASSERT_EQ(_kel_generic_read_minisymbols(obj.get(), false, &minisyms, &size), 2);
  // A generic minisymbol is just a pointer to a symbol, so the step between entries is the size of
  // a pointer.
  EXPECT_EQ(size, sizeof(kel_symbol *));
  kel_symbol scratch{};
  // The second entry leads back to the table's own symbol, and the scratch symbol is not what is
  // returned.
  EXPECT_EQ(_kel_generic_minisymbol_to_symbol(obj.get(), false,
                                              static_cast<kel_symbol **>(minisyms) + 1,
                                              &scratch),
            &table_symbols[1]);
  // After a successful read the caller owns the array and releases it with free.
  std::free(minisyms);

  kel_set_error(kel_error_none);
  // The bound still has room for three pointers, so this failure arises later, when the symbols
  // are read.
  table_count = -1;
  EXPECT_EQ(_kel_generic_read_minisymbols(obj.get(), false, &minisyms, &size), -1);
  EXPECT_EQ(kel_get_error(), kel_error_no_symbols);

  // Now the bound itself fails. The caller sees the same result and error as when the reading
  // fails.
  table_bound = -1;
  kel_set_error(kel_error_none);
  EXPECT_EQ(_kel_generic_read_minisymbols(obj.get(), false, &minisyms, &size), -1);
  EXPECT_EQ(kel_get_error(), kel_error_no_symbols);

  // The default dynamic bound is the -1 stub.
  kel_set_error(kel_error_none);
  // Passing true asks for the dynamic symbols. The target replaces only the two ordinary symbol
  // table functions, so table_bound plays no part here.
  EXPECT_EQ(_kel_generic_read_minisymbols(obj.get(), true, &minisyms, &size), -1);
  EXPECT_EQ(kel_get_error(), kel_error_no_symbols);
}

}  // namespace
