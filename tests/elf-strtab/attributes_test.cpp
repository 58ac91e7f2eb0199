// Object attributes: sections made by llvm-mc read back and written again
// byte for byte, the worked sizes, list order, copying, the merge helpers,
// and damaged sections that must end the parse without harm.

#include <cstring>
#include <map>

#include "support.h"
#include "tests/common/param-name.h"

using namespace strtabtest;

namespace {

// Exercises reading, writing, copying and merging of object attributes on small ELF files built by
// llvm-mc and yaml2obj. Values enter by parsing a section or through the add functions, and are
// checked by tag lookup, by walking the list of high tags, or by writing them out with contents_of
// and comparing bytes. The merge tests put unknown_backend in place of an object's target, so that
// each question to the back end is logged. The last tests feed broken sections and expect the
// object to open all the same.
constexpr int kGnu = OBJ_ATTR_GNU;
// Processor attributes are kept apart from the gnu ones, so the merge tests can use them without
// disturbing the gnu values.
constexpr int kProc = OBJ_ATTR_PROC;

// The bytes of SECTION as llvm-readelf dumps them.
std::string section_bytes(const std::string &path, const std::string &section) {
  // Gives an empty string when the dump has no rows, which the caller checks for before comparing.
  std::string out;
  const std::string dump = run("llvm-readelf -x " + section + " '" + path + "'");
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t eol = dump.find('\n', pos);
    if (eol == std::string::npos) eol = dump.size();
    const std::string line = dump.substr(pos, eol - pos);
    pos = eol + 1;
    // Only data rows start with an address. Headings and blank lines are skipped, as is a row too
    // short to hold data after the address column.
    if (line.rfind("0x", 0) != 0 || line.size() < 12) continue;
    std::string hex;
    // A row is "0x00000000 " (11 characters), then four groups of eight digits with three blanks
    // between them (35), then the text column, which must not be read as hex.
    for (char ch : line.substr(11, 35))
      if (ch != ' ') hex += ch;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The size function decides how many bytes the writer may fill, so nothing may be added to the
// object between the two calls.
std::string contents_of(kel *obj) {
  const kel_size_type size = kel_elf_obj_attr_size(obj);
  std::string out(size, '\0');
  kel_elf_set_obj_attr_contents(obj, reinterpret_cast<uint8_t *>(out.data()),
                                size);
  return out;
}

// Assembled once per process, since the path is a static local. Callers open the file anew, so
// each gets an object of its own whose attributes start out empty.
const std::string &empty_x86_object() {
  static const std::string path =
      build("empty.o", "llvm-mc -filetype=obj -triple=x86_64 /dev/null -o empty.o");
  return path;
}

// Values every llvm-mc fixture below holds, by tag.
const char fixture_source[] =
    ".gnu_attribute 4, 1\n"
    ".gnu_attribute 6, 300\n"
    ".gnu_attribute 8, 3\n"
    ".gnu_attribute 200, 7\n"
    ".gnu_attribute 200, 9\n"
    ".gnu_attribute 1000, 70000\n";

// The parameter is the target triple given to llvm-mc.
class ElfAttributesMc : public ::testing::TestWithParam<const char *> {};

TEST_P(ElfAttributesMc, ReadsWhatTheAssemblerWroteAndWritesItBack) {
  const std::string triple = GetParam();
  write_file("attrs.s", fixture_source);
  const std::string out = "attrs-" + triple + ".o";
  const std::string path = build(
      out, "llvm-mc -filetype=obj -triple=" + triple + " attrs.s -o " + out);
  ASSERT_FALSE(path.empty()) << "llvm-mc cannot assemble for " << triple;
  object_ptr handle = open_object(path);
  ASSERT_NE(handle, nullptr);
  kel *obj = handle.get();
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 4), 1u);
  // 300 and 70000 do not fit in seven bits, so they are stored as several bytes: 300 is ac 02 and
  // 70000 is f0 a2 04. Tags 200 and 1000 need two bytes each as well.
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 6), 300u);
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 8), 3u);
  // Tag 200 is present twice, and the lookup gives the first entry.
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 200), 7u);
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 1000), 70000u);
  // A tag that was never set reads as 0.
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 10), 0u);
  // Tags 4, 6 and 8 are not in this list; it holds the high tags only, including both entries for
  // 200.
  const kel_elf_obj_attr_list *n = kel_elf_tdata(obj)->other_attributes[kGnu];
  std::vector<std::pair<unsigned, unsigned>> list;
  for (; n != nullptr; n = n->next) list.emplace_back(n->tag, n->attr.i);
  EXPECT_EQ(list, (std::vector<std::pair<unsigned, unsigned>>{
                      {200, 7}, {200, 9}, {1000, 70000}}));
  const std::string reference = section_bytes(path, ".gnu.attributes");
  ASSERT_FALSE(reference.empty());
  // The writer must reproduce the assembler's bytes exactly, which covers the order of tags, both
  // lengths and the byte order of the target.
  EXPECT_EQ(contents_of(obj), reference);
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, ElfAttributesMc,
                         ::testing::Values("powerpc64le", "powerpc64",
                                           "powerpc"),
                         kel_test::param_name{});

