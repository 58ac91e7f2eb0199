// Symbol versions: the definitions and requirements of real shared objects
// against llvm-readelf -V, the versions of their dynamic symbols, and
// hand-made tables with gaps and broken chains.

#include <map>

#include "support.h"
#include "tests/common/readelf-versions.h"

using namespace elfsym;

namespace {

// Reads the symbol version tables of shared objects and compares them with what llvm-readelf
// prints. Library records and tool output are both turned into the plain structs below, whose
// defaulted equality compares whole lists, order included. The version tables have to be loaded
// from an open object before their chains can be walked, while the tests of single symbols read
// the dynamic symbols first and then ask for each version. Other tests use a table with a missing
// definition, headers changed in memory after opening, a library without versions, and the printed
// forms of a symbol.
struct definition {
  unsigned index = 0, flags = 0, count = 0;
  std::string name;
  std::vector<std::string> parents;
  bool operator==(const definition &) const = default;
};
struct requirement_aux {
  std::string name;
  // The version index that symbols use to refer to this requirement.
  unsigned other = 0;
  bool operator==(const requirement_aux &) const = default;
};
struct requirement {
  std::string file;
  std::vector<requirement_aux> aux;
  bool operator==(const requirement &) const = default;
};

// llvm-readelf's records in the form of this test's.
void readelf_versions(const std::string &path, std::vector<definition> *defs,
                      std::vector<requirement> *needs) {
  std::vector<kel_test::readelf_definition> d;
  std::vector<kel_test::readelf_need> n;
  kel_test::readelf_versions(path, &d, &n);
  for (const auto &x : d)
    defs->push_back({x.index, x.flags, x.count, x.name, x.parents});
  for (const auto &x : n) {
    // The record goes in with an empty list first and is then filled in place through back(). Both
    // output lists are appended to, not cleared.
    needs->push_back({x.file, {}});
    for (const auto &y : x.aux) needs->back().aux.push_back({y.name, y.other});
  }
}

void compare_versions(const std::string &path) {
  SCOPED_TRACE(path);
  object_ptr obj = open_object(path);
  ASSERT_NE(obj, nullptr);
  // This call fills the lists and counts read below, so it has to come before any walk over them.
  ASSERT_TRUE(_kel_elf_slurp_version_tables(obj.get(), false));
  kel_elf_object_data *t = kel_elf_tdata(obj.get());

  std::vector<definition> want_defs;
  std::vector<requirement> want_needs;
  readelf_versions(path, &want_defs, &want_needs);

  std::vector<definition> defs;
  // The head pointer is used only when the count is nonzero, so an object without definitions
  // gives an empty list.
  for (elf_verdef *d = t->verdef_count != 0 ? t->verdefs : nullptr; d != nullptr;
       d = d->vd_nextdef) {
    definition x;
    x.index = d->vd_ndx;
    x.flags = d->vd_flags;
    x.count = d->vd_cnt;
    // A record without a name takes the placeholder text, so it can still be compared with the
    // tool's record.
    x.name = d->vd_nodename != nullptr ? d->vd_nodename : "<corrupt>";
    // The first auxiliary entry is the definition's own name, so parents start at the second. For
    // V2 of the test library the entries are V2 and V1, which leaves V1 as the only parent.
    for (elf_verdaux *a = d->vd_auxptr != nullptr ? d->vd_auxptr->vda_nextptr : nullptr;
         a != nullptr; a = a->vda_nextptr)
      x.parents.push_back(a->vda_nodename);
    defs.push_back(x);
  }
  EXPECT_EQ(defs, want_defs);

  std::vector<requirement> needs;
  for (elf_verneed *n = t->verneeds; n != nullptr; n = n->vn_nextref) {
    requirement r;
    r.file = n->vn_filename;
    for (elf_vernaux *a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
      r.aux.push_back({a->vna_nodename, a->vna_other});
    needs.push_back(r);
  }
  EXPECT_EQ(needs, want_needs);
  // For an intact table the stored count must equal the number of records on the chain.
  EXPECT_EQ(t->verneed_count, static_cast<uint32_t>(want_needs.size()));
}

std::string versioned_library() {
  write_file("v.c",
             "int bar(void) { return 3; }\n"
             "extern int puts(const char *);\n"
             "int baz(void) { return puts(\"x\"); }\n");
  // V2 inherits from V1, which gives the definitions a parent to compare.
  write_file("v.map", "V1 { global: bar; local: *; };\nV2 { global: baz; } V1;\n");
  // The C library is linked in directly so that puts brings a version requirement with it; the
  // library then has both kinds of table.
  return build("v.so", "clang -fPIC -c v.c -o v.o && ld.lld -shared "
                       "--version-script=v.map v.o "
                       "/lib/x86_64-linux-gnu/libc.so.6 -o v.so");
}

TEST(ElfVersions, TablesMatchReadelf) {
  const std::string v = versioned_library();
  ASSERT_FALSE(v.empty());
  compare_versions(v);
  for (const char *lib : {"/lib/x86_64-linux-gnu/libc.so.6",
                          "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"})
    if (exists(lib)) compare_versions(lib);
}

// The dynamic symbols of the installed C and C++ libraries carry the
// versions llvm-readelf shows, default ("@@") and hidden ("@") alike.
TEST(ElfVersions, DynamicSymbolVersions) {
  for (const char *lib : {"/lib/x86_64-linux-gnu/libc.so.6",
                          "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"}) {
    if (!exists(lib)) continue;
    SCOPED_TRACE(lib);
    object_ptr obj = open_object(lib);
    ASSERT_NE(obj, nullptr);
    symbol_table t = read_symbols(obj.get(), true);
    ASSERT_GT(t.count, 0);
    std::vector<std::string> want;
    bool in_dyn = false;
    for (const std::string &line : lines(run(std::string("llvm-readelf -W --dyn-syms ") + lib))) {
      if (line.rfind("Symbol table '", 0) == 0) { in_dyn = true; continue; }
      std::vector<std::string> w = words(line);
      // Row "0:" is the null symbol. Dropping it lines up want[i] with the canonical symbol i.
      if (!in_dyn || w.size() < 7 || w[0] == "Num:" || w[0] == "0:") continue;
      // A row of only seven words has no name, but still takes its place in the list.
      want.push_back(w.size() >= 8 ? w.back() : "");
    }
    ASSERT_EQ(static_cast<size_t>(t.count), want.size());
    size_t hidden_seen = 0, default_seen = 0;
    for (long i = 0; i < t.count; ++i) {
      const std::string got = versioned_name(obj.get(), t.ptrs[i]);
      EXPECT_EQ(got, want[i]);
      // The double sign has to be looked for first, since a search for a single "@" would find it
      // too.
      if (got.find("@@") != std::string::npos)
        ++default_seen;
      else if (got.find('@') != std::string::npos)
        ++hidden_seen;
    }
    // Matching names alone would also pass for a library without versions, so some must really
    // have been seen. Hidden ones are required of the C library only.
    EXPECT_GT(default_seen, 0u);
    if (std::string(lib).find("libc.so") != std::string::npos) EXPECT_GT(hidden_seen, 0u);
  }
}

// A definition missing between two others: the symbol that names it gets
// an empty version, which is not the null of an object without versions.
TEST(ElfVersions, GapInDefinitions) {
  // The entries of .gnu.version belong to the null symbol, a and b in turn. So a refers to version
  // 2, which no definition supplies, and b refers to 3.
  write_file("gap.yaml", R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_DYN
  Machine: EM_X86_64
Sections:
  - Name: .gnu.version
    Type: SHT_GNU_versym
    Flags: [ SHF_ALLOC ]
    Link: .dynsym
    AddressAlign: 2
    EntSize: 2
    Entries: [ 0, 2, 3 ]
  - Name: .gnu.version_d
    Type: SHT_GNU_verdef
    Flags: [ SHF_ALLOC ]
    Link: .dynstr
    AddressAlign: 4
    Info: 2
    Entries:
      - Version: 1
        Flags: 1
        VersionNdx: 1
        Hash: 0
        Names: [ lib.so ]
      - Version: 1
        Flags: 0
        VersionNdx: 3
        Hash: 0
        Names: [ V3 ]
DynamicSymbols:
  - Name: a
    Binding: STB_GLOBAL
  - Name: b
    Binding: STB_GLOBAL
)");
  const std::string so = build("gap.so", "yaml2obj gap.yaml -o gap.so");
  ASSERT_FALSE(so.empty());
  object_ptr obj = open_object(so);
  ASSERT_NE(obj, nullptr);
  symbol_table t = read_symbols(obj.get(), true);
  ASSERT_EQ(t.count, 2);
  // Starting from true shows that the call sets the flag to false for a.
  bool hidden = true;
  const char *a = _kel_elf_get_symbol_version_string(obj.get(), t.ptrs[0], &hidden);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "");
  EXPECT_FALSE(hidden);
  const char *b = _kel_elf_get_symbol_version_string(obj.get(), t.ptrs[1], &hidden);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b, "V3");
  // The count is the highest index, 3, not the two records present: the gap takes up a place of
  // its own.
  EXPECT_EQ(kel_elf_tdata(obj.get())->verdef_count, 3u);
}

