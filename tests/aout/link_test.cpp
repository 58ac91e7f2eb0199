// Linking a.out copies of clang objects with kel-link: the program run by
// a minimal QMAGIC loader exits with the status of the same ELF objects
// linked by ld.lld and run by the kernel; a relocatable link then a final
// link gives the direct link's text, data and globals; the header words
// of OMAGIC, NMAGIC and QMAGIC outputs follow from the input sizes.
#include <sys/wait.h>

#include "support.h"

using namespace aout_test;

namespace {

// The tools are taken from the build tree, so they must be built before these tests run.
const std::string tools = std::string(KEL_BINARY_DIR) + "/examples";
const std::string kel_copy = tools + "/kel-copy/kel-copy";
const std::string kel_link = tools + "/kel-link/kel-link";
const std::string kel_nm = tools + "/kel-nm/kel-nm";
const std::string loader_source =
    std::string(KEL_SOURCE_DIR) + "/tests/aout/loader/qmagic-loader.c";

// The flags after -fno-pic keep unwind tables, address-significance tables and the compiler's
// ident string out of the objects. What remains is close to the text, data and bss that a.out can
// hold.
constexpr const char *cflags =
    "clang -m32 -O1 -fno-pic -fno-asynchronous-unwind-tables -fno-addrsig -fno-ident -c";

// A unit of static functions reached through its table, the unit's data
// in a file of its own, and an entry that calls through the tables: the
// units reach data only through symbols they do not define.
const char *const sources[][2] = {
    {"u1", "extern int counter;\nextern int zz[10];\n"
           "static int f1(int x) { return x + counter; }\n"
           "static int f2(int x) { return x * 3 + zz[2]; }\n"
           "int (*tab1[])(int) = {f1, f2};\n"},
    {"u2", "extern int counter;\nstatic int g1(int x) { return x ^ counter; }\n"
           "static int g2(int x) { return x - 1; }\n"
           "static int g3(int x) { return x << 1; }\n"
           "int (*tab2[])(int) = {g1, g2, g3};\n"},
    {"d1", "int counter = 7;\nint table_val = 5;\nint zz[10];\n"},
    {"e", "extern int (*tab1[])(int);\nextern int (*tab2[])(int);\nextern int table_val;\n"
          "void _start(void) {\n"
          "  int r = tab1[0](table_val) + tab1[1](table_val);\n"
          "  for (int i = 0; i < 3; ++i) r += tab2[i](r);\n"
          "  __asm__ volatile(\"int $0x80\" :: \"a\"(1), \"b\"(r & 0xff));\n"
          "  for (;;) {}\n"
          "}\n"},
};

// Builds the inputs shared by the tests: each source as an ELF object and as its a.out copy, and
// the loader that runs QMAGIC programs. Tests read these files and write outputs under names of
// their own.
class AoutLink : public testing::Test {
 protected:
  // Runs once per test suite, and so again for the derived AoutLinkMagic, which writes the same
  // files anew. An assertion here would not stop the tests, so the outcome is kept in ready and
  // each test asserts it first.
  static void SetUpTestSuite() {
    for (const auto &s : sources) {
      std::ofstream(path(std::string(s[0]) + ".c")) << s[1];
      // Once a step has failed, the && skips the commands that follow and ready stays false.
      ready = ready && run(std::string(cflags) + " " + s[0] + ".c -o " + s[0] + ".o") &&
              run(kel_copy + " -O a.out-i386-linux " + s[0] + ".o " + s[0] + ".aout");
    }
    ready = ready && run("clang -m32 -ffreestanding -nostdlib -static -fno-pic -O1 -fuse-ld=lld '" +
                         loader_source + "' -o loader");
  }
  // A single flag for this class and the one derived from it.
  static inline bool ready = true;
};

// Runs CMD in the scratch directory and gives its exit status, or -1 when the shell did not exit
// normally.
int status_of(const std::string &cmd) {
  const std::string full = "cd '" + kel_test::scratch() + "' && " + cmd;
  const int st = std::system(full.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

uint32_t word(const bytes &b, size_t at) {
  // Reads a little-endian word, whatever the host's byte order: the bytes 20 10 00 00 give 0x1020.
  // The top byte is widened to unsigned first, as shifting it as an int could reach the sign bit.
  // The caller checks that B is long enough.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

// The ELF link serves as the reference, so the expected status is taken from a run and not written
// into the test.
TEST_F(AoutLink, ProgramExitsLikeTheElfLink) {
  ASSERT_TRUE(ready);
  ASSERT_TRUE(run("ld.lld -m elf_i386 --threads=1 -static -e _start e.o u1.o u2.o d1.o -o ref"));
  // By hand: the table_val of 5 gives 5 + 7 = 12 and 5 * 3 + 0 = 15, so r starts at 27. The loop
  // adds 27 ^ 7 = 28, then 54, then 218, which makes 327, and the low byte is 71. A wrong
  // relocation of a table entry or a data reference would most likely change it.
  const int expected = status_of("./ref");
  ASSERT_GE(expected, 0);
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -e _start -o prog e.aout u1.aout "
                             "u2.aout d1.aout"));
  EXPECT_EQ(status_of("./loader prog"), expected);

  // One member pulled from a BSD archive with an a.out symbol map.
  const std::string kel_ar = tools + "/kel-ar/kel-ar";
  ASSERT_TRUE(run(kel_ar + " --format=bsd rc libu.a u2.aout"));
  // The symbol map is listed as a member of its own, ahead of the object.
  EXPECT_EQ(output_of("llvm-ar t libu.a"), "__.SYMDEF\nu2.aout\n");
  // The archive comes last, after e.aout has left tab2 undefined, which is what pulls in u2.aout.
  // The units now lie in another order than in prog, so only the exit status is compared.
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -e _start -o prog-ar e.aout u1.aout "
                             "d1.aout libu.a"));
  EXPECT_EQ(status_of("./loader prog-ar"), expected);