TEST(ElfAttributes, DefaultsAreNotWritten) {
  write_file("defaults.s", ".gnu_attribute 4, 0\n.gnu_attribute 12, 0\n");
  const std::string path = build(
      "defaults.o",
      "llvm-mc -filetype=obj -triple=powerpc64le defaults.s -o defaults.o");
  ASSERT_FALSE(path.empty());
  object_ptr handle = open_object(path);
  ASSERT_NE(handle, nullptr);
  // Type 1 marks an integer, which shows that tag 12 was read. The size of 0 below therefore comes
  // from leaving out zero values and not from overlooking the section.
  EXPECT_EQ(kel_elf_tdata(handle.get())->known_attributes[kGnu][12].type, 1);
  EXPECT_EQ(kel_elf_obj_attr_size(handle.get()), 0u);
}

TEST(ElfAttributes, WorkedSizesAndBytes) {
  object_ptr handle = open_object(empty_x86_object());
  ASSERT_NE(handle, nullptr);
  kel *obj = handle.get();
  EXPECT_EQ(kel_elf_obj_attr_size(obj), 0u);
  // An empty string and a zero are default values, so neither adds to the size, and without other
  // values there is no section header to count either.
  kel_elf_add_obj_attr_string(obj, kGnu, 5, "");
  kel_elf_add_obj_attr_int(obj, kGnu, 6, 0);
  EXPECT_EQ(kel_elf_obj_attr_size(obj), 0u);
  kel_elf_add_obj_attr_int(obj, kGnu, 4, 1);
  // The format byte A (1), the vendor length (4), "gnu" with its NUL (4), the file tag (1), its
  // length (4) and the pair 04 01 (2) make 16.
  EXPECT_EQ(kel_elf_obj_attr_size(obj), 16u);
  // The outer length 0x0f covers everything after the A, itself included. The inner length 7
  // covers the file tag, its own four bytes and the pair. The explicit 16 is needed because the
  // text contains NUL bytes.
  EXPECT_EQ(contents_of(obj),
            std::string("A\x0f\0\0\0gnu\0\x01\x07\0\0\0\x04\x01", 16));
  // A string value and the compatibility tag (integer and string).
  kel_elf_add_obj_attr_string(obj, kGnu, 5, "hi");
  kel_elf_add_obj_attr_int_string(obj, kGnu, Tag_compatibility, 1, "gnu");
  // Tag 5 with "hi" adds 4 bytes, and tag 0x20 with 1 and "gnu" adds 6, so the total goes from 16
  // to 26, the outer length to 0x19 and the inner one to 0x11.
  EXPECT_EQ(contents_of(obj),
            std::string("A\x19\0\0\0gnu\0\x01\x11\0\0\0"
                        "\x04\x01\x05hi\0\x20\x01gnu\0", 26));
}

