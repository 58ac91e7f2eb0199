// Relocated contents of a lone object's sections, without a link, checked
// against pyelftools; the object's placement, link field and symbols' client
// words are as before afterwards.
#include <cstdlib>
#include <cstring>

#include "fixtures.h"

using namespace link_test;

namespace {

// With -ffunction-sections each function gets a section of its own, so the addresses in the debug
// information need relocations against several sections and not just one .text.
const char *const debug_src = R"(
struct point { int x, y; };
static int square(int v) { return v * v; }
int norm(struct point *p) { return square(p->x) + square(p->y); }
int main(void) { struct point p = {3, 4}; return norm(&p); }
)";

// A row's name and section build the file names and the test name, so each pair of the two must be
// unique in the table.
struct debug_case {
  const char *name;
  const char *flags;
  const char *section;
};

class RelocatedContents : public ::testing::TestWithParam<debug_case> {};

// The expected bytes come from a Python script run on the same object file, then the library's
// result is compared with them byte for byte. State is recorded before the calls and compared
// after them, because the function has to work on an object that takes part in no link.
TEST_P(RelocatedContents, EqualPyelftools) {
  const debug_case &c = GetParam();
  const std::string obj_name = std::string("dbg") + c.name;
  cc(obj_name, debug_src,
     std::string(c.flags) + " -g -gdwarf-4 -ffunction-sections");
  std::string expected;
  ASSERT_EQ(run("/usr/bin/python3 " KEL_SOURCE_DIR
                "/tests/core-link/scripts/relocated.py " +
                    obj_name + ".o " + c.section + " > " + obj_name +
                    c.section + ".py",
                &expected),
            0)
      << expected;
  // Until here the string held the script's output for the failure message; now it takes the
  // section bytes that the shell redirected into the file.
  expected = read_file(obj_name + c.section + ".py");

  kel *obj = kel_openr(path(obj_name + ".o").c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  ASSERT_TRUE(kel_check_format(obj, kel_format_object));
  kel_section *sec = kel_get_section_by_name(obj, c.section);
  ASSERT_NE(sec, nullptr);
  // Without relocations the stored bytes would already be the answer, and the comparison would
  // show nothing about relocating.
  ASSERT_NE(sec->flags & KEL_SEC_RELOC, 0u);
  // The memcmp below reads as many bytes as the script wrote, so the sizes must agree first.
  ASSERT_EQ(expected.size(), sec->size);

  // Placement and client words before.
  ASSERT_TRUE(kel_generic_link_read_symbols(obj));
  std::vector<std::pair<kel_section *, kel_vma>> placement;
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
    placement.push_back({s->output_section, s->output_offset});
  // Each symbol gets a different value, such as 0x1003 for index 3, so a word that was cleared,
  // overwritten or moved to another symbol shows up afterwards.
  for (uint32_t i = 0; i < obj->symbol_count; ++i)
    obj->output_symbols[i]->client_word.i = 0x1000 + i;
  kel *const link_before = obj->link.next_input;

  // The first pass gives no buffer and gets allocated memory back; the second gives one of the
  // section's size. Running both on one object also shows that the first call leaves it fit for
  // another.
  for (int with_buffer = 0; with_buffer < 2; ++with_buffer) {
    std::vector<uint8_t> buf(sec->size);
    uint8_t *got = kel_simple_get_relocated_section_contents(
        obj, sec, with_buffer ? buf.data() : nullptr, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(memcmp(got, expected.data(), expected.size()) == 0)
        << c.name << " " << c.section;
    // Only the first pass owns the result; in the second the bytes belong to the vector.
    if (!with_buffer) free(got);
  }
  size_t i = 0;
  // The index follows the list in the order in which the placement was recorded.
  for (kel_section *s = obj->first_section; s != nullptr; s = s->next, ++i) {
    EXPECT_EQ(s->output_section, placement[i].first) << s->name;
    EXPECT_EQ(s->output_offset, placement[i].second) << s->name;
  }
  for (uint32_t j = 0; j < obj->symbol_count; ++j)
    EXPECT_EQ(obj->output_symbols[j]->client_word.i, 0x1000u + j);
  EXPECT_EQ(obj->link.next_input, link_before);
  EXPECT_FALSE(obj->linker_output);
  kel_close(obj);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, RelocatedContents,
    ::testing::Values(debug_case{"64", "", ".debug_info"},
                      debug_case{"64", "", ".debug_line"},
                      debug_case{"32", "-m32", ".debug_info"},
                      debug_case{"32", "-m32", ".debug_line"}),
    [](const auto &i) {
      // The 7 skips ".debug_", so ".debug_info" with name 64 gives "64info"; a test name may not
      // contain a dot.
      return std::string(i.param.name) + (i.param.section + 7);
    });

// Objects that are not plain relocatable objects, and sections without
// relocations, give the stored contents.
TEST(RelocatedContents2, StoredContentsWithoutRelocations) {
  // The function f is there to serve as the entry symbol of the link below.
  cc("plain", "int v = 0x12345678; int f(void) { return v; }\n");
  std::string out;
  ASSERT_EQ(run("ld.lld -e f plain.o -o plain.exe", &out), 0) << out;
  for (const char *name : {"plain.o", "plain.exe"}) {
    kel *obj = kel_openr(path(name).c_str(), nullptr);
    ASSERT_NE(obj, nullptr);
    ASSERT_TRUE(kel_check_format(obj, kel_format_object));
    kel_section *data = kel_get_section_by_name(obj, ".data");
    ASSERT_NE(data, nullptr);
    uint8_t *got = kel_simple_get_relocated_section_contents(obj, data,
                                                             nullptr, nullptr);
    ASSERT_NE(got, nullptr);
    // The value 0x12345678 is stored little-endian, lowest byte first.
    EXPECT_EQ(memcmp(got, "\x78\x56\x34\x12", 4), 0);
    free(got);
    kel_close(obj);
  }
}

// kel-link's diagnostics on objects with line information give the
// reference linker's source places.
TEST(LinkMessages, DuplicateAndUndefinedPlaces) {
  // Both objects define dup and neither defines use, so the pair has a duplicate and an undefined
  // symbol, while m1.o alone has only the undefined one.
  cc("m1", "int dup(void){return 1;}\nint use(void);\n"
           "int main(void){ return use() + dup(); }\n",
     "-g -gdwarf-4");
  cc("m2", "\nint dup(void){return 2;}\n", "-g -gdwarf-4");
  write_file("script.ld", link_script());
  for (const char *inputs : {"m1.o m2.o", "m1.o"}) {
    std::string ref, kel;
    EXPECT_NE(run("ld.lld --threads=1 -O0 -T script.ld --oformat=binary " +
                      std::string(inputs) + " -o msg.bin",
                  &ref),
              0);
    EXPECT_NE(run(kel_link() + " --oformat binary " + inputs + " -o msgk.bin",
                  &kel),
              0);
    // Every ">>>" line of the reference has its twin.
    size_t at = 0;
    int lines = 0;
    while ((at = ref.find(">>> ", at)) != std::string::npos) {
      const std::string line = ref.substr(at, ref.find('\n', at) - at);
      EXPECT_NE(kel.find(line), std::string::npos) << line << "\n" << kel;
      at += 4;
      ++lines;
    }
    // A reference without place lines would let the loop pass without comparing anything.
    EXPECT_GE(lines, 2) << ref;
    // The text is cut from "error: " to the end of the first line, since the program name before
    // it differs between the two linkers.
    const std::string head = ref.substr(ref.find("error: "),
                                        ref.find('\n') - ref.find("error: "));
    EXPECT_NE(kel.find(head), std::string::npos) << kel;
  }
}

}  // namespace
