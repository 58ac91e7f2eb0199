// Malformed DWARF as data: a small executable compiled with clang
// -gdwarf-4 at test time, and a table of byte patches of its debugging
// sections (unit headers, abbreviations, forms, line-program headers,
// string and section offsets, section sizes), each with the answer a
// lookup must then give and the report it must make.  Every row is read
// through caller read operations, once with a status operation (the size
// of the file is known) and once without.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kel.h"
#include "tests/common/fixture-dir.h"
#include "tests/lineinfo/memory-object.h"

namespace {

constexpr const char kSource[] = R"(static int helper(int x) { return x * 3 + 1; }
int f(int n) {
  int s = 0;
  for (int i = 0; i < n; ++i)
    s += helper(i);
  return s;
}
)";

using memory_object::messages;
using memory_object::record_message;

// Where a patch goes.
enum class place {
  section,     // OFFSET bytes into the section
  unit_attr,   // the value of attribute OFFSET in the unit's own entry
  unit_form,   // the form of attribute OFFSET in the unit's abbreviation
  header_size, // the size field of the section's header
};

// What the lookup of f's first bytes must give afterwards.
enum class answer {
  full,    // as with the intact file
  none,    // as with no .debug_info (the symbol table's)
  no_dir,  // as with the intact file, file names without the directory
};

struct patch {
  const char *name;
  const char *section;
  place where;
  uint32_t offset;
  uint8_t bytes[8];
  uint8_t size;
  answer expect;
  const char *message;  // a report the lookup makes; "" for none at all
};

constexpr uint32_t DW_AT_name = 0x03, DW_AT_stmt_list = 0x10,
                   DW_AT_low_pc = 0x11, DW_AT_comp_dir = 0x1b;

constexpr patch kPatches[] = {
    {"unit_length_past_the_end", ".debug_info", place::section, 0,
     {0xf0, 0xff, 0xff, 0x0f}, 4, answer::full, ""},
    // The two rows below make the following bytes read as the headers of
    // further units, whose reports depend on those bytes.
    {"unit_length_64bit_escape", ".debug_info", place::section, 0,
     {0xff, 0xff, 0xff, 0xff}, 4, answer::none, nullptr},
    {"unit_length_zero", ".debug_info", place::section, 0,
     {0, 0, 0, 0}, 4, answer::none, nullptr},
    {"unit_version_5", ".debug_info", place::section, 4, {5, 0}, 2,
     answer::none,
     "Dwarf Error: found dwarf version '5', this reader only handles "
     "version 2, 3 and 4 information."},
    {"unit_version_1", ".debug_info", place::section, 4, {1, 0}, 2,
     answer::none, "Dwarf Error: found dwarf version '1'"},
    {"unit_version_0", ".debug_info", place::section, 4, {0, 0}, 2,
     answer::none, ""},
    {"abbrev_offset_past_the_end", ".debug_info", place::section, 6,
     {0xff, 0xff, 0xff, 0x7f}, 4, answer::none,
     "Dwarf Error: Offset (2147483647) greater than or equal to "
     ".debug_abbrev size"},
    {"address_size_16", ".debug_info", place::section, 10, {16}, 1,
     answer::none,
     "Dwarf Error: found address size '16', this reader can not handle "
     "sizes greater than '8'."},
    {"address_size_3", ".debug_info", place::section, 10, {3}, 1,
     answer::none,
     "Dwarf Error: found address size '3', this reader can only handle "
     "address sizes '2', '4' and '8'."},
    {"unit_abbrev_number_unknown", ".debug_info", place::section, 11, {0x7f},
     1, answer::none, "Dwarf Error: Could not find abbrev number 127."},
    {"unit_abbrev_number_zero", ".debug_info", place::section, 11, {0}, 1,
     answer::none, ""},
    {"unit_form_unknown", ".debug_abbrev", place::unit_form, 0, {0x7f}, 1,
     answer::none,
     "Dwarf Error: Invalid or unhandled FORM value: 0x7f."},
    {"unit_name_string_offset_past_the_end", ".debug_info", place::unit_attr,
     DW_AT_name, {0xff, 0xff, 0, 0}, 4, answer::full,
     "Dwarf Error: Offset (65535) greater than or equal to .debug_str size"},
    {"comp_dir_string_offset_past_the_end", ".debug_info", place::unit_attr,
     DW_AT_comp_dir, {0xff, 0xff, 0, 0}, 4, answer::no_dir,
     "Dwarf Error: Offset (65535) greater than or equal to .debug_str size"},
    {"stmt_list_past_the_end", ".debug_info", place::unit_attr,
     DW_AT_stmt_list, {0xff, 0xff, 0, 0}, 4, answer::none,
     "Dwarf Error: Offset (65535) greater than or equal to .debug_line size"},
    {"unit_low_pc_moved_away", ".debug_info", place::unit_attr, DW_AT_low_pc,
     {0, 0, 0, 0, 0, 0, 1, 0}, 8, answer::full, ""},
    {"line_length_past_the_end", ".debug_line", place::section, 0,
     {0xf0, 0xff, 0, 0}, 4, answer::none,
     "Dwarf Error: Line info data is bigger (0xfff0) than the section"},
    {"line_version_5", ".debug_line", place::section, 4, {5, 0}, 2,
     answer::none, "Dwarf Error: Unhandled .debug_line version 5."},
    {"line_header_length_wrong", ".debug_line", place::section, 6,
     {0xff, 0xff, 0xff, 0xff}, 4, answer::full, ""},
    {"line_max_ops_zero", ".debug_line", place::section, 11, {0}, 1,
     answer::none,
     "Dwarf Error: Invalid maximum operations per instruction."},
    {"line_range_zero", ".debug_line", place::section, 14, {0}, 1,
     answer::none, ""},
    {"line_opcode_base_255", ".debug_line", place::section, 15, {0xff}, 1,
     answer::none, "Dwarf Error: Ran out of room reading opcodes"},
    // The unit's own entry is cut after its line program's offset and
    // directory: the line program still answers.
    {"info_section_cut_short", ".debug_info", place::header_size, 0,
     {0x20, 0, 0, 0, 0, 0, 0, 0}, 8, answer::full, "Dwarf Error: Info pointer extends beyond end of attributes"},
    {"info_section_past_the_file", ".debug_info", place::header_size, 0,
     {0, 0, 0, 0, 1, 0, 0, 0}, 8, answer::none, ""},
    {"line_section_past_the_file", ".debug_line", place::header_size, 0,
     {0, 0, 0, 0, 1, 0, 0, 0}, 8, answer::none, ""},
    {"abbrev_section_empty", ".debug_abbrev", place::header_size, 0,
     {0, 0, 0, 0, 0, 0, 0, 0}, 8, answer::none, ""},
};