TEST(ElfAttributes, ListKeepsTagOrderAndInsertionOrder) {
  object_ptr handle = open_object(empty_x86_object());
  ASSERT_NE(handle, nullptr);
  kel *obj = handle.get();
  // Added out of order on purpose, with tag 200 twice: the list has to sort by tag but keep equal
  // tags in the order they were added.
  kel_elf_add_obj_attr_int(obj, kGnu, 300, 3);
  kel_elf_add_obj_attr_int(obj, kGnu, 200, 1);
  kel_elf_add_obj_attr_int(obj, kGnu, 100, 4);
  kel_elf_add_obj_attr_int(obj, kGnu, 200, 2);
  std::vector<std::pair<unsigned, unsigned>> list;
  for (auto *n = kel_elf_tdata(obj)->other_attributes[kGnu]; n != nullptr;
       n = n->next)
    list.emplace_back(n->tag, n->attr.i);
  EXPECT_EQ(list, (std::vector<std::pair<unsigned, unsigned>>{
                      {100, 4}, {200, 1}, {200, 2}, {300, 3}}));
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 200), 1u);
  // 250 lies between two entries; the search must not return the next higher one.
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 250), 0u);
  // Tag 201 is odd: a string value.
  kel_elf_add_obj_attr_string(obj, kGnu, 201, "s");
  // The result is a set of bits: 1 for an integer, 2 for a string, 3 for both. The compatibility
  // tag 32 carries both although its number is even.
  EXPECT_EQ(_kel_elf_obj_attrs_arg_type(obj, kGnu, 201), 2);
  EXPECT_EQ(_kel_elf_obj_attrs_arg_type(obj, kGnu, 32), 3);
}

TEST(ElfAttributes, CopyGivesTheSameSection) {
  write_file("copy.s", fixture_source);
  const std::string path = build(
      "copy.o", "llvm-mc -filetype=obj -triple=powerpc64le copy.s -o copy.o");
  ASSERT_FALSE(path.empty());
  object_ptr in = open_object(path);
  object_ptr out = open_object(empty_x86_object());
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  _kel_elf_copy_obj_attributes(in.get(), out.get());
  // Source and destination have different machines but are both little-endian, so the written
  // bytes can be compared directly.
  EXPECT_EQ(contents_of(out.get()), contents_of(in.get()));
  EXPECT_EQ(kel_elf_get_obj_attr_int(out.get(), kGnu, 1000), 70000u);
}

// ---- The compatibility tag ----

struct compat_case {
  // 0 together with a null string means that the tag is not added on this side at all.
  unsigned in_i;
  const char *in_s;
  unsigned out_i;
  const char *out_s;
  bool ok;
  // Null when the merge must be silent; otherwise the single message expected, in which OBJ stands
  // for the object's name.
  const char *message;
};

class ElfAttributesCompat : public ::testing::TestWithParam<compat_case> {};

TEST_P(ElfAttributesCompat, Merge) {
  const compat_case &k = GetParam();
  object_ptr in = open_object(empty_x86_object());
  object_ptr out = open_object(empty_x86_object());
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // The tag is added only when the case gives a value, so the all-zero cases merge objects that
  // really lack it.
  if (k.in_i != 0 || k.in_s != nullptr)
    kel_elf_add_obj_attr_int_string(in.get(), kGnu, Tag_compatibility, k.in_i, k.in_s);
  if (k.out_i != 0 || k.out_s != nullptr)
    kel_elf_add_obj_attr_int_string(out.get(), kGnu, Tag_compatibility, k.out_i,
                                    k.out_s);
  // Starts after the setup, so only messages of the merge are collected.
  capture c;
  EXPECT_EQ(_kel_elf_merge_object_attributes(in.get(), out.get()), k.ok);
  if (k.message == nullptr) {
    EXPECT_TRUE(c.messages().empty());
  } else {
    ASSERT_EQ(c.messages().size(), 1u);
    EXPECT_EQ(c.messages()[0], k.message);
  }
}