  // The globals at their output addresses, as the reader places the
  // sections: the text at 0x1020.
  const std::string nm = output_of(kel_nm + " prog");
  EXPECT_NE(nm.find("00001020 T _start"), std::string::npos) << nm;

  const bytes b = read_file("prog");
  // The a.out header is eight words, 32 bytes, and the checks below index into it.
  ASSERT_GE(b.size(), 32u);
  auto obj = kel_test::open_object(path("prog"));
  ASSERT_NE(obj, nullptr);
  kel_section *text = kel_get_section_by_name(obj.get(), ".text");
  kel_section *data = kel_get_section_by_name(obj.get(), ".data");
  // The low half of the first word is the magic number, and the machine type sits above it.
  EXPECT_EQ(word(b, 0), AOUT_QMAGIC | (AOUT_M_386 << 16));
  EXPECT_EQ(word(b, 4) % 4096, 0u);
  // In QMAGIC the header is part of the text segment. The segment is loaded at 0x1000, so the
  // section proper begins 32 bytes later, at 0x1020, and is 32 bytes shorter than the header word
  // says.
  EXPECT_EQ(word(b, 4), text->size + 32);
  EXPECT_EQ(text->vma, 0x1020u);
  // The data follows the text segment directly, and needs no rounding because the text word is a
  // whole number of pages.
  EXPECT_EQ(data->vma, 0x1000u + word(b, 4));
  EXPECT_EQ(word(b, 8) % 4096, 0u);
  EXPECT_EQ(word(b, 20), 0x1020u);  // the entry
  // The last two words are the sizes of the text and data relocations, of which a final link
  // leaves none.
  EXPECT_EQ(word(b, 24), 0u);
  EXPECT_EQ(word(b, 28), 0u);
}

// Links the units in two steps and in one. Their order is the same both ways, with e.aout first,
// so the sections can be compared byte for byte. This shows that the relocations kept by -r still
// lead to the same values.
TEST_F(AoutLink, RelocatableThenFinalGivesTheDirectLink) {
  ASSERT_TRUE(ready);
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -e _start -o direct e.aout u1.aout "
                             "u2.aout d1.aout"));
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -r -o part.aout u1.aout u2.aout "
                             "d1.aout"));
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux -e _start -o twostep e.aout part.aout"));
  auto direct = kel_test::open_object(path("direct"));
  auto twostep = kel_test::open_object(path("twostep"));
  ASSERT_TRUE(direct && twostep);
  for (const char *name : {".text", ".data"}) {
    kel_section *a = kel_get_section_by_name(direct.get(), name);
    kel_section *b = kel_get_section_by_name(twostep.get(), name);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->vma, b->vma) << name;
    // The sizes must agree before the contents are read and compared.
    ASSERT_EQ(a->size, b->size) << name;
    std::vector<uint8_t> ca(a->size), cb(b->size);
    ASSERT_TRUE(kel_get_section_contents(direct.get(), a, ca.data(), 0, a->size));
    ASSERT_TRUE(kel_get_section_contents(twostep.get(), b, cb.data(), 0, b->size));
    EXPECT_EQ(ca, cb) << name;
  }
  std::string globals_a, globals_b;
  // The address of the string being filled tells which program to list.
  for (auto *p : {&globals_a, &globals_b}) {
    const std::string out = output_of(kel_nm + " -g " + (p == &globals_a ? "direct" : "twostep"));
    *p = out;
  }
  EXPECT_EQ(globals_a, globals_b);
  EXPECT_EQ(status_of("./loader twostep"), status_of("./loader direct"));
}

// One output format to check: the name used in file and test names, the linker option that selects
// it, and the magic number expected in the header.
struct magic_case {
  const char *name;
  const char *option;
  uint32_t magic;
};

// Inherits the shared inputs and adds the format as a parameter.
class AoutLinkMagic : public AoutLink, public testing::WithParamInterface<magic_case> {};