// The table's own rules: a patch fits its field and every row names a
// section and a report rule.
constexpr bool rows_are_sound() {
  for (const patch &p : kPatches) {
    if (p.size == 0 || p.size > sizeof p.bytes || p.section == nullptr) return false;
    if (p.where == place::header_size && p.size != 8) return false;
  }
  return true;
}
static_assert(rows_are_sound());
static_assert(sizeof kPatches / sizeof kPatches[0] >= 20);

// Offsets of the named sections' headers, contents and sizes in a 64-bit
// little-endian ELF file.
struct section_at {
  size_t header = 0, offset = 0, size = 0;
};

uint64_t get(const std::vector<uint8_t> &b, size_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n && at + i < b.size(); ++i)
    v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

section_at find_section(const std::vector<uint8_t> &file, std::string_view name) {
  const size_t shoff = get(file, 0x28, 8), shentsize = get(file, 0x3a, 2),
               shnum = get(file, 0x3c, 2), shstrndx = get(file, 0x3e, 2);
  const size_t strtab = get(file, shoff + shstrndx * shentsize + 0x18, 8);
  for (size_t i = 0; i < shnum; ++i) {
    const size_t h = shoff + i * shentsize;
    const char *n =
        reinterpret_cast<const char *>(file.data() + strtab + get(file, h, 4));
    if (name == n)
      return {h, static_cast<size_t>(get(file, h + 0x18, 8)),
              static_cast<size_t>(get(file, h + 0x20, 8))};
  }
  return {};
}

uint64_t uleb(const std::vector<uint8_t> &b, size_t &at) {
  uint64_t v = 0;
  for (unsigned shift = 0; at < b.size(); shift += 7) {
    const uint8_t c = b[at++];
    v |= uint64_t{c & 0x7fu} << shift;
    if ((c & 0x80) == 0) break;
  }
  return v;
}