// A side without the tag counts as 0 with an empty string. A nonzero value is accepted only for
// the vendor gnu and only if both sides agree; 2 with acme is refused although both sides are
// equal, and a null vendor is refused in the same way and printed as ''.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfAttributesCompat,
    ::testing::Values(
        compat_case{0, nullptr, 0, nullptr, true, nullptr},
        compat_case{1, "gnu", 1, "gnu", true, nullptr},
        compat_case{1, "gnu", 0, nullptr, false,
                    "error: OBJ: Object tag '1, gnu' is incompatible with tag "
                    "'0, '"},
        compat_case{0, nullptr, 1, "gnu", false,
                    "error: OBJ: Object tag '0, ' is incompatible with tag "
                    "'1, gnu'"},
        compat_case{2, "acme", 2, "acme", false,
                    "error: OBJ: Object has vendor-specific contents that "
                    "must be processed by the 'acme' toolchain"},
        compat_case{1, nullptr, 1, nullptr, false,
                    "error: OBJ: Object has vendor-specific contents that "
                    "must be processed by the '' toolchain"}),
    [](const auto &info) {
      const compat_case &c = info.param;
      return kel_test::test_name(info.index, "in", c.in_i, c.in_s, "out", c.out_i, c.out_s);
    });

// ---- Unknown processor attributes ----

// A back end that names no vendor but answers for unknown tags, so the
// merge helpers can be watched.
struct unknown_backend {
  // Private copies of the target and its back-end record, so that the changed functions do not
  // reach other objects sharing the originals.
  kel_target target;
  kel_elf_backend_data bed;
  // The original target, put back by the destructor.
  const kel_target *saved;
  kel *obj;
  // The log is static because the hook is a plain function with no way to reach an instance. All
  // instances share it, so tests clear it before each merge they watch.
  static std::vector<std::pair<kel *, int>> &calls() {
    static std::vector<std::pair<kel *, int>> c;
    return c;
  }
  static bool refuse_tag;  // the answer for tag 300 / 7
  // Logs the question before answering, so refused tags appear in the log too. The object is
  // stored as well, which shows whether input or output was asked.
  static bool hook(kel *obj, int tag) {
    calls().emplace_back(obj, tag);
    return !(refuse_tag && (tag == 300 || tag == 7));
  }
  // Makes every processor tag an integer, so odd tags such as 7 and 11 can hold the numbers the
  // tests add.
  static int int_type(int) { return 1; }
  // The back-end record is read through the object before its target is replaced. target points at
  // the bed member of this same instance, so an instance must stay where it is and must not be
  // copied.
  explicit unknown_backend(kel *object) : obj(object) {
    saved = object->target;
    target = *object->target;
    bed = *kel_elf_get_backend_data(object);
    bed.obj_attrs_handle_unknown = hook;
    bed.obj_attrs_arg_type = int_type;
    target.backend_data = &bed;
    object->target = &target;
  }
  // Tests declare these after the object handles, so they are destroyed first and the objects are
  // closed with their original targets.
  ~unknown_backend() { obj->target = saved; }
};
// Keeps its value from one test to the next, so each test sets it before merging.
bool unknown_backend::refuse_tag = false;

// Lists high tags only; a low tag such as 7 sits in a fixed slot and does not appear here.
std::vector<std::pair<unsigned, unsigned>> proc_list(kel *obj) {
  std::vector<std::pair<unsigned, unsigned>> out;
  for (auto *n = kel_elf_tdata(obj)->other_attributes[kProc]; n != nullptr;
       n = n->next)
    out.emplace_back(n->tag, n->attr.i);
  return out;
}

TEST(ElfAttributes, UnknownListMergeKeepsOnlyEqualValues) {
  object_ptr in = open_object(empty_x86_object());
  object_ptr out = open_object(empty_x86_object());
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  unknown_backend bi(in.get()), bo(out.get());
  // The two lists overlap in part, so one walk meets every case: output only, equal, different and
  // input only.
  for (auto [tag, v] : {std::pair{100u, 1u}, {200u, 2u}, {300u, 3u}, {500u, 5u}})
    kel_elf_add_obj_attr_int(out.get(), kProc, tag, v);
  for (auto [tag, v] : {std::pair{200u, 2u}, {300u, 9u}, {400u, 1u}, {500u, 5u}})
    kel_elf_add_obj_attr_int(in.get(), kProc, tag, v);
  unknown_backend::calls().clear();
  unknown_backend::refuse_tag = false;
  // True because the hook accepts every tag here; dropping values from the output does not count
  // as a failure.
  EXPECT_TRUE(_kel_elf_merge_unknown_attribute_list(in.get(), out.get()));
  // 100: only in the output; 200: equal; 300: differs (output removed, then
  // the input's is only in the input); 400: only in the input; 500: equal.
  EXPECT_EQ(proc_list(out.get()), (std::vector<std::pair<unsigned, unsigned>>{
                                      {200, 2}, {500, 5}}));
  // Questions come in tag order. An equal pair is asked about once, through the output, while 300
  // is asked about on both sides.
  EXPECT_EQ(unknown_backend::calls(),
            (std::vector<std::pair<kel *, int>>{{out.get(), 100},
                                                {out.get(), 200},
                                                {out.get(), 300},
                                                {in.get(), 300},
                                                {in.get(), 400},
                                                {out.get(), 500}}));
}