// Broken tables are reported and refused; counts read from the table never
// size an allocation beyond what the table can hold.
TEST(ElfVersions, BrokenRequirementTables) {
  const std::string v = versioned_library();
  ASSERT_FALSE(v.empty());
  struct row {
    const char *what;
    void (*patch)(elf_shdr *hdr);
    bool ok;
  };
  // The test library requires versions from the C library alone, so its chain has one record. That
  // is why the huge count still succeeds and ends as 1. A size of 8 cannot hold even one 16-byte
  // record, and a size of 2 to the 40th reaches far past the end of the file.
  const row rows[] = {
      {"count zero", [](elf_shdr *h) { h->sh_info = 0; }, false},
      {"huge count", [](elf_shdr *h) { h->sh_info = 0xffffffffu; }, true},
      {"size too small", [](elf_shdr *h) { h->sh_size = 8; }, false},
      {"size past the file", [](elf_shdr *h) { h->sh_size = uint64_t{1} << 40; }, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Each row opens the file anew, because the patch changes the header held by the open object.
    object_ptr obj = open_object(v);
    ASSERT_NE(obj, nullptr);
    kel_elf_object_data *t = kel_elf_tdata(obj.get());
    // Makes sure there is a requirement table, so that the patch changes a header that is in use.
    ASSERT_NE(t->verneed_index, 0u);
    r.patch(&t->verneed_header);
    kel_set_error(kel_error_none);
    EXPECT_EQ(_kel_elf_slurp_version_tables(obj.get(), false), r.ok);
    if (!r.ok) {
      // A refused table leaves neither a partial list nor a count behind.
      EXPECT_EQ(t->verneeds, nullptr);
      EXPECT_EQ(t->verneed_count, 0u);
    } else {
      // The chain ends before the count: the records read are kept.
      EXPECT_EQ(t->verneed_count, 1u);
    }
  }
}

// Without version tables a symbol has no version at all.
TEST(ElfVersions, NoVersions) {
  write_file("nov.c", "int f(void) { return 1; }\n");
  const std::string so =
      build("nov.so", "clang -fPIC -c nov.c -o nov.o && ld.lld -shared nov.o -o nov.so");
  ASSERT_FALSE(so.empty());
  object_ptr obj = open_object(so);
  ASSERT_NE(obj, nullptr);
  symbol_table t = read_symbols(obj.get(), true);
  ASSERT_GT(t.count, 0);
  bool hidden = true;
  EXPECT_EQ(_kel_elf_get_symbol_version_string(obj.get(), t.ptrs[0], &hidden),
            nullptr);
  // The flag still has its starting value, so it says nothing when the result is null. Callers
  // have to test the pointer first.
  EXPECT_TRUE(hidden);
}

}  // namespace