// The file offset of a patch.  The unit's own entry follows its 11-byte
// header; its abbreviation is the first of .debug_abbrev, and its
// attributes have fixed-size forms.
size_t locate(const std::vector<uint8_t> &file, const patch &p) {
  const section_at sec = find_section(file, p.section);
  if (p.where == place::section) return sec.offset + p.offset;
  if (p.where == place::header_size) return sec.header + 0x20;
  const section_at abbrev = find_section(file, ".debug_abbrev");
  size_t at = abbrev.offset;
  (void)uleb(file, at);  // number
  (void)uleb(file, at);  // tag
  ++at;                  // children
  if (p.where == place::unit_form) {
    (void)uleb(file, at);
    return at;
  }
  size_t value = find_section(file, ".debug_info").offset + 12;
  for (;;) {
    const uint64_t name = uleb(file, at), form = uleb(file, at);
    if (name == 0 || name == p.offset) return name == 0 ? 0 : value;
    switch (form) {
      case 0x01: value += 8; break;                        // addr
      case 0x05: value += 2; break;                        // data2
      case 0x06: case 0x0e: case 0x17: value += 4; break;  // data4, strp, sec_offset
      case 0x0b: value += 1; break;                        // data1
      default: return 0;
    }
  }
}

class MalformedDwarf : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    if (!kel_test::sh_ok("command -v clang >/dev/null"))
      return;
    if (kel_test::write_text("m.c", kSource).empty() ||
        !kel_test::sh_ok("clang -g -gdwarf-4 -O1 -fuse-ld=lld -nostdlib "
                         "-Wl,-e,f m.c -o m.exe"))
      return;
    file_ = new std::vector<uint8_t>(kel_test::read_bytes("m.exe"));
    // The same file with its .debug_info named otherwise.
    stripped_ = new std::vector<uint8_t>(*file_);
    const section_at info = find_section(*stripped_, ".debug_info");
    const size_t names = find_section(*stripped_, ".shstrtab").offset;
    (*stripped_)[names + get(*stripped_, info.header, 4) + 1] = 'x';
  }
  static void TearDownTestSuite() {
    delete file_;
    delete stripped_;
    file_ = stripped_ = nullptr;
  }
  void SetUp() override {
    if (file_ == nullptr) GTEST_SKIP() << "clang missing";
  }

  // The answers for f's first byte and a byte inside it, with the reports
  // made while they were looked up.
  static std::string lookup(const std::vector<uint8_t> &bytes, bool with_status,
                            std::string *reports = nullptr) {
    messages.clear();
    const kel_error_handler_type saved = kel_set_error_handler(record_message);
    memory_object::input in{bytes.data(), bytes.size()};
    kel *obj = memory_object::open(&in, with_status);
    std::string out;
    if (obj == nullptr) {
      out = "not an object";
    } else {
      kel_symbol **syms = memory_object::symbols(obj);
      kel_section *text = kel_get_section_by_name(obj, ".text");
      kel_vma f = 0;
      for (kel_symbol **s = syms; s != nullptr && *s != nullptr; ++s)
        if (std::strcmp((*s)->name, "f") == 0) f = (*s)->value;
      if (text != nullptr)
        for (kel_vma offset : {f, f + 4})
          out += memory_object::describe(obj, syms, text, offset);
      std::free(syms);
      kel_close(obj);
    }
    kel_set_error_handler(saved);
    if (reports != nullptr) *reports = messages;
    return out;
  }

  static std::vector<uint8_t> *file_, *stripped_;
};

std::vector<uint8_t> *MalformedDwarf::file_ = nullptr;
std::vector<uint8_t> *MalformedDwarf::stripped_ = nullptr;

TEST_P(MalformedDwarf, EachPatchGivesItsAnswerAndReport) {
  const bool with_status = GetParam();
  const std::string full = lookup(*file_, with_status);
  const std::string none = lookup(*stripped_, with_status);
  ASSERT_NE(full, none);
  ASSERT_NE(full.find("m.c:"), std::string::npos) << full;
  for (const patch &p : kPatches) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> bytes = *file_;
    const size_t at = locate(bytes, p);
    ASSERT_NE(at, 0u);
    ASSERT_LE(at + p.size, bytes.size());
    std::memcpy(bytes.data() + at, p.bytes, p.size);
    std::string reports;
    const std::string got = lookup(bytes, with_status, &reports);
    switch (p.expect) {
      case answer::full: EXPECT_EQ(got, full); break;
      case answer::none: EXPECT_EQ(got, none); break;
      case answer::no_dir: {
        std::string want = full;
        const std::string dir = kel_test::scratch() + "/";
        for (size_t i; (i = want.find(dir)) != std::string::npos;)
          want.erase(i, dir.size());
        EXPECT_EQ(got, want);
        break;
      }
    }
    if (p.message == nullptr) continue;
    if (*p.message == '\0')
      EXPECT_EQ(reports.find("Dwarf Error"), std::string::npos) << reports;
    else
      EXPECT_NE(reports.find(p.message), std::string::npos) << reports;
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, MalformedDwarf, ::testing::Bool(),
                         [](const auto &info) {
                           return std::string(info.param ? "with_status"
                                                         : "without_status");
                         });

}  // namespace
