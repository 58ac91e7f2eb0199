// Canonical relocations against llvm-readelf -r: RELA (x86-64), REL
// (i386) and x32 objects, and the dynamic relocation sections of shared
// objects; and the refusal of relocation records of a foreign size.

#include "support.h"

using namespace elfsym;

namespace {

// The three initialised pointers need address relocations in data, one of them 8 bytes into
// local_data. The function body needs relocations for a call, for data accesses and for
// thread-local storage. Linked as a shared object, the same source also yields dynamic
// relocations.
const char reloc_source[] = R"(
extern int ext_data;
extern int ext_func(int);
static int local_data[4] = {1, 2, 3, 4};
int global_data = 5;
int *pointer_to_global = &global_data;
int *pointer_to_local = &local_data[2];
int (*pointer_to_func)(int) = ext_func;
__thread int tls_data;
int use(int i) {
  return ext_func(i) + ext_data + local_data[i & 3] + global_data + tls_data;
}
)";

// One printed row. Fields that a row doesn't print keep their defaults, so a REL row compares with
// addend 0.
struct readelf_reloc {
  uint64_t offset = 0;
  std::string type;
  std::string symbol;  // empty when the relocation has no symbol
  int64_t addend = 0;
};

// llvm-readelf -r rows per relocation section name.
std::vector<std::pair<std::string, std::vector<readelf_reloc>>> readelf_relocs(
    const std::string &path) {
  std::vector<std::pair<std::string, std::vector<readelf_reloc>>> out;
  for (const std::string &line : lines(run("llvm-readelf -r -W " + path))) {
    // A heading starts a new block, and the rows after it go to out.back(). "Relocation section
    // '.rela.text' at ..." gives the block name .rela.text.
    if (line.rfind("Relocation section '", 0) == 0) {
      const size_t a = line.find('\'') + 1;
      out.emplace_back(line.substr(a, line.find('\'', a) - a),
                       std::vector<readelf_reloc>());
      continue;
    }
    std::vector<std::string> w = words(line);
    // Rows are split on blanks, so the word count tells which columns are present. Lines before
    // the first heading, short lines and the column titles are dropped here.
    if (out.empty() || w.size() < 3 || w[0] == "Offset") continue;
    // A row starts with a bare hexadecimal offset. Checking that first keeps std::stoull below
    // from throwing on other text.
    if (w[0].find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    readelf_reloc r;
    r.offset = std::stoull(w[0], nullptr, 16);
    r.type = w[2];
    const bool rela = out.back().first.rfind(".rela", 0) == 0;
    // Four words in a RELA block are offset, info, type and addend, with no symbol. The section
    // name has to be checked as well, since a row's length alone doesn't say that the fourth word
    // is an addend.
    if (w.size() == 4 && rela) {
      // Parsed as unsigned and then converted, so that fffffffffffffff8 becomes -8 instead of
      // overflowing a signed parse.
      r.addend = static_cast<int64_t>(std::stoull(w[3], nullptr, 16));
    } else if (w.size() >= 5) {
      r.symbol = w[4];
      // With a symbol, the sign and the magnitude of the addend are separate words: "ext_func - 4"
      // puts "-" in w[5] and "4" in w[6], giving -4. A REL row stops at the name, so its addend
      // stays 0.
      if (w.size() >= 7) {
        const int64_t v = static_cast<int64_t>(std::stoull(w[6], nullptr, 16));
        r.addend = w[5] == "-" ? -v : v;
      }
    }
    out.back().second.push_back(r);
  }
  return out;
}

std::string symbol_name_of(const kel_reloc_entry *r) {
  // A relocation without a symbol points at the absolute section's symbol slot. Comparing slots,
  // not names, turns it into the empty string that readelf_reloc uses for the same case.
  if (r->symbol_slot == kel_abs_section_ptr->symbol_slot) return "";
  std::string name = (*r->symbol_slot)->name;
  return name;
}

// The base is added to the address before it is compared with the printed offset; both callers
// pass 0. A failed ASSERT leaves only this helper, so the caller goes on to the next relocation.
void expect_same(const kel_reloc_entry *r, const readelf_reloc &ref,
                 kel_vma base) {
  SCOPED_TRACE(ref.type + " at " + std::to_string(ref.offset));
  ASSERT_NE(r->howto, nullptr);
  EXPECT_STREQ(r->howto->name, ref.type.c_str());
  EXPECT_EQ(r->address + base, ref.offset);
  std::string want = ref.symbol.substr(0, ref.symbol.find('@'));
  EXPECT_EQ(symbol_name_of(r), want);
  EXPECT_EQ(static_cast<int64_t>(r->addend), ref.addend);
}

// The name of a relocation header of OBJ.
std::string header_name(kel *obj, const elf_shdr *hdr) {
  const char *n = kel_elf_string_from_elf_section(
      obj, kel_elf_tdata(obj)->ehdr.e_shstrndx, hdr->sh_name);
  // A name that can't be read becomes an empty string, because std::string must not be built from
  // a null pointer.
  return n != nullptr ? n : "";
}

void compare_section_relocs(const std::string &path) {
  SCOPED_TRACE(path);
  object_ptr obj = open_object(path);
  ASSERT_NE(obj, nullptr) << kel_errmsg(kel_get_error());
  symbol_table syms = read_symbols(obj.get(), false);
  ASSERT_GE(syms.count, 0);
  const auto ref = readelf_relocs(path);
  // Counts relocations over all sections, so that a file in which no section has any can't pass
  // without a comparison.
  size_t compared = 0;
  for (kel_section *sec = obj->first_section; sec != nullptr; sec = sec->next) {
    if (sec->reloc_count == 0) continue;
    SCOPED_TRACE(sec->name);
    std::vector<readelf_reloc> want;
    kel_elf_section_data *d = kel_elf_section_data_of(sec);
    // A section may have a REL header, a RELA header or both. The expected rows are collected REL
    // first, and the comparison below goes by index, so this order has to match the reader's.
    for (const elf_shdr *h : {d->rel.header_ptr, d->rela.header_ptr}) {
      if (h == nullptr) continue;
      const std::string name = header_name(obj.get(), h);
      for (const auto &[block, rows] : ref)
        if (block == name) want.insert(want.end(), rows.begin(), rows.end());
    }
    const long bound = obj->target->get_reloc_upper_bound(obj.get(), sec);
    ASSERT_GT(bound, 0);
    // The bound is in bytes and must include the closing null pointer: three relocations need four
    // slots, or 32 bytes with 8-byte pointers.
    std::vector<kel_reloc_entry *> relocs(bound / sizeof(kel_reloc_entry *));
    const long n = obj->target->canonicalize_reloc(obj.get(), sec,
                                                    relocs.data(), syms.data());
    // This has to stop the function on a mismatch, since n indexes both arrays below. A failed
    // read, -1, also ends here.
    ASSERT_EQ(n, static_cast<long>(want.size()));
    EXPECT_EQ(relocs[n], nullptr);
    for (long i = 0; i < n; ++i) expect_same(relocs[i], want[i], 0);
    compared += static_cast<size_t>(n);
  }
  EXPECT_GT(compared, 0u);
}

TEST(ElfRelocs, SectionRelocationsMatchReadelf) {
  write_file("reloc.c", reloc_source);
  int built = 0;
  for (const auto &[out, flags] : std::vector<std::pair<std::string, std::string>>{
           {"reloc64.o", ""},
           {"reloc64pic.o", "-fPIC"},
           {"reloc32.o", "-m32"},
           {"reloc32pic.o", "-m32 -fPIC"},
           {"relocx32.o", "-target x86_64-linux-gnux32"}}) {
    const std::string p =
        build(out, "clang -O1 -c reloc.c " + flags + " -o " + out);
    // A variant that doesn't build is skipped so that the others are still compared; the count
    // after the loop then fails the test.
    if (p.empty()) continue;
    ++built;
    compare_section_relocs(p);
  }
  EXPECT_EQ(built, 5);
}

void compare_dynamic_relocs(const std::string &path) {
  SCOPED_TRACE(path);
  object_ptr obj = open_object(path);
  ASSERT_NE(obj, nullptr);
  symbol_table dyn = read_symbols(obj.get(), true);
  ASSERT_GE(dyn.count, 0);
  const long bound = obj->target->get_dynamic_reloc_upper_bound(obj.get());
  ASSERT_GT(bound, 0);
  std::vector<kel_reloc_entry *> relocs(bound / sizeof(kel_reloc_entry *));
  const long n = obj->target->canonicalize_dynamic_reloc(obj.get(),
                                                          relocs.data(),
                                                          dyn.data());
  // Unlike the per-section comparison, one call returns the relocations of all dynamic sections,
  // so the rows of all blocks are joined in printed order.
  std::vector<readelf_reloc> want;
  // Packed relative relocations (SHT_RELR) are not REL or RELA records.
  for (const auto &[block, rows] : readelf_relocs(path))
    if (block.rfind(".relr", 0) != 0)
      want.insert(want.end(), rows.begin(), rows.end());
  ASSERT_EQ(n, static_cast<long>(want.size()));
  EXPECT_EQ(relocs[n], nullptr);
  for (long i = 0; i < n; ++i) expect_same(relocs[i], want[i], 0);
}

TEST(ElfRelocs, DynamicRelocationsMatchReadelf) {
  write_file("reloc.c", reloc_source);
  // The link succeeds although ext_data and ext_func are undefined, because a shared link leaves
  // them to be resolved at load time.
  const std::string so64 = build(
      "reloc64.so", "clang -O1 -fPIC -c reloc.c -o reloc64pic.o && ld.lld "
                    "-shared reloc64pic.o -o reloc64.so");
  const std::string so32 = build(
      "reloc32.so", "clang -m32 -O1 -fPIC -c reloc.c -o reloc32pic.o && "
                    "ld.lld -m elf_i386 -shared reloc32pic.o -o reloc32.so");
  ASSERT_FALSE(so64.empty());
  ASSERT_FALSE(so32.empty());
  compare_dynamic_relocs(so64);
  compare_dynamic_relocs(so32);
  // The installed C library, when the x86-64 target claims it (its howtos
  // are the ones compared).
  const char *libc = "/lib/x86_64-linux-gnu/libc.so.6";
  if (exists(libc)) {
    object_ptr obj = open_object(libc);
    // Another target, or a file that doesn't open, only prints a note, so the test doesn't depend
    // on the installed library.
    if (obj != nullptr && obj->target == &x86_64_elf64_vec)
      compare_dynamic_relocs(libc);
    else
      std::printf("note: %s is not recognised as elf64-x86-64 (target %s)\n",
                  libc, obj != nullptr ? obj->target->name : "none");
  }
}

// A relocation header whose record size is neither REL nor RELA is refused
// with kel_error_bad_value instead of being read with the wrong layout.
TEST(ElfRelocs, ForeignRecordSizeIsRefused) {
  write_file("reloc.c", reloc_source);
  const std::string obj_path = build("reloc64.o", "clang -O1 -c reloc.c -o reloc64.o");
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  symbol_table syms = read_symbols(obj.get(), false);
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  ASSERT_NE(text, nullptr);
  elf_shdr *h = kel_elf_section_data_of(text)->rela.header_ptr;
  ASSERT_NE(h, nullptr);
  const uint64_t count = h->sh_size / h->sh_entsize;
  // Keep the count and change the record size.
  h->sh_entsize = 20;
  // The size stays a whole number of records: three 24-byte records, 72 bytes, become 60 bytes of
  // 20. The count still agrees, so only the record size can be the reason for the refusal. The
  // change is made to the header in memory, not to the file.
  h->sh_size = count * 20;
  std::vector<kel_reloc_entry *> relocs(text->reloc_count + 1);
  kel_set_error(kel_error_none);
  EXPECT_EQ(obj->target->canonicalize_reloc(obj.get(), text, relocs.data(),
                                             syms.data()),
            -1);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  // The refused read must not leave relocations attached to the section.
  EXPECT_EQ(text->input_relocs, nullptr);
}

// The checksum of the layout-independent parts: equal for two layouts of
// the same contents, and a failure when contents cannot be read.
void count_bytes(const void *, size_t len, void *arg) {
  *static_cast<size_t *>(arg) += len;
}

TEST(ElfRelocs, ChecksumReportsUnreadableContents) {
  write_file("reloc.c", reloc_source);
  const std::string obj_path = build("reloc64.o", "clang -O1 -c reloc.c -o reloc64.o");
  ASSERT_FALSE(obj_path.empty());
  object_ptr obj = open_object(obj_path);
  ASSERT_NE(obj, nullptr);
  size_t total = 0;
  EXPECT_TRUE(kel_elf64_checksum_contents(obj.get(), count_bytes, &total));
  EXPECT_GT(total, 0u);
  // A section whose contents lie past the end of the file.
  kel_section *data = kel_get_section_by_name(obj.get(), ".data");
  ASSERT_NE(data, nullptr);
  // One GiB is far past the end of this small object. Only the section in memory is changed, so
  // the same open object passes above and fails here.
  data->file_offset = 1 << 30;
  total = 0;
  EXPECT_FALSE(kel_elf64_checksum_contents(obj.get(), count_bytes, &total));
}

}  // namespace