TEST(ElfAttributes, UnknownMergeStopsAskingAfterRefusal) {
  object_ptr in = open_object(empty_x86_object());
  object_ptr out = open_object(empty_x86_object());
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  unknown_backend bi(in.get()), bo(out.get());
  for (unsigned tag : {300u, 400u}) kel_elf_add_obj_attr_int(out.get(), kProc, tag, 1);
  unknown_backend::calls().clear();
  unknown_backend::refuse_tag = true;
  EXPECT_FALSE(_kel_elf_merge_unknown_attribute_list(in.get(), out.get()));
  // 300 is refused, so 400 is never asked about. Both are still removed from the output, as the
  // next check shows: a refusal ends the questions, not the clearing.
  EXPECT_EQ(unknown_backend::calls().size(), 1u);
  EXPECT_TRUE(proc_list(out.get()).empty());

  // A known-range slot: the output is asked first; unequal values clear it.
  kel_elf_add_obj_attr_int(out.get(), kProc, 7, 1);
  kel_elf_add_obj_attr_int(in.get(), kProc, 7, 2);
  unknown_backend::calls().clear();
  // Tag 7 is one the hook refuses, which is why the result is false; the differing values 1 and 2
  // account for the cleared slot.
  EXPECT_FALSE(_kel_elf_merge_unknown_attribute_low(in.get(), out.get(), 7));
  EXPECT_EQ(unknown_backend::calls(),
            (std::vector<std::pair<kel *, int>>{{out.get(), 7}}));
  EXPECT_EQ(kel_elf_get_obj_attr_int(out.get(), kProc, 7), 0u);
  // Nothing on either side: true without asking.
  unknown_backend::calls().clear();
  EXPECT_TRUE(_kel_elf_merge_unknown_attribute_low(in.get(), out.get(), 9));
  EXPECT_TRUE(unknown_backend::calls().empty());
  // Only the input has a value: the input is asked; equal values stay.
  kel_elf_add_obj_attr_int(in.get(), kProc, 10, 4);
  // Tag 11 has the same value on both sides, unlike tag 10, which is set in the input alone.
  kel_elf_add_obj_attr_int(out.get(), kProc, 11, 4);
  kel_elf_add_obj_attr_int(in.get(), kProc, 11, 4);
  unknown_backend::refuse_tag = false;
  unknown_backend::calls().clear();
  EXPECT_TRUE(_kel_elf_merge_unknown_attribute_low(in.get(), out.get(), 10));
  EXPECT_TRUE(_kel_elf_merge_unknown_attribute_low(in.get(), out.get(), 11));
  EXPECT_EQ(unknown_backend::calls(),
            (std::vector<std::pair<kel *, int>>{{in.get(), 10}, {out.get(), 11}}));
  EXPECT_EQ(kel_elf_get_obj_attr_int(out.get(), kProc, 11), 4u);
}

// ---- Damaged sections ----