namespace {

std::string printed(kel *obj, kel_symbol *sym, kel_print_symbol_type how) {
  FILE *f = tmpfile();
  // An empty string cannot equal any expected text below, so a missing temporary file shows up as
  // a failed comparison.
  if (f == nullptr) return "";
  obj->target->print_symbol(obj, f, sym, how);
  std::string out;
  // C requires a reposition between writing and reading the same stream; this also brings the
  // reader back to the first byte.
  rewind(f);
  // An int, since EOF has to stay distinct from every byte value.
  int c;
  while ((c = fgetc(f)) != EOF) out += static_cast<char>(c);
  fclose(f);
  return out;
}

// The three print styles; the full one shows the version, a hidden one in
// parentheses padded to ten columns.
TEST(ElfVersions, PrintSymbol) {
  write_file("p.c", "int bar(void) { return 3; }\nint baz(void) { return 4; }\n");
  write_file("p.map", "V1 { global: bar; local: *; };\nVERSION_2 { global: baz; } V1;\n");
  const std::string so = build(
      "p.so", "clang -fPIC -c p.c -o p.o && ld.lld -shared --version-script=p.map "
              "p.o -o p.so");
  ASSERT_FALSE(so.empty());
  object_ptr obj = open_object(so);
  ASSERT_NE(obj, nullptr);
  symbol_table t = read_symbols(obj.get(), true);
  kel_symbol *bar = nullptr;
  for (long i = 0; i < t.count; ++i)
    if (std::string(t.ptrs[i]->name) == "bar") bar = t.ptrs[i];
  ASSERT_NE(bar, nullptr);
  const kel_elf_symbol *ebar = elf_symbol(bar);
  EXPECT_EQ(printed(obj.get(), bar, kel_print_symbol_name), "bar");

  char value[32], size[32];
  snprintf(value, sizeof value, "%016llx", (unsigned long long)bar->value);
  snprintf(size, sizeof size, "%016llx", (unsigned long long)ebar->esym.st_size);
  char flags[16];
  snprintf(flags, sizeof flags, " %lx", (unsigned long)bar->flags);
  EXPECT_EQ(printed(obj.get(), bar, kel_print_symbol_more),
            std::string("elf ") + value + flags);

  char address[32];
  // The full style shows the address, not the section-relative value, so the section's vma is
  // added. The shorter style above prints the bare value.
  snprintf(address, sizeof address, "%016llx",
           (unsigned long long)(bar->value + bar->section->vma));
  const std::string full = printed(obj.get(), bar, kel_print_symbol_all);
  EXPECT_EQ(full, std::string(address) + " g    DF " + bar->section->name +
                      "\t" + size + "  V1          bar");

  // The same symbol as a hidden version: the name in parentheses and eight
  // blanks (ten columns less the two of the name).
  kel_elf_symbol copy = *ebar;
  // The top bit of the version marks it hidden. The index in the low 15 bits is untouched, so the
  // name is still V1.
  copy.version |= 0x8000;
  const std::string hidden = printed(obj.get(), &copy.symbol, kel_print_symbol_all);
  EXPECT_NE(hidden.find(std::string(size) + " (V1)" + std::string(8, ' ') + " bar"),
            std::string::npos)
      << hidden;
}

}  // namespace
