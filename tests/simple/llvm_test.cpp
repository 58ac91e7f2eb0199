// The simple formats against the llvm toolchain: an executable built with
// clang and ld.lld at test time is converted by llvm-objcopy; kel reads the
// conversions back and compares them with the executable's loadable
// sections as kel's ELF reader sees them, and writes the same sections
// itself, comparing the bytes with llvm-objcopy's output.
#include <map>

#include "support.h"

using namespace simple_test;

namespace {

using memory_map = std::map<kel_vma, uint8_t>;

// The loadable bytes of an object by address (load address for ELF, the
// address of the section for the hex formats, where both are the same).
memory_map loaded_bytes(kel *obj) {
  memory_map m;
  for (kel_section *s : sections(obj)) {
    const uint32_t want = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS;
    if ((s->flags & want) != want || s->size == 0) continue;
    auto bytes = contents(obj, s);
    EXPECT_EQ(bytes.size(), s->size) << s->name;
    for (size_t i = 0; i < bytes.size(); ++i) m[s->lma + i] = bytes[i];
  }
  return m;
}

class LlvmObjcopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    write_file("prog.c",
               "int counter = 42;\n"
               "const char message[] = \"hello, simple formats\";\n"
               "int entry(void) { return counter + message[3]; }\n");
    write_file("prog.ld",
               "SECTIONS {\n"
               "  . = 0x200000;\n"
               "  .text : { *(.text*) }\n"
               "  . = 0x200100;\n"
               "  .rodata : { *(.rodata*) }\n"
               "  . = 0x210000;\n"
               "  .data : { *(.data*) }\n"
               "  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }\n"
               "}\n");
    built_ = run("clang --target=x86_64-unknown-linux-gnu -O1 -c prog.c -o prog.o") &&
             run("ld.lld -e entry -T prog.ld prog.o -o prog.elf") &&
             run("llvm-objcopy -O ihex prog.elf prog.hex") &&
             run("llvm-objcopy -O binary prog.elf prog.bin");
    srec_ = built_ && run("llvm-objcopy -O srec prog.elf prog.srec 2>/dev/null");
  }

  void SetUp() override {
    if (!built_) GTEST_SKIP() << "the llvm toolchain could not build the fixture";
    elf_ = open_object("prog.elf", nullptr);
    ASSERT_NE(elf_, nullptr);
  }

  // Copies the ELF's loadable sections into a new file of TARGET.
  bool copy_to(const char *target, const std::string &name) {
    std::vector<out_section> secs;
    for (kel_section *s : sections(elf_.get())) {
      const uint32_t want = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS;
      if ((s->flags & want) != want) continue;
      secs.push_back({s->name, s->lma, contents(elf_.get(), s), s->flags});
    }
    return write_object(name, target, secs, elf_->start_address);
  }

  static bool built_;
  static bool srec_;
  object elf_;
};

bool LlvmObjcopy::built_ = false;
bool LlvmObjcopy::srec_ = false;

TEST_F(LlvmObjcopy, ReadsIhexAsTheLoadableSections) {
  object hex = open_object("prog.hex", nullptr);
  ASSERT_NE(hex, nullptr);
  EXPECT_EQ(hex->target, &ihex_vec);
  const memory_map want = loaded_bytes(elf_.get());
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(loaded_bytes(hex.get()), want);
  EXPECT_EQ(hex->start_address, elf_->start_address);
}

TEST_F(LlvmObjcopy, ReadsSrecAsTheLoadableSections) {
  if (!srec_) GTEST_SKIP() << "llvm-objcopy writes no S-records";
  object s = open_object("prog.srec", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(loaded_bytes(s.get()), loaded_bytes(elf_.get()));
  EXPECT_EQ(s->start_address, elf_->start_address);
}

TEST_F(LlvmObjcopy, ReadsBinaryAsTheImage) {
  object bin = open_object("prog.bin", "binary");
  ASSERT_NE(bin, nullptr);
  auto secs = sections(bin.get());
  ASSERT_EQ(secs.size(), 1u);
  const auto image = contents(bin.get(), secs[0]);
  const memory_map want = loaded_bytes(elf_.get());
  ASSERT_FALSE(want.empty());
  const kel_vma base = want.begin()->first;
  ASSERT_EQ(image.size(), want.rbegin()->first - base + 1);
  for (size_t i = 0; i < image.size(); ++i) {
    auto it = want.find(base + i);
    EXPECT_EQ(image[i], it != want.end() ? it->second : 0) << "offset " << i;
  }
}

// kel's Intel hex layout (16-byte records, a linear address record before
// each 64 KiB page, the start as a linear start record above 1 MiB) is the
// same as llvm-objcopy's, so the files are byte for byte equal.
TEST_F(LlvmObjcopy, WritesIhexLikeLlvm) {
  ASSERT_TRUE(copy_to("ihex", "kel.hex"));
  EXPECT_EQ(read_file("kel.hex"), read_file("prog.hex"));
  // llvm-objcopy reads kel's file back to the same image.
  ASSERT_TRUE(run("llvm-objcopy -I ihex -O binary kel.hex kel-from-hex.bin"));
  EXPECT_EQ(read_file("kel-from-hex.bin"), read_file("prog.bin"));
}

TEST_F(LlvmObjcopy, WritesBinaryLikeLlvm) {
  ASSERT_TRUE(copy_to("binary", "kel.bin"));
  EXPECT_EQ(read_file("kel.bin"), read_file("prog.bin"));
}

// The S-record header of kel names the output file and kel writes no
// record-count (S5/S6) records, so only the data and end records are
// compared.
TEST_F(LlvmObjcopy, WritesSrecDataLikeLlvm) {
  ASSERT_TRUE(copy_to("srec", "kel.srec"));
  object back = open_object("kel.srec", nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->target, &srec_vec);
  EXPECT_EQ(loaded_bytes(back.get()), loaded_bytes(elf_.get()));
  EXPECT_EQ(back->start_address, elf_->start_address);
  if (!srec_) GTEST_SKIP() << "llvm-objcopy writes no S-records";
  auto data_lines = [](const std::string &text) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t e = text.find('\n', pos);
      if (e == std::string::npos) e = text.size();
      std::string l = text.substr(pos, e - pos);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.size() > 1 && l[0] == 'S' && l[1] != '0' && l[1] != '5' && l[1] != '6')
        v.push_back(l);
      pos = e + 1;
    }
    return v;
  };
  EXPECT_EQ(data_lines(read_file("kel.srec")), data_lines(read_file("prog.srec")));
}

}  // namespace