// An x86-64 object whose attribute section holds CONTENT (hex).
std::string attribute_object(const std::string &name, const std::string &spaced,
                             const std::string &extra = "") {
  // Blanks only group the hex digits for the reader and are removed. The object is little-endian,
  // so lengths in the content have their low byte first. Text in extra continues the section entry
  // and must bring its own YAML indentation.
  std::string content;
  for (char ch : spaced)
    if (ch != ' ') content += ch;
  const std::string yaml =
      "--- !ELF\n"
      "FileHeader:\n"
      "  Class: ELFCLASS64\n"
      "  Data: ELFDATA2LSB\n"
      "  Type: ET_REL\n"
      "  Machine: EM_X86_64\n"
      "Sections:\n"
      "  - Name: .gnu.attributes\n"
      "    Type: SHT_GNU_ATTRIBUTES\n"
      "    Content: \"" + content + "\"\n" + extra;
  write_file(name + ".yaml", yaml);
  return build(name + ".o", "yaml2obj " + name + ".yaml -o " + name + ".o");
}

struct damage_case {
  // Used for the file names and as the test name, so it must be unique and made of letters, digits
  // and underscores.
  const char *name;
  const char *content;
  // A value of 0 means that the tag must not have been read.
  std::map<unsigned, unsigned> values;  // gnu tags expected after the parse
};

// Lengths are treated in two ways. One reaching past the end, such as ff, is cut to the bytes that
// remain, and the values are still read. One too small to cover its own header, such as 0 or 2,
// ends the parse, since going on from it would make no progress or reread the header.
class ElfAttributesDamaged : public ::testing::TestWithParam<damage_case> {};

// Values read before the damage are kept: an unterminated string after tag 4 leaves tag 4 at 1. An
// oversized number is stepped over, so tag 12 behind it still reads 5, while an oversized tag ends
// the parse and leaves 12 at 0. A subsection for another vendor or for single sections is skipped
// by its length.
TEST_P(ElfAttributesDamaged, ParseStopsQuietly) {
  const damage_case &k = GetParam();
  const std::string path = attribute_object(k.name, k.content);
  ASSERT_FALSE(path.empty());
  // Set up before the object is opened, because the attributes are parsed during recognition.
  capture c;
  object_ptr handle = open_object(path);
  ASSERT_NE(handle, nullptr);
  for (const auto &[tag, value] : k.values)
    EXPECT_EQ(kel_elf_get_obj_attr_int(handle.get(), kGnu, tag), value)
        << "tag " << tag;
  EXPECT_TRUE(c.messages().empty());
  EXPECT_TRUE(c.asserts().empty());
}

// "gnu\0" = 676e7500; a good section: 41 11000000 676e7500 01 09000000 0401 0803
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfAttributesDamaged,
    ::testing::Values(
        damage_case{"good", "4111000000676e75000109000000040108 03",
                    {{4, 1}, {8, 3}}},
        damage_case{"not_a", "4211000000676e7500010900000004010803", {{4, 0}}},
        damage_case{"vendor_len_past_end", "41ff000000676e7500010900000004010803",
                    {{4, 1}, {8, 3}}},
        damage_case{"file_len_past_end", "4111000000676e750001ff00000004010803",
                    {{4, 1}, {8, 3}}},
        damage_case{"vendor_len_tiny", "4102000000676e7500010900000004010803",
                    {{4, 0}}},
        damage_case{"vendor_len_zero", "4100000000676e7500010900000004010803",
                    {{4, 0}}},
        damage_case{"name_unterminated", "4109000000676e7578797a7a7a", {{4, 0}}},
        damage_case{"name_fills_subsection", "4108000000676e7500", {{4, 0}}},
        damage_case{"file_len_below_header", "4111000000676e7500010200000004010803",
                    {{4, 0}}},
        damage_case{"file_len_zero", "4111000000676e7500010000000004010803",
                    {{4, 0}}},
        damage_case{"string_unterminated",
                    "4113000000676e7500010b000000040105616263", {{4, 1}}},
        damage_case{"value_unterminated", "4111000000676e750001090000000401 08ff",
                    {{4, 1}, {8, 0}}},
        damage_case{"huge_value",
                    "411d000000676e750001150000000401 08ffffffffffffffffffff01 0c05",
                    {{4, 1}, {12, 5}}},
        damage_case{"huge_tag",
                    "4119000000676e750001110000000401 ffffffffffff01 02 0c05",
                    {{4, 1}, {12, 0}}},
        damage_case{"other_vendor_skipped",
                    "410b00000061636d65000102 "
                    "11000000676e7500010900000004010803",
                    {{4, 1}, {8, 3}}},
        damage_case{"section_subsection_skipped",
                    "4118000000676e7500 0207000000 0405 01 09000000 04010803",
                    {{4, 1}, {8, 3}}},
        damage_case{"trailing_bytes", "4111000000676e750001090000000401080341",
                    {{4, 1}, {8, 3}}}),
    [](const ::testing::TestParamInfo<damage_case> &info) {
      return std::string(info.param.name);
    });