TEST_P(AoutLinkMagic, HeaderWordsFollowTheInputSizes) {
  ASSERT_TRUE(ready);
  const magic_case &c = GetParam();
  // Each format writes to its own file, so the cases do not overwrite one another.
  const std::string out = std::string("magic-") + c.name;
  ASSERT_TRUE(run(kel_link + " --oformat a.out-i386-linux " + c.option + " -e _start -o " + out +
                  " e.aout u1.aout u2.aout d1.aout"));
  // The input sizes: the text, data and bss of each input, placed one
  // after another at their alignment.
  uint64_t text = 0, data = 0, bss = 0;
  // The same order as on the link command, since the padding between inputs depends on it.
  for (const char *in : {"e.aout", "u1.aout", "u2.aout", "d1.aout"}) {
    auto obj = kel_test::open_object(path(in));
    ASSERT_NE(obj, nullptr);
    auto place = [](uint64_t &at, const kel_section *s) {
      const uint64_t a = uint64_t{1} << s->alignment_power;
      // Rounds up to the section's alignment before adding its size. With AT at 13 and an
      // alignment power of 2, the section starts at (13 + 3) & ~3 = 16.
      at = (at + a - 1) & ~(a - 1);
      at += s->size;
    };
    place(text, kel_get_section_by_name(obj.get(), ".text"));
    place(data, kel_get_section_by_name(obj.get(), ".data"));
    place(bss, kel_get_section_by_name(obj.get(), ".bss"));
  }
  // The text is padded to 8 bytes in both formats, so 45 bytes count as 48.
  text = (text + 7) & ~uint64_t{7};
  const bytes b = read_file(out);
  ASSERT_GE(b.size(), 32u);
  EXPECT_EQ(word(b, 0), c.magic | (AOUT_M_386 << 16));
  // In OMAGIC the data comes straight after the text and the sizes are the plain sums.
  if (c.magic == AOUT_OMAGIC) {
    EXPECT_EQ(word(b, 4), text);
    EXPECT_EQ(word(b, 8), data);
    EXPECT_EQ(word(b, 12), bss);
  } else {
    // NMAGIC: the data starts on the next segment and grows to the bss
    // alignment.
    EXPECT_EQ(word(b, 4), text);
    const uint64_t data_vma = (text + 4095) & ~uint64_t{4095};
    const uint64_t end = data_vma + data;
    // With a text of 0x234 bytes and 13 bytes of data, the data starts at 0x1000 and ends at
    // 0x100d. The end is rounded up to 0x1010, so the header word is 16.
    EXPECT_EQ(word(b, 8), ((end + 7) & ~uint64_t{7}) - data_vma);
    EXPECT_EQ(word(b, 12), bss);
  }
  // Read back with the reader's placement.
  auto obj = kel_test::open_object(path(out));
  ASSERT_NE(obj, nullptr);
  kel_section *d = kel_get_section_by_name(obj.get(), ".data");
  // The text starts at address 0 in both formats, so its size is also the address where it ends.
  // OMAGIC puts the data there and NMAGIC at the next multiple of 4096.
  EXPECT_EQ(d->vma, c.magic == AOUT_OMAGIC ? text : (text + 4095) & ~uint64_t{4095});
}

// Both inputs compile and convert without error, and only the link may fail. The first refers to a
// symbol whose name asks for a shared library; the second defines foo together with a __PLT_
// symbol for it.
TEST_F(AoutLink, FixupsTheLinkCannotHoldFailIt) {
  ASSERT_TRUE(ready);
  struct fixup_case {
    const char *name;
    const char *source;
    const char *message;
  } const cases[] = {
      {"shrlib", "extern int __NEEDS_SHRLIB_libc_4;\nint *need = &__NEEDS_SHRLIB_libc_4;\n",
       "Output file requires shared library `libc.so.4'"},
      {"plt",
       "__asm__(\".globl __PLT_foo\\n.set __PLT_foo, 0x1000\");\n"
       "int foo(void) { return 1; }\n",
       "dynamic-link fixups but no object to hold their table"},
  };
  for (const fixup_case &c : cases) {
    // Names the case in the message of a check that fails inside the loop.
    SCOPED_TRACE(c.name);
    const std::string stem = std::string("fix-") + c.name;
    std::ofstream(path(stem + ".c")) << c.source;
    ASSERT_TRUE(run(std::string(cflags) + " " + stem + ".c -o " + stem + ".o") &&
                run(kel_copy + " -O a.out-i386-linux " + stem + ".o " + stem + ".aout"));
    // The link's messages go to a file of their own, so that their text can be searched below.
    EXPECT_FALSE(run(kel_link + " --oformat a.out-i386-linux -e _start -o " + stem +
                     ".out e.aout u1.aout u2.aout d1.aout " + stem + ".aout 2>" + stem + ".err"));
    std::ifstream err(path(stem + ".err"));
    const std::string text((std::istreambuf_iterator<char>(err)), {});
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    std::ifstream out(path(stem + ".out"));
    // A failed link must leave no output file behind.
    EXPECT_FALSE(out.good());
  }
}

const magic_case magic_cases[] = {
    {"omagic", "-N", AOUT_OMAGIC},
    {"nmagic", "-n", AOUT_NMAGIC},
};

// The case's name becomes the end of the test's name, as in
// "Aout/AoutLinkMagic.HeaderWordsFollowTheInputSizes/omagic". It must therefore be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Aout, AoutLinkMagic, testing::ValuesIn(magic_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
