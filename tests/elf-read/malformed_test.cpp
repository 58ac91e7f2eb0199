// Malformed ELF files as data: each row patches one field of an object
// clang made (offsets, entry sizes, counts, string-table indexes, the
// header's counts) and names the error it must give and the step that
// gives it.  Every row runs on a file and on the same bytes in memory with
// and without a status operation.

#include <algorithm>
#include <cinttypes>

#include "support.h"
#include "tests/common/malformed.h"

namespace {

using namespace elf_read_test;
using kel_test::input_kind;

// Where an x86-64 relocatable object keeps what the rows patch.
struct elf_layout {
  // Copied from the file header before a row patches it, so a row can still find the section
  // headers after it has overwritten e_shoff or e_shnum.
  uint64_t shoff = 0;
  uint16_t shnum = 0;
  uint16_t shstrndx = 0;
  // File offsets of section headers, by role.
  size_t symtab = 0, strtab = 0, rela = 0, text = 0, data = 0;
  // Length of the unpatched bytes. Rows add a few bytes to it to get an offset that is sure to lie
  // outside the file.
  size_t file_size = 0;
};

// Field offsets are relative to one header, so a row adds them to a header's file offset, as in
// l.rela + sh_link_at. The e_ offsets count from the start of the file and are used alone.
constexpr size_t shdr_size = sizeof(Elf64_External_Shdr);
constexpr size_t sh_name_at = offsetof(Elf64_External_Shdr, sh_name);
constexpr size_t sh_type_at = offsetof(Elf64_External_Shdr, sh_type);
constexpr size_t sh_offset_at = offsetof(Elf64_External_Shdr, sh_offset);
constexpr size_t sh_size_at = offsetof(Elf64_External_Shdr, sh_size);
constexpr size_t sh_link_at = offsetof(Elf64_External_Shdr, sh_link);
constexpr size_t sh_info_at = offsetof(Elf64_External_Shdr, sh_info);
constexpr size_t sh_entsize_at = offsetof(Elf64_External_Shdr, sh_entsize);
constexpr size_t e_phoff_at = offsetof(Elf64_External_Ehdr, e_phoff);
constexpr size_t e_shoff_at = offsetof(Elf64_External_Ehdr, e_shoff);
constexpr size_t e_phentsize_at = offsetof(Elf64_External_Ehdr, e_phentsize);
constexpr size_t e_phnum_at = offsetof(Elf64_External_Ehdr, e_phnum);
constexpr size_t e_shentsize_at = offsetof(Elf64_External_Ehdr, e_shentsize);
constexpr size_t e_shnum_at = offsetof(Elf64_External_Ehdr, e_shnum);
constexpr size_t e_shstrndx_at = offsetof(Elf64_External_Ehdr, e_shstrndx);
constexpr size_t e_type_at = offsetof(Elf64_External_Ehdr, e_type);
constexpr size_t e_machine_at = offsetof(Elf64_External_Ehdr, e_machine);

// Follows offsets without checking them, so it must be given the object as clang wrote it, before
// any patch. A role that no section fills stays 0, which no real header can be, because the file
// header comes first.
elf_layout layout_of(const std::vector<uint8_t> &b) {
  elf_layout l;
  l.file_size = b.size();
  l.shoff = get<uint64_t>(b, e_shoff_at);
  l.shnum = get<uint16_t>(b, e_shnum_at);
  l.shstrndx = get<uint16_t>(b, e_shstrndx_at);
  // Section names are offsets into the string table that e_shstrndx selects. With index 1 its
  // header is at shoff + 64, and the sh_offset field 24 bytes further on gives where the names
  // start.
  const size_t names = get<uint64_t>(b, l.shoff + shdr_size * l.shstrndx + sh_offset_at);
  // Header 0 is the reserved null section, so the search starts at 1.
  for (unsigned i = 1; i < l.shnum; ++i) {
    const size_t h = l.shoff + shdr_size * i;
    const char *name =
        reinterpret_cast<const char *>(b.data()) + names + get<uint32_t>(b, h + sh_name_at);
    const uint32_t type = get<uint32_t>(b, h + sh_type_at);
    if (type == SHT_SYMTAB) l.symtab = h;
    // Keeps the first RELA section, where the other roles keep the last match. An object may have
    // several, and the relocs step looks at the first section that has relocations.
    if (type == SHT_RELA && l.rela == 0) l.rela = h;
    if (std::strcmp(name, ".strtab") == 0) l.strtab = h;
    if (std::strcmp(name, ".text") == 0) l.text = h;
    if (std::strcmp(name, ".data") == 0) l.data = h;
  }
  return l;
}

// The step of reading an object at which a row's error shows.
enum class step {
  recognise,  // the target's recogniser refuses the file
  accept,     // the file is accepted (with the report the row names)
  symbols,    // the symbol table cannot be read
  relocs,     // the relocations of the first RELA section's target
  contents,   // the contents of .text
};

struct elf_case {
  // Becomes part of a file name and of the test's name, so it must be unique and use only letters,
  // digits and underscores.
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture; all they know of the
  // object comes through the layout.
  void (*patch)(std::vector<uint8_t> &, const elf_layout &);
  // The steps before this one must succeed: a row for symbols, relocs or contents also checks that
  // the recogniser still accepts the file.
  step at;
  kel_error error;       // kel_error_none for step::accept
  const char *report;    // text the error handler must receive, or null
};

// Rows spell out T because it has to match the field's width. Left to deduction, a literal 0 would
// be an int, four bytes for a two-byte field such as e_shnum.
template <class T>
void put_at(std::vector<uint8_t> &b, size_t off, T v) {
  put<T>(b, off, v);
}

// The first row patches nothing and shows that the object is accepted as built, so a failure in
// another row comes from its patch.
const elf_case kElfCases[] = {
    {"unchanged", [](auto &, const elf_layout &) {}, step::accept, kel_error_none, nullptr},
    // The file header.
    {"forty_bytes", [](auto &b, const elf_layout &) { b.resize(40); }, step::recognise,
     kel_error_wrong_format, nullptr},
    {"bad_magic", [](auto &b, const elf_layout &) { b[EI_MAG1] = 'X'; }, step::recognise,
     kel_error_wrong_format, nullptr},
    {"version_0", [](auto &b, const elf_layout &) { b[EI_VERSION] = 0; }, step::recognise,
     kel_error_wrong_format, nullptr},
    {"big_endian_data", [](auto &b, const elf_layout &) { b[EI_DATA] = ELFDATA2MSB; },
     step::recognise, kel_error_wrong_format, nullptr},
    {"unknown_data_encoding", [](auto &b, const elf_layout &) { b[EI_DATA] = 3; },
     step::recognise, kel_error_wrong_format, nullptr},
    {"class_32", [](auto &b, const elf_layout &) { b[EI_CLASS] = ELFCLASS32; },
     step::recognise, kel_error_wrong_format, nullptr},
    {"type_core", [](auto &b, const elf_layout &) { put_at<uint16_t>(b, e_type_at, ET_CORE); },
     step::recognise, kel_error_wrong_format, nullptr},
    {"other_machine",
     [](auto &b, const elf_layout &) { put_at<uint16_t>(b, e_machine_at, EM_ARM); },
     step::recognise, kel_error_wrong_format, nullptr},
    // Section and program header tables.
    {"relocatable_without_section_headers",
     [](auto &b, const elf_layout &) { put_at<uint64_t>(b, e_shoff_at, 0); }, step::recognise,
     kel_error_wrong_format, nullptr},
    {"section_header_entry_size",
     [](auto &b, const elf_layout &) { put_at<uint16_t>(b, e_shentsize_at, 63); },
     step::recognise, kel_error_wrong_format, nullptr},
    {"program_header_entry_size",
     [](auto &b, const elf_layout &) {
       // A relocatable object normally has no program headers, so the count is raised to 1 to make
       // the entry size matter. 55 is one byte short of the 56 an Elf64 program header takes.
       put_at<uint16_t>(b, e_phnum_at, 1);
       put_at<uint16_t>(b, e_phentsize_at, 55);
     },
     step::recognise, kel_error_wrong_format, nullptr},
    {"section_headers_past_the_end",
     [](auto &b, const elf_layout &l) { put_at<uint64_t>(b, e_shoff_at, l.file_size + 64); },
     step::recognise, kel_error_file_truncated, nullptr},
    {"section_count_past_the_end",
     [](auto &b, const elf_layout &l) {
       // 200 more headers of 64 bytes ask for 12800 bytes beyond the real table, more than this
       // small object has left.
       put_at<uint16_t>(b, e_shnum_at, static_cast<uint16_t>(l.shnum + 200));
     },
     step::recognise, kel_error_file_truncated, nullptr},
    {"extended_section_count_zero",
     [](auto &b, const elf_layout &l) {
       // In ELF, e_shnum of 0 with a section header table present means that the count is in
       // sh_size of header 0. Here that is 0 too, so there is no count at all.
       put_at<uint16_t>(b, e_shnum_at, 0);
       put_at<uint64_t>(b, l.shoff + sh_size_at, 0);
     },
     step::recognise, kel_error_wrong_format, nullptr},
    {"extended_section_count_too_large",
     [](auto &b, const elf_layout &l) {
       put_at<uint16_t>(b, e_shnum_at, 0);
       // This row wants wrong_format although such a table could not fit in the file either; the
       // next row has a smaller count and wants file_truncated.
       put_at<uint64_t>(b, l.shoff + sh_size_at, 0xffffff00u);
     },
     step::recognise, kel_error_wrong_format, nullptr},
    {"extended_section_count_past_the_end",
     [](auto &b, const elf_layout &l) {
       put_at<uint16_t>(b, e_shnum_at, 0);
       // 50000000 headers of 64 bytes make 3200000000 bytes, far more than the file holds.
       put_at<uint64_t>(b, l.shoff + sh_size_at, 50000000);
     },
     step::recognise, kel_error_file_truncated, nullptr},
    {"program_headers_past_the_end",
     [](auto &b, const elf_layout &) {
       // 0xfffe is the largest count e_phnum can hold directly, since 0xffff is the escape value.
       // 65534 entries of 56 bytes need 3669904 bytes, so the table starts inside the file at
       // offset 64 but runs off its end.
       put_at<uint16_t>(b, e_phnum_at, 0xfffe);
       put_at<uint16_t>(b, e_phentsize_at, sizeof(Elf64_External_Phdr));
       put_at<uint64_t>(b, e_phoff_at, sizeof(Elf64_External_Ehdr));
     },
     step::recognise, kel_error_file_truncated, nullptr},
    {"program_header_offset_past_the_end",
     [](auto &b, const elf_layout &l) {
       // Here a single header would be small enough, but the table's start already lies outside
       // the file.
       put_at<uint16_t>(b, e_phnum_at, 1);
       put_at<uint16_t>(b, e_phentsize_at, sizeof(Elf64_External_Phdr));
       put_at<uint64_t>(b, e_phoff_at, l.file_size + 8);
     },
     step::recognise, kel_error_file_truncated, nullptr},
    {"link_past_the_sections",
     [](auto &b, const elf_layout &l) { put_at<uint32_t>(b, l.rela + sh_link_at, 0x7000); },
     step::recognise, kel_error_wrong_format, nullptr},
    {"info_past_the_sections",
     [](auto &b, const elf_layout &l) { put_at<uint32_t>(b, l.rela + sh_info_at, 0x7000); },
     step::recognise, kel_error_wrong_format, nullptr},
    // String-table indexes.
    {"string_table_index_past_the_sections",
     [](auto &b, const elf_layout &l) {
       // An index outside the table costs only a warning, while the next row's index, which names
       // a real section of the wrong type, gets the file refused.
       put_at<uint16_t>(b, e_shstrndx_at, static_cast<uint16_t>(l.shnum + 5));
     },
     step::accept, kel_error_none, "warning: %s has a corrupt string table index - ignoring"},
    {"string_table_index_names_code",
     [](auto &b, const elf_layout &l) {
       // Turns a header's file offset back into its index: a header at shoff + 128 is section 2.
       put_at<uint16_t>(b, e_shstrndx_at,
                        static_cast<uint16_t>((l.text - l.shoff) / shdr_size));
     },
     step::recognise, kel_error_wrong_format, nullptr},
    {"section_name_past_the_names",
     [](auto &b, const elf_layout &l) { put_at<uint32_t>(b, l.data + sh_name_at, 0xfffff); },
     step::recognise, kel_error_wrong_format, nullptr},
    // Tables whose offsets, sizes or entry sizes do not fit.
    {"symbol_table_entry_size",
     [](auto &b, const elf_layout &l) { put_at<uint64_t>(b, l.symtab + sh_entsize_at, 23); },
     step::recognise, kel_error_wrong_format, nullptr},
    {"symbol_table_link_past_the_sections",
     [](auto &b, const elf_layout &l) { put_at<uint32_t>(b, l.symtab + sh_link_at, 0x7001); },
     step::recognise, kel_error_wrong_format, nullptr},
    {"symbol_table_past_the_end",
     [](auto &b, const elf_layout &l) {
       // The header itself stays well formed, so the file is accepted and the error appears only
       // when the symbols are read.
       put_at<uint64_t>(b, l.symtab + sh_offset_at, l.file_size + 24);
     },
     step::symbols, kel_error_file_truncated, nullptr},
    {"symbol_table_larger_than_the_file",
     [](auto &b, const elf_layout &l) {
       // 2^32 symbols of 24 bytes. The size remains a multiple of the entry size, so only its
       // length is wrong.
       put_at<uint64_t>(b, l.symtab + sh_size_at, uint64_t{24} << 32);
     },
     step::symbols, kel_error_file_truncated, nullptr},
    {"symbol_names_past_the_end",
     [](auto &b, const elf_layout &l) {
       // When clang keeps the section names in .strtab as well, this takes away names the
       // recogniser needs, which is why the error comes earlier than for the symbol table.
       put_at<uint64_t>(b, l.strtab + sh_offset_at, l.file_size + 1);
     },
     step::recognise, kel_error_file_truncated, nullptr},
    {"relocations_past_the_end",
     [](auto &b, const elf_layout &l) {
       put_at<uint64_t>(b, l.rela + sh_offset_at, l.file_size + 24);
     },
     step::relocs, kel_error_file_truncated, nullptr},
    {"relocations_larger_than_the_file",
     [](auto &b, const elf_layout &l) {
       // 2^28 relocations of 24 bytes, about 6 GB, again a whole number of entries.
       put_at<uint64_t>(b, l.rela + sh_size_at, uint64_t{24} << 28);
     },
     step::relocs, kel_error_file_truncated, nullptr},
    {"relocation_entry_size",
     [](auto &b, const elf_layout &l) { put_at<uint64_t>(b, l.rela + sh_entsize_at, 7); },
     step::recognise, kel_error_wrong_format, nullptr},
    {"contents_past_the_end",
     [](auto &b, const elf_layout &l) {
       put_at<uint64_t>(b, l.text + sh_offset_at, l.file_size + 1);
     },
     step::contents, kel_error_file_truncated, nullptr},
    {"contents_larger_than_the_file",
     [](auto &b, const elf_layout &l) {
       // One tebibyte. The row wants file_truncated, so failing to allocate that much with a
       // memory error would not pass.
       put_at<uint64_t>(b, l.text + sh_size_at, uint64_t{1} << 40);
     },
     step::contents, kel_error_file_truncated, nullptr},
};

struct elf_param {
  const elf_case *c;
  input_kind kind;
};

// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// elf_param.
void PrintTo(const elf_param &p, std::ostream *os) {
  *os << p.c->name << " (" << kel_test::input_kind_name(p.kind) << ")";
}

// Pairs each row with each input kind. The pointers stay valid because kElfCases has static
// storage.
std::vector<elf_param> elf_params() {
  std::vector<elf_param> v;
  for (const elf_case &c : kElfCases)
    for (input_kind k : kel_test::all_input_kinds) v.push_back({&c, k});
  return v;
}

class ElfMalformed : public ::testing::TestWithParam<elf_param> {
 protected:
  // Runs once for the suite. The tests only read m.o and patch their own copy of its bytes.
  static void SetUpTestSuite() {
    // The source is chosen for what the rows need: v gives .data, f gives .text, and the call to g
    // and the uses of v give relocations.
    ASSERT_TRUE(write_file("m.c",
                           "int v = 1;\nextern int g(int);\n"
                           "int f(void) { return g(v) + v; }\n"));
    // Names no target, so clang's default must be x86-64 for the object to match elf64-x86-64.
    ASSERT_TRUE(sh_ok("clang -c m.c -o m.o"));
  }
};

// The section the first RELA section applies to.
kel_section *relocated_section(kel *obj) {
  // Relies on reloc_count, so it works only after the recogniser has filled in the sections.
  // Returns null if none has relocations.
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    if (s->reloc_count != 0) return s;
  return nullptr;
}

TEST_P(ElfMalformed, GivesItsError) {
  const elf_case &c = *GetParam().c;
  const input_kind kind = GetParam().kind;
  std::vector<uint8_t> bytes = read_bytes("m.o");
  ASSERT_FALSE(bytes.empty());
  // Must come before the patch, which may destroy the fields that lead to the section headers.
  const elf_layout l = layout_of(bytes);
  // A missing role would send a patch into the file header: with l.rela at 0, sh_link_at is 40,
  // which is where e_shoff lies.
  ASSERT_NE(l.symtab, 0u);
  ASSERT_NE(l.strtab, 0u);
  ASSERT_NE(l.rela, 0u);
  ASSERT_NE(l.text, 0u);
  c.patch(bytes, l);

  // Set up before the recogniser runs, because the warning that a row may ask for is given during
  // recognition.
  captured_reports reports;
  kel_test::malformed_object m = kel_test::open_malformed(
      bytes, kind, path(std::string("bad-") + c.name + ".o"), "elf64-x86-64");
  ASSERT_NE(m.obj, nullptr);
  kel *obj = m.obj.get();
  kel_set_error(kel_error_none);
  // Calls the recogniser of the one named target directly, so the error checked is its own and not
  // the outcome of a scan over several targets.
  const kel_target *accepted = obj->target->check_format[kel_format_object](obj);
  if (c.at == step::recognise) {
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(kel_get_error(), c.error) << kel_errmsg(kel_get_error());
    // The default scan over every target does not fault either.
    kel_test::malformed_object any =
        kel_test::open_malformed(bytes, kind, path(std::string("any-") + c.name + ".o"), nullptr);
    ASSERT_NE(any.obj, nullptr);
    (void)kel_check_format(any.obj.get(), kel_format_object);
    // Clears whatever the refused attempt left here before m is destroyed on return.
    obj->format_data = nullptr;
    return;
  }
  ASSERT_EQ(accepted, obj->target) << kel_errmsg(kel_get_error());
  // Set by hand because the recogniser was called directly; the steps below then work on an object
  // whose format is known.
  obj->format = kel_format_object;
  if (c.report != nullptr) {
    // Compares whole strings with the unexpanded format, so the row's text keeps its %s.
    const auto &got = captured_reports::lines();
    EXPECT_NE(std::find(got.begin(), got.end(), std::string(c.report)), got.end());
  }
  // Drops any error left by recognition, so that the last check sees only what the step itself
  // set.
  kel_set_error(kel_error_none);
  switch (c.at) {
    case step::recognise:
    case step::accept:
      return;
    case step::symbols: {
      // The failure may show here as a negative bound or later when the table is read; either
      // passes. A bound of 0 fails the test, since it would mean an empty table and no error.
      const long bound = obj->target->get_symtab_upper_bound(obj);
      if (bound > 0) {
        // The bound is in bytes. With 8-byte pointers a bound of 80 gives 10 slots, plus one
        // spare.
        std::vector<kel_symbol *> table(static_cast<size_t>(bound) / sizeof(kel_symbol *) + 1);
        EXPECT_LT(obj->target->canonicalize_symtab(obj, table.data()), 0);
      } else {
        EXPECT_LT(bound, 0);
      }
      break;
    }
    case step::relocs: {
      kel_section *sec = relocated_section(obj);
      ASSERT_NE(sec, nullptr);
      // Relocations refer to symbols, so the symbol table has to read correctly first; only the
      // relocations are damaged in these rows.
      const long symbound = obj->target->get_symtab_upper_bound(obj);
      ASSERT_GT(symbound, 0);
      std::vector<kel_symbol *> syms(static_cast<size_t>(symbound) / sizeof(kel_symbol *) + 1);
      ASSERT_GE(obj->target->canonicalize_symtab(obj, syms.data()), 0);
      kel_set_error(kel_error_none);
      const long bound = kel_get_reloc_upper_bound(obj, sec);
      if (bound > 0) {
        std::vector<kel_reloc_entry *> relocs(static_cast<size_t>(bound) /
                                                  sizeof(kel_reloc_entry *) + 1);
        EXPECT_LT(kel_canonicalize_reloc(obj, sec, relocs.data(), syms.data()), 0);
      } else {
        EXPECT_LT(bound, 0);
      }
      break;
    }
    case step::contents: {
      kel_section *sec = kel_get_section_by_name(obj, ".text");
      ASSERT_NE(sec, nullptr);
      // Starts as null so that the free below does nothing if the failed call leaves it untouched.
      uint8_t *buf = nullptr;
      EXPECT_FALSE(kel_malloc_and_get_section(obj, sec, &buf));
      std::free(buf);
      break;
    }
  }
  // Reached only by the symbols, relocs and contents steps. Failing is not enough: the error must
  // be the one the row names.
  EXPECT_EQ(kel_get_error(), c.error) << kel_errmsg(kel_get_error());
}

INSTANTIATE_TEST_SUITE_P(Rows, ElfMalformed, ::testing::ValuesIn(elf_params()),
                         [](const auto &info) {
                           // Both parts are needed for a unique name, as each row runs once per
                           // input kind.
                           return std::string(info.param.c->name) + "_" +
                                  kel_test::input_kind_name(info.param.kind);
                         });

}  // namespace
