// Short import-library members: the members llvm-dlltool and lld-link
// write, listed by kel-nm; members written here for each name type; and
// malformed members with their errors.

#include <cstring>

#include "kel/link.h"
#include "kel/reloc.h"
#include "support.h"

namespace {

using namespace pe_test;

// A member: header, symbol name, DLL name.
std::vector<uint8_t> member(unsigned machine, unsigned type_word, unsigned ordinal,
                            const std::string &sym, const std::string &dll,
                            bool terminate_dll = true) {
  // The vector starts zeroed, so header bytes not set below stay 0. The signature is 0 at offset 0
  // and 0xffff at offset 2. The type word at 18 holds the import type in its low two bits and the
  // name type from bit 2, so callers pass name_type << 2.
  std::vector<uint8_t> b(20);
  put<uint16_t>(b, 0, 0);
  put<uint16_t>(b, 2, 0xffff);
  put<uint16_t>(b, 6, machine);
  // Adding the character '\0' puts a real NUL between the names, and the size field counts it. "f"
  // with "x.dll" gives 1 + 1 + 5 + 1 = 8 bytes of data.
  std::string data = sym + '\0' + dll;
  if (terminate_dll) data += '\0';
  put<uint32_t>(b, 12, static_cast<uint32_t>(data.size()));
  put<uint16_t>(b, 16, ordinal);
  put<uint16_t>(b, 18, type_word);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The vector can have more slots than there are symbols, so walk it by count. A count of -1 means
// the table's size could not be had.
struct symbol_list {
  std::vector<kel_symbol *> syms;
  long count = -1;
};

symbol_list symbols_of(kel *obj) {
  symbol_list t;
  const long bytes = obj->target->get_symtab_upper_bound(obj);
  if (bytes < 0) return t;
  t.syms.resize(static_cast<size_t>(bytes) / sizeof(kel_symbol *) + 1);
  t.count = obj->target->canonicalize_symtab(obj, t.syms.data());
  return t;
}

std::vector<std::string> names_of(const symbol_list &t) {
  std::vector<std::string> out;
  // A negative count skips the loop, so a failed read gives an empty list and the tests' lookups
  // then fail by name.
  for (long i = 0; i < t.count; ++i) out.emplace_back(t.syms[static_cast<size_t>(i)]->name);
  return out;
}

bool has(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The hint and name entry of a member imported by name.
std::string idata6_name(kel *obj) {
  kel_section *sec = kel_get_section_by_name(obj, ".idata$6");
  // Failures come back as marked strings, which show up in the caller's comparison instead of
  // ending the test here.
  if (sec == nullptr) return "<none>";
  std::vector<uint8_t> buf(sec->size);
  if (!kel_get_section_contents(obj, sec, buf.data(), 0, sec->size)) return "<unread>";
  // The entry opens with a two-byte hint, and the NUL-terminated name follows it.
  return std::string(reinterpret_cast<const char *>(buf.data()) + 2);
}

struct name_case {
  const char *name;
  unsigned machine;
  unsigned name_type;
  const char *symbol;
  const char *import_name;  // what ".idata$6" holds
};

// Type 1 keeps the symbol whole, type 2 drops one leading prefix character, and type 3 also cuts
// at the next '@': "_foo@4" gives "_foo@4", "foo@4" and "foo". The underscore counts as a prefix
// only for machine 0x14c, so the x64 "_foo" stays, while '?' and '@' are dropped there too.
const name_case kNameCases[] = {
    {"Name32", 0x14c, 1, "_foo@4", "_foo@4"},
    {"NoPrefix32", 0x14c, 2, "_foo@4", "foo@4"},
    {"Undecorate32", 0x14c, 3, "_foo@4", "foo"},
    {"NoPrefix64", 0x8664, 2, "_foo", "_foo"},
    {"Undecorate64Question", 0x8664, 3, "?bar@@YAXXZ", "bar"},
    {"NoPrefix64At", 0x8664, 2, "@baz", "baz"},
};

class IlfNames : public ::testing::TestWithParam<name_case> {};

TEST_P(IlfNames, ImportNameFollowsTheNameType) {
  const name_case &c = GetParam();
  const std::string file = std::string("ilf-") + c.name + ".o";
  // With the low two bits 0 the member imports code. For an import by name the ordinal field, here
  // 7, becomes the hint that is checked below.
  ASSERT_TRUE(write_bytes(file, member(c.machine, c.name_type << 2, 7, c.symbol, "lib.dll")));
  object obj = open(file);
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object)) << kel_errmsg(kel_get_error());
  EXPECT_STREQ(obj->target->name, c.machine == 0x14c ? "pei-i386" : "pei-x86-64");
  EXPECT_EQ(idata6_name(obj.get()), c.import_name);
  kel_section *id6 = kel_get_section_by_name(obj.get(), ".idata$6");
  ASSERT_NE(id6, nullptr);
  uint8_t hint[2];
  ASSERT_TRUE(kel_get_section_contents(obj.get(), id6, hint, 0, 2));
  EXPECT_EQ(hint[0], 7);
  const std::vector<std::string> names = names_of(symbols_of(obj.get()));
  // The name type changes only the text in ".idata$6"; the linker symbols keep their full
  // decoration.
  EXPECT_TRUE(has(names, std::string("__imp_") + c.symbol));
  EXPECT_TRUE(has(names, c.symbol));
  EXPECT_TRUE(has(names, "__IMPORT_DESCRIPTOR_lib"));
  // The lookup and address entries refer to the hint and name.
  symbol_list t = symbols_of(obj.get());
  // Each of these sections carries exactly one relocation. The two table entries point at the
  // ".idata$6" section symbol, while the stub in ".text" jumps through the address entry and so
  // names the "__imp_" symbol.
  for (const char *sec_name : {".idata$4", ".idata$5", ".text"}) {
    kel_section *sec = kel_get_section_by_name(obj.get(), sec_name);
    ASSERT_NE(sec, nullptr) << sec_name;
    // The upper bound is in bytes, hence the division by the pointer size.
    std::vector<kel_reloc_entry *> relocs(
        static_cast<size_t>(kel_get_reloc_upper_bound(obj.get(), sec)) / sizeof(void *));
    ASSERT_EQ(kel_canonicalize_reloc(obj.get(), sec, relocs.data(), t.syms.data()), 1);
    EXPECT_STREQ((*relocs[0]->symbol_slot)->name,
                 std::strcmp(sec_name, ".text") == 0 ? (std::string("__imp_") + c.symbol).c_str()
                                                     : ".idata$6");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, IlfNames, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IlfMembers, OrdinalAndDataMembers) {
  // Code by ordinal 5, PE32+: both entries hold the ordinal with the top bit.
  ASSERT_TRUE(write_bytes("ilf-ord.o", member(0x8664, 0, 5, "ord5", "a.b.dll")));
  object obj = open("ilf-ord.o");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  kel_section *id5 = kel_get_section_by_name(obj.get(), ".idata$5");
  ASSERT_NE(id5, nullptr);
  uint8_t e[8];
  ASSERT_TRUE(kel_get_section_contents(obj.get(), id5, e, 0, 8));
  // For PE32+ the import-by-ordinal flag is bit 63, so ordinal 5 reads as 0x8000000000000005.
  EXPECT_EQ(get<uint64_t>(std::vector<uint8_t>(e, e + 8), 0), 0x8000000000000005ull);
  // An import by ordinal has no hint or name to store.
  EXPECT_EQ(kel_get_section_by_name(obj.get(), ".idata$6"), nullptr);
  // Only the last extension is dropped from the DLL name: "a.b.dll" gives "a.b".
  EXPECT_TRUE(has(names_of(symbols_of(obj.get())), "__IMPORT_DESCRIPTOR_a.b"));

  // Data by name, PE32: no stub and no symbol without the prefix.
  ASSERT_TRUE(write_bytes("ilf-data.o", member(0x14c, 1 | 1 << 2, 0, "_var", "nodot")));
  // The type word is 1 | 1 << 2 = 5: import type 1 for data, name type 1 for the unchanged symbol.
  object data = open("ilf-data.o");
  ASSERT_TRUE(kel_check_format(data.get(), kel_format_object));
  EXPECT_EQ(kel_get_section_by_name(data.get(), ".text"), nullptr);
  const std::vector<std::string> names = names_of(symbols_of(data.get()));
  EXPECT_TRUE(has(names, "__imp__var"));
  EXPECT_FALSE(has(names, "_var"));
  EXPECT_TRUE(has(names, "__IMPORT_DESCRIPTOR_nodot"));
}

TEST(IlfMembers, OtherMachineGoesToTheOtherTarget) {
  ASSERT_TRUE(write_bytes("ilf-64.o", member(0x8664, 1 << 2, 0, "f", "x.dll")));
  kel_error_handler_type old = kel_set_error_handler(quiet_handler);
  // The PE32 recogniser refuses it as the wrong format, so that the scan
  // goes on.
  object obj = open("ilf-64.o", "pei-i386");
  ASSERT_NE(obj, nullptr);
  // Calling the target's own recogniser gives the answer of that one target, without the scan over
  // the others.
  EXPECT_EQ(obj->target->check_format[kel_format_object](obj.get()), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_wrong_format);
  kel_set_error_handler(old);
  // Opened afresh with no target named, so the format check has to find the x64 one itself.
  object again = open("ilf-64.o");
  ASSERT_TRUE(kel_check_format(again.get(), kel_format_object));
  EXPECT_STREQ(again->target->name, "pei-x86-64");
}

// A link reads a member's symbols as it reads an object's: from the
// symbol records, each in the section its number names.
TEST(IlfMembers, SymbolsAreAddedToALink) {
  ASSERT_TRUE(write_bytes("ilf-link.o", member(0x8664, 1 << 2, 3, "f", "x.dll")));
  object obj = open("ilf-link.o");
  ASSERT_TRUE(kel_check_format(obj.get(), kel_format_object));
  // COFF symbol records number sections from 1 and use 0 for undefined, so a section left at 0
  // could not be named by a definition.
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    EXPECT_NE(s->output_index, 0) << s->name;
  kel *out = kel_openw(path("ilf-link.exe").c_str(), "pei-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kel_set_format(out, kel_format_object));
  kel_link_callbacks callbacks{};
  kel_link_info info{};
  info.output = out;
  info.callbacks = &callbacks;
  info.keep_memory = 1;
  info.link_hash = out->target->link_hash_table_create(out);
  ASSERT_NE(info.link_hash, nullptr);
  EXPECT_TRUE(out->target->link_add_symbols(obj.get(), &info));
  struct want {
    const char *name;
    kel_link_hash_type type;
    const char *section;
  };
  // The address entry and the stub are defined by the member itself. The descriptor stays
  // undefined, to be supplied by another member of the import library.
  for (const want &w : {want{"__imp_f", kel_link_hash_defined, ".idata$5"},
                        want{"f", kel_link_hash_defined, ".text"},
                        want{"__IMPORT_DESCRIPTOR_x", kel_link_hash_undefined, nullptr}}) {
    kel_link_hash_entry *h = kel_link_hash_lookup(info.link_hash, w.name, false, false, false);
    ASSERT_NE(h, nullptr) << w.name;
    EXPECT_EQ(h->type, w.type) << w.name;
    // The definition's fields are read only when the type says they are there, since the type
    // check above does not stop the test.
    if (w.section != nullptr && h->type == kel_link_hash_defined) {
      EXPECT_STREQ(h->u.def.section->name, w.section);
      EXPECT_EQ(h->u.def.section->owner, obj.get());
    }
  }
  // The hash table is reached through the output, so it is destroyed before the output is closed.
  out->link.hash->destroy(out);
  kel_close_all_done(out);
}

// The name goes into both a file name and a test name, so it must be unique and alphanumeric.
struct bad_member {
  const char *name;
  std::vector<uint8_t> bytes;
  kel_error error;
};

std::vector<bad_member> bad_members() {
  std::vector<bad_member> v;
  v.push_back({"UnknownMachine", member(0x1234, 1 << 2, 0, "f", "x.dll"),
               kel_error_malformed_archive});
  std::vector<uint8_t> zero = member(0x8664, 1 << 2, 0, "f", "x.dll");
  // The data is still present; only its recorded size is cleared.
  put<uint32_t>(zero, 12, 0);
  v.push_back({"SizeZero", zero, kel_error_malformed_archive});
  v.push_back({"NoDllName", member(0x8664, 1 << 2, 0, "f", "", false),
               kel_error_malformed_archive});
  // The type word is 2 | 1 << 2 = 6, import type 2 with a valid name type.
  v.push_back({"ImportTypeConst", member(0x8664, 2 | 1 << 2, 0, "f", "x.dll"),
               kel_error_malformed_archive});
  v.push_back({"NameTypeFour", member(0x8664, 4 << 2, 0, "f", "x.dll"),
               kel_error_malformed_archive});
  // Name type 0 imports by ordinal, which makes the ordinal 0 an error; in the cases by name
  // above, 0 is merely the hint.
  v.push_back({"OrdinalZero", member(0x8664, 0, 0, "f", "x.dll"), kel_error_malformed_archive});
  std::vector<uint8_t> cut = member(0x8664, 1 << 2, 0, "function", "x.dll");
  // The header still claims 8 + 1 + 5 + 1 = 15 bytes, but 11 remain.
  cut.resize(cut.size() - 4);
  v.push_back({"DataCutShort", cut, kel_error_malformed_archive});
  return v;
}

class IlfMalformed : public ::testing::TestWithParam<bad_member> {};

TEST_P(IlfMalformed, RefusedWithItsError) {
  const bad_member &m = GetParam();
  const std::string file = std::string("ilf-bad-") + m.name + ".o";
  ASSERT_TRUE(write_bytes(file, m.bytes));
  kel_error_handler_type old = kel_set_error_handler(quiet_handler);
  object obj = open(file, "pei-x86-64");
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->target->check_format[kel_format_object](obj.get()), nullptr);
  // The error is checked before the full format check below, which may set it again.
  EXPECT_EQ(kel_get_error(), m.error) << kel_errmsg(kel_get_error());
  EXPECT_FALSE(kel_check_format(obj.get(), kel_format_object));
  kel_set_error_handler(old);
}

INSTANTIATE_TEST_SUITE_P(Members, IlfMalformed, ::testing::ValuesIn(bad_members()),
                         [](const auto &info) { return std::string(info.param.name); });

// The libraries of llvm-dlltool and lld-link, member by member in kel-nm.
TEST(IlfLibraries, KelNmListsEveryShortMember) {
  {
    // The inner scope closes the stream, so the definition file is complete on disk before the
    // tools read it.
    std::ofstream f(path("imp.def"));
    f << "LIBRARY imp.dll\nEXPORTS\n func1\n data1 DATA\n ord5 @5 NONAME\n ?cxx@@YAXXZ\n";
  }
  // The prefix is the underscore that 32-bit x86 puts before C names. The last command falls back
  // to llvm-lib when lld-link fails.
  struct lib {
    const char *cmd;
    const char *file;
    const char *prefix;
  } libs[] = {
      {"llvm-dlltool -m i386:x86-64 -d imp.def -l imp64.lib", "imp64.lib", ""},
      {"llvm-dlltool -m i386 -k -d imp.def -l imp32.lib", "imp32.lib", "_"},
      {"lld-link /machine:x64 /def:imp.def /out:impl.lib >/dev/null 2>&1 || "
       "llvm-lib /machine:x64 /def:imp.def /out:impl.lib",
       "impl.lib", ""},
  };
  for (const lib &l : libs) {
    SCOPED_TRACE(l.file);
    ASSERT_TRUE(run(l.cmd));
    const std::string out = output_of("'" KEL_BINARY_DIR "/examples/kel-nm/kel-nm' " +
                                      std::string(l.file) + " 2>/dev/null");
    const std::string p = l.prefix;
    // The leading space and kind letter and the closing newline pin the whole name, so "func1" is
    // not matched inside "__imp_func1". The C++ name takes no prefix on either machine.
    for (const std::string &want : std::vector<std::string>{
             " T " + p + "func1\n", " I __imp_" + p + "func1\n", " I __imp_" + p + "data1\n",
          " T " + p + "ord5\n", std::string(" T ?cxx@@YAXXZ\n"), std::string(" I __imp_?cxx@@YAXXZ\n"),
             " U __IMPORT_DESCRIPTOR_imp\n"})
      EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    // Data has no stub, so it is listed only under its "__imp_" name.
    EXPECT_EQ(out.find(" T " + p + "data1\n"), std::string::npos);
  }
}

}  // namespace
