// Stabs line lookup over objects assembled at test time with llvm-mc: a
// ".stab" section laid out entry by entry (a directory and file pair, two
// functions, an included file) with relocations against the functions, in
// both ELF classes; and the failure on a PC-relative relocation.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kel.h"
#include "tests/common/scratch-dir.h"
#include "kel/lineinfo.h"
#include "tests/lineinfo/memory-object.h"

namespace {

constexpr const char kStabs[] = R"asm(
        .macro stab strx, type, desc, value
        .long \strx
        .byte \type, 0
        .short \desc
        .long \value
        .endm
        .text
        .globl  main
        .type   main,@function
main:   nop
        nop
        nop
        ret
        .size main, .-main
        .type helper,@function
helper: nop
        nop
        ret
        .size helper, .-helper
.Lend:
        .section .stab,"",@progbits
        stab 1, 0, 9, .Lstrend-.Lstr
        stab .Ls_dir-.Lstr, 100, 0, main
        stab .Ls_file-.Lstr, 100, 0, main
        stab .Ls_main-.Lstr, 36, 3, main
        stab 0, 68, 4, 0
        stab 0, 68, 5, 2
        stab 0, 68, 7, 3
        stab .Ls_helper-.Lstr, 36, 9, helper
        stab .Ls_inc-.Lstr, 132, 0, helper
        stab 0, 68, 20, 1
        stab 0, 100, 0, .Lend
        .section .stabstr,"",@progbits
.Lstr:  .byte 0
        .asciz "st.s"
.Ls_dir: .asciz "/src/"
.Ls_file: .asciz "a.c"
.Ls_main: .asciz "main:F(0,1)"
.Ls_helper: .asciz "helper:f(0,1)"
.Ls_inc: .asciz "inc.h"
.Lstrend:
)asm";

using memory_object::messages;
using memory_object::record_message;

// The parameter is the target triple given to llvm-mc; each test assembles its own source through
// assemble().
class Stabs : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    if (std::system("command -v llvm-mc >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "llvm-mc missing";
    ASSERT_TRUE(scratch_.ok());
  }
  // Runs after a skipped or failed SetUp too, so both pointers may still be null here.
  void TearDown() override {
    if (obj_ != nullptr) kel_close(obj_);
    std::free(syms_);
  }
  bool assemble(const std::string &source) {
    // The temporary stream is destroyed at the end of this statement, which flushes the source
    // before llvm-mc reads it.
    std::ofstream(dir_ + "/s.s") << source;
    const std::string obj_path = dir_ + "/s.o";
    const std::string cmd = std::string("llvm-mc -filetype=obj -triple=") +
                            GetParam() + " " + dir_ + "/s.s -o " + obj_path +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    // Stored in the member before any check, so TearDown closes the object even when a later step
    // returns false.
    obj_ = kel_openr(obj_path.c_str(), nullptr);
    if (obj_ == nullptr || !kel_check_format(obj_, kel_format_object)) return false;
    syms_ = memory_object::symbols(obj_);
    text_ = kel_get_section_by_name(obj_, ".text");
    return text_ != nullptr;
  }

  kel_test::scratch_dir scratch_{"kel-stabs-test"};
  // Must stay declared after scratch_, since members are initialised in declaration order.
  const std::string dir_ = scratch_.dir();
  kel *obj_ = nullptr;
  kel_symbol **syms_ = nullptr;
  kel_section *text_ = nullptr;
};

TEST_P(Stabs, FunctionsFilesAndLines) {
  ASSERT_TRUE(assemble(kStabs));
  struct row {
    kel_vma offset;
    const char *text;
  } rows[] = {
      {0, "main\n/src/a.c:4\n"},
      {1, "main\n/src/a.c:4\n"},
      {2, "main\n/src/a.c:5\n"},
      {3, "main\n/src/a.c:7\n"},
      // The included file's first line lies after the function start.
      {4, "helper\n/src/inc.h:20\n"},
      {5, "helper\n/src/inc.h:20\n"},
      {6, "helper\n/src/inc.h:20\n"},
  };
  for (const row &r : rows)
    EXPECT_EQ(memory_object::describe(obj_, syms_, text_, r.offset), r.text)
        << r.offset;
  // Directly: the function name is cut at its ':'.
  bool found = false;
  const char *file = nullptr, *func = nullptr;
  unsigned line = 0;
  void *cache = nullptr;
  ASSERT_TRUE(_kel_stab_section_find_nearest_line(obj_, syms_, text_, 2, &found,
                                                  &file, &func, &line, &cache));
  EXPECT_TRUE(found);
  EXPECT_STREQ(func, "main");
  EXPECT_STREQ(file, "/src/a.c");
  EXPECT_EQ(line, 5u);
}

TEST_P(Stabs, NoStabSectionsAnswerAtOnce) {
  ASSERT_TRUE(assemble("  .text\nf: ret\n"));
  // The outputs start with wrong values, so the checks show that the call overwrites them. The
  // second pass repeats the lookup with the cache the first one left.
  bool found = true;
  const char *file = nullptr, *func = nullptr;
  unsigned line = 9;
  void *cache = nullptr;
  for (int i = 0; i < 2; ++i) {
    // Finding nothing is still success: the call returns true and reports it through found.
    ASSERT_TRUE(_kel_stab_section_find_nearest_line(obj_, syms_, text_, 0, &found,
                                                    &file, &func, &line, &cache));
    EXPECT_FALSE(found);
    EXPECT_STREQ(file, obj_->filename);
    EXPECT_EQ(func, nullptr);
    EXPECT_EQ(line, 0u);
    EXPECT_NE(cache, nullptr);
  }
}

TEST_P(Stabs, PcRelativeRelocationIsRefused) {
  std::string source = kStabs;
  // The 16 characters replaced are the whole first line entry. The difference between main in
  // .text and the current place in .stab cannot be settled by the assembler, so it becomes a
  // PC-relative relocation.
  source.replace(source.find("stab 0, 68, 4, 0"), 16, "stab 0, 68, 4, main-.");
  ASSERT_TRUE(assemble(source));
  // Only EXPECT checks may stand between here and the restore below; an ASSERT would return early
  // and leave record_message installed for later tests.
  kel_error_handler_type saved = kel_set_error_handler(record_message);
  messages.clear();
  bool found = true;
  const char *file = nullptr, *func = nullptr;
  unsigned line = 0;
  void *cache = nullptr;
  EXPECT_FALSE(_kel_stab_section_find_nearest_line(obj_, syms_, text_, 0, &found,
                                                   &file, &func, &line, &cache));
  EXPECT_FALSE(found);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_NE(messages.find("Unsupported .stab relocation"), std::string::npos);
  kel_set_error_handler(saved);
}

INSTANTIATE_TEST_SUITE_P(Classes, Stabs,
                         ::testing::Values("x86_64-linux", "i386-linux"),
                         [](const auto &info) {
                           // Test names allow only letters, digits and underscores, so the triples
                           // with their hyphens cannot serve as suffixes.
                           return std::string(info.param[0] == 'x' ? "elf64" : "elf32");
                         });

}  // namespace