namespace {

// The shared prefix has to end inside the .text entry, because the text added first continues it
// with a Size. Symbols number from 1 after the null symbol, so foo is 1, bar is 2, and index 3 is
// one past the last.
std::string index_yaml(bool unknown_type) {
  std::string y = x86_64_rel_text_yaml + R"(    Size: 16
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: 0
        Type: R_X86_64_64
      - Offset: 4
        Symbol: 2
        Type: R_X86_64_32
      - Offset: 8
        Symbol: 3
        Type: R_X86_64_32
)";
  // Appended before the Symbols key and indented like the other entries, so that it becomes a
  // fourth relocation of the same list.
  if (unknown_type) y += "      - Offset: 12\n        Type: 200\n";
  y += R"(Symbols:
  - Name: foo
    Binding: STB_GLOBAL
  - Name: bar
    Binding: STB_GLOBAL
)";
  return y;
}

// The handler has no argument for caller data, so the reports are kept at namespace scope and
// cleared before each read.
std::vector<std::string> reports;
// Keeps the format string alone and leaves the arguments unread, which is why the test compares
// against unexpanded text.
void record_report(const char *format, ...) { reports.push_back(format); }

// Symbol index 0 and an index past the symbol count refer to the absolute
// section's symbol (the latter reported); the count itself is the last
// symbol.  A type without a howto fails the read with kel_error_bad_value.
TEST(ElfRelocs, SymbolIndexesAndUnknownTypes) {
  for (bool unknown : {false, true}) {
    SCOPED_TRACE(unknown ? "unknown type" : "indexes");
    write_file("index.yaml", index_yaml(unknown));
    const std::string obj_path = build("index.o", "yaml2obj index.yaml -o index.o");
    ASSERT_FALSE(obj_path.empty());
    object_ptr obj = open_object(obj_path);
    ASSERT_NE(obj, nullptr);
    symbol_table syms = read_symbols(obj.get(), false);
    // The null symbol isn't counted, so ELF index k is found at position k - 1 of the table.
    ASSERT_EQ(syms.count, 2);
    kel_section *text = kel_get_section_by_name(obj.get(), ".text");
    ASSERT_NE(text, nullptr);
    std::vector<kel_reloc_entry *> relocs(text->reloc_count + 1);
    reports.clear();
    kel_error_handler_type old = kel_set_error_handler(record_report);
    kel_set_error(kel_error_none);
    const long n = obj->target->canonicalize_reloc(obj.get(), text,
                                                    relocs.data(), syms.data());
    // Restored before the checks, since a failing ASSERT returns from the test and would leave the
    // recording handler installed.
    kel_set_error_handler(old);
    if (unknown) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(kel_get_error(), kel_error_bad_value);
      continue;
    }
    ASSERT_EQ(n, 3);
    EXPECT_EQ(relocs[0]->symbol_slot, kel_abs_section_ptr->symbol_slot);
    EXPECT_STREQ((*relocs[1]->symbol_slot)->name, "bar");
    EXPECT_EQ(relocs[2]->symbol_slot, kel_abs_section_ptr->symbol_slot);
    // Exactly one report: index 3 is reported, while index 0 is a valid way to say that there is
    // no symbol.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "%s(%s): relocation %d has invalid symbol index %ld");
  }
}

}  // namespace