TEST(ElfAttributes, OversizedSectionIsReported) {
  const std::string path =
      attribute_object("too_big", "4111000000", "    ShSize: 0x10000000\n");
  // The header claims 0x10000000 bytes while the content has five, so the size has to be refused
  // rather than trusted for a read.
  ASSERT_FALSE(path.empty());
  capture c;
  kel_set_error(kel_error_none);
  kel *obj = kel_openr(path.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  // The object is still read; only the attributes are left out.
  EXPECT_TRUE(kel_check_format(obj, kel_format_object));
  EXPECT_EQ(kel_elf_get_obj_attr_int(obj, kGnu, 4), 0u);
  // Searched for among all messages, since others may be reported as well; the output on failure
  // shows the first one.
  bool found = false;
  for (const auto &m : c.messages())
    if (m == "OBJ: error: attribute section '.gnu.attributes' too big: 0x10000000")
      found = true;
  EXPECT_TRUE(found) << (c.messages().empty() ? "no message" : c.messages()[0]);
  kel_close(obj);
}

}  // namespace

namespace {

// Every byte of a good section replaced by values that break lengths,
// numbers and strings: each object is read without harm.
TEST(ElfAttributes, MutatedSectionsNeverHarm) {
  // Holds one-byte and two-byte tags, integers and a string: 4 is 1, 5 is "ab", 8 is 3, 12 is 5
  // and 200 (c8 01) is 7. It is 27 bytes long, so five values per byte give 135 objects.
  const std::string good = "411a000000676e7500011200000004010561620008030c05c80107";
  const std::string path = attribute_object("mutate_base", good);
  ASSERT_FALSE(path.empty());
  const std::string original = read_file(path);
  std::string section;
  for (size_t i = 0; i + 1 < good.size(); i += 2)
    section += static_cast<char>(std::stoi(good.substr(i, 2), nullptr, 16));
  // The section is found by its content, so the test does not depend on where yaml2obj places it.
  const size_t at = original.find(section);
  ASSERT_NE(at, std::string::npos);
  {
    // Checks the unchanged file first. Tags 12 and 200 come after the string, so reading them
    // shows that the whole section is understood.
    object_ptr handle = open_object(path);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(kel_elf_get_obj_attr_int(handle.get(), kGnu, 200), 7u);
    EXPECT_EQ(kel_elf_get_obj_attr_int(handle.get(), kGnu, 12), 5u);
  }
  capture c;
  // The path of the file that write_file replaces in each round.
  const std::string mutated = scratch() + "/mutated.o";
  for (size_t i = 0; i < section.size(); ++i) {
    // 0 ends strings early and empties lengths, 0x7f is the largest one-byte number, and 0x80 and
    // 0xff have the top bit set, which makes a number run on into the next byte.
    for (unsigned char v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      // Starts from the original each time, so exactly one byte is changed per object.
      std::string bytes = original;
      bytes[at + i] = static_cast<char>(v);
      write_file("mutated.o", bytes);
      object_ptr handle = open_object(mutated);
      ASSERT_NE(handle, nullptr) << i << " " << unsigned(v);
      // Whatever was read can be written again.
      const kel_size_type size = kel_elf_obj_attr_size(handle.get());
      // The buffer has just the size announced, so size and writer must agree for whatever a
      // damaged section left behind.
      std::string out(size, '\0');
      kel_elf_set_obj_attr_contents(handle.get(),
                                    reinterpret_cast<uint8_t *>(out.data()), size);
    }
  }
  // The capture spans the whole loop, so one message or failed assertion from any of the objects
  // is enough to fail the test.
  EXPECT_TRUE(c.messages().empty());
  EXPECT_TRUE(c.asserts().empty());
}

}  // namespace
