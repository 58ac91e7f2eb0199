// The symbol-table fallback of line lookup, over an object assembled at
// test time: f (0x0..0x40) with g nested in it (0x20..0x28), then h
// (0x40..0x50).  The function of an offset is the one with the highest
// start at or below it; the answer kept from the last lookup is reused
// only where a fresh scan would give the same symbol, and only for the
// symbol vector it was found in.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kel.h"
#include "kel/lineinfo.h"
#include "tests/common/fixture-dir.h"
#include "tests/lineinfo/memory-object.h"

namespace {

constexpr const char kAssembly[] = R"(
  .file "funcs.c"
  .text
  .globl f
  .type f,@function
f:
  .fill 0x20,1,0x90
  .type g,@function
g:
  .fill 8,1,0x90
  .size g, 8
  .fill 0x18,1,0x90
  .size f, 0x40
  .globl h
  .type h,@function
h:
  .fill 0x10,1,0x90
  .size h, 0x10
)";

class FindFunction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kel_test::sh_ok("command -v llvm-mc >/dev/null"))
      GTEST_SKIP() << "llvm-mc missing";
    ASSERT_FALSE(kel_test::write_text("funcs.s", kAssembly).empty());
    ASSERT_TRUE(kel_test::sh_ok(
        "llvm-mc -filetype=obj -triple=x86_64-linux-gnu funcs.s -o funcs.o"));
    obj_ = kel_openr(kel_test::path("funcs.o").c_str(), nullptr);
    ASSERT_NE(obj_, nullptr);
    ASSERT_TRUE(kel_check_format(obj_, kel_format_object));
    syms_ = memory_object::symbols(obj_);
    ASSERT_NE(syms_, nullptr);
    text_ = kel_get_section_by_name(obj_, ".text");
    ASSERT_NE(text_, nullptr);
  }
  void TearDown() override {
    std::free(syms_);
    if (obj_ != nullptr) kel_close(obj_);
  }

  std::string at(kel_symbol **syms, kel_vma offset) {
    const char *file = nullptr, *function = nullptr;
    if (_kel_elf_find_function(obj_, syms, text_, offset, &file, &function) ==
        nullptr)
      return "none";
    return std::string(function) + " " + (file != nullptr ? file : "??");
  }

  kel *obj_ = nullptr;
  kel_symbol **syms_ = nullptr;
  kel_section *text_ = nullptr;
};

TEST_F(FindFunction, EachAnswerIsTheOneAFreshScanGives) {
  struct row {
    kel_vma offset;
    const char *answer;
  } rows[] = {
      {0x10, "f funcs.c"}, {0x24, "g funcs.c"}, {0x30, "g funcs.c"},
      {0x1f, "f funcs.c"}, {0x44, "h funcs.c"}, {0x20, "g funcs.c"},
      {0x3f, "g funcs.c"}, {0x00, "f funcs.c"}, {0x60, "h funcs.c"},
  };
  for (int round = 0; round < 2; ++round)
    for (const row &r : rows)
      EXPECT_EQ(at(syms_, r.offset), r.answer) << std::hex << r.offset;
}

TEST_F(FindFunction, AnAnswerIsNotTakenFromAnotherSymbolVector) {
  // The same symbols without g.
  size_t n = 0;
  while (syms_[n] != nullptr) ++n;
  auto **without_g = static_cast<kel_symbol **>(
      std::calloc(n + 1, sizeof(kel_symbol *)));
  ASSERT_NE(without_g, nullptr);
  size_t m = 0;
  for (size_t i = 0; i < n; ++i)
    if (std::string(syms_[i]->name) != "g") without_g[m++] = syms_[i];
  EXPECT_EQ(at(syms_, 0x24), "g funcs.c");
  EXPECT_EQ(at(without_g, 0x24), "f funcs.c");
  EXPECT_EQ(at(syms_, 0x24), "g funcs.c");
  std::free(without_g);
}

}  // namespace
