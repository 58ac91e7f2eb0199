// Version 1 DWARF: ".debug" and ".line" sections laid out entry by entry
// and assembled with llvm-mc at test time (so their addresses are
// relocations against .text), in both ELF classes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kel.h"
#include "tests/common/scratch-dir.h"
#include "kel/lineinfo.h"
#include "tests/lineinfo/memory-object.h"

namespace {

// A unit "u.c" over .text 0..0x40 with lines 3 at 0, 4 at 0x20, 5 at 0x30
// (the last entry covers nothing) and function "fn" over 0x10..0x30.  An optional second unit "v.c"
// covers 0x40..0x50; a padding entry follows it.
constexpr const char kDwarf1[] = R"asm(
        .text
.Ltext: .fill 0x50, 1, 0x90
        .section .debug,"",@progbits
.Lcu:   .long .Lcu_end-.Lcu
        .short 0x11
        .short 0x12
        .long .Lcu2-.Lcu
        .short 0x38
        .asciz "u.c"
        .short 0x111
        .long .Ltext
        .short 0x121
        .long .Ltext+0x40
        .short 0x106
        .long .Lline-.Lline
.Lcu_end:
.Lfn:   .long .Lfn_end-.Lfn
        .short 0x6
        .short 0x12
        .long .Lcu2-.Lcu
        .short 0x38
        .asciz "fn"
        .short 0x111
        .long .Ltext+0x10
        .short 0x121
        .long .Ltext+0x30
.Lfn_end:
.Lcu2:  .long .Lcu2_end-.Lcu2
        .short 0x11
        .short 0x38
        .asciz "v.c"
        .short 0x111
        .long .Ltext+0x40
        .short 0x121
        .long .Ltext+0x50
        .short 0x106
        .long .Lline2-.Lline
.Lcu2_end:
        .long 4
        .long 0
        .long 0
        .section .line,"",@progbits
.Lline: .long .Lline_end-.Lline
        .long .Ltext
        .long 3
        .short 0
        .long 0
        .long 4
        .short 0
        .long 0x20
        .long 5
        .short 0
        .long 0x30
.Lline_end:
.Lline2: .long 18
        .long .Ltext+0x40
        .long 9
        .short 0
        .long 0
)asm";

class Dwarf1 : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (std::system("command -v llvm-mc >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "llvm-mc missing";
    ASSERT_TRUE(scratch_.ok());
    std::ofstream(dir_ + "/d.s") << kDwarf1;
    const std::string obj_path = dir_ + "/d.o";
    ASSERT_EQ(std::system((std::string("llvm-mc -filetype=obj -triple=") + GetParam() +
                           " " + dir_ + "/d.s -o " + obj_path)
                              .c_str()),
              0);
    obj_ = kel_openr(obj_path.c_str(), nullptr);
    ASSERT_NE(obj_, nullptr);
    ASSERT_TRUE(kel_check_format(obj_, kel_format_object));
    syms_ = memory_object::symbols(obj_);
    text_ = kel_get_section_by_name(obj_, ".text");
    ASSERT_NE(text_, nullptr);
  }
  void TearDown() override {
    if (obj_ != nullptr) kel_close(obj_);
    std::free(syms_);
  }

  kel_test::scratch_dir scratch_{"kel-dwarf1-test"};
  const std::string dir_ = scratch_.dir();
  kel *obj_ = nullptr;
  kel_symbol **syms_ = nullptr;
  kel_section *text_ = nullptr;
};

TEST_P(Dwarf1, LinesAndFunctionsOfUnits) {
  struct row {
    kel_vma offset;
    bool result;
    const char *file, *function;
    unsigned line;
  } rows[] = {
      {0x08, true, "u.c", nullptr, 3},
      {0x10, true, "u.c", "fn", 3},
      {0x20, true, "u.c", "fn", 4},
      {0x2f, true, "u.c", "fn", 4},
      // The last line entry covers nothing, and no function covers 0x30.
      {0x30, false, nullptr, nullptr, 0},
      // The second unit is parsed only now; its only entry is its last.
      {0x44, false, nullptr, nullptr, 0},
      {0x10, true, "u.c", "fn", 3},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.offset);
    const char *file = "x", *function = "x";
    unsigned line = 99;
    EXPECT_EQ(_kel_dwarf1_find_nearest_line(obj_, syms_, text_, r.offset, &file,
                                            &function, &line),
              r.result);
    if (r.file == nullptr) EXPECT_EQ(file, nullptr);
    else EXPECT_STREQ(file, r.file);
    if (r.function == nullptr) EXPECT_EQ(function, nullptr);
    else EXPECT_STREQ(function, r.function);
    EXPECT_EQ(line, r.line);
  }
}

TEST_P(Dwarf1, ElfLookupUsesIt) {
  EXPECT_EQ(memory_object::describe(obj_, syms_, text_, 0x20), "fn\nu.c:4\n");
}

INSTANTIATE_TEST_SUITE_P(Classes, Dwarf1,
                         ::testing::Values("x86_64-linux", "i386-linux"),
                         [](const auto &info) {
                           return std::string(info.param[0] == 'x' ? "elf64" : "elf32");
                         });

}  // namespace
