// The PLT templates of the three layouts are the bytes llvm-mc gives for
// the instructions they stand for (fields that the linker patches hold
// what the templates hold: the GOT-PLT offsets 8 and 16 in PLT0, zeros
// elsewhere), and the patched fields sit where the layouts say.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/fixture-dir.h"
#include "x86/elf-x86-64-link.h"

namespace {

using kel_test::path;

// The ".text" bytes llvm-mc makes of TEXT.  Operands that are external
// symbols keep their 32-bit forms and zero fields.
std::vector<uint8_t> assemble(const std::string &name, const std::string &text) {
  kel_test::write_text(name + ".s", text);
  int status = 0;
  const std::string out = kel_test::sh_output_here(
      "llvm-mc -triple x86_64 -filetype=obj " + name + ".s -o " + name +
      ".o 2>&1 && llvm-objcopy -O binary --only-section=.text " + name +
      ".o " + name + ".bin 2>&1");
  EXPECT_TRUE(out.empty()) << out;
  (void)status;
  return kel_test::read_bytes(name + ".bin");
}

struct template_case {
  const char *name;
  const uint8_t *bytes;
  size_t size;
  const char *text;
};

class PltTemplate : public ::testing::TestWithParam<template_case> {};

TEST_P(PltTemplate, IsWhatLlvmMcAssembles) {
  const template_case &c = GetParam();
  const std::vector<uint8_t> want = assemble(c.name, c.text);
  ASSERT_EQ(want.size(), c.size) << c.text;
  EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + c.size), want) << c.text;
}

// The 15-byte no-op of the Native Client entries.
#define NOP15 "data16; data16; data16; data16; data16; data16; cs; {disp32} nopl 0(%rax,%rax,1)\n"

INSTANTIATE_TEST_SUITE_P(
    Layouts, PltTemplate,
    ::testing::Values(
        template_case{"lazy_plt0", elf_x86_64_lazy_plt.plt0_template, 16,
                      "pushq 8(%rip)\njmpq *16(%rip)\n{disp8} nopl 0(%rax)\n"},
        template_case{"lazy_entry", elf_x86_64_lazy_plt.plt_entry_template,
                      16, "jmpq *slot(%rip)\npushq $index\njmp plt0\n"},
        template_case{"bnd_plt0", elf_x86_64_bnd_plt.plt0_template, 16,
                      "pushq 8(%rip)\nrepne jmpq *16(%rip)\nnopl (%rax)\n"},
        template_case{"bnd_entry_bnd", elf_x86_64_bnd_plt_entry_bnd_reloc, 16,
                      "pushq $index\nrepne jmp plt0\n"
                      "{disp8} nopl 0(%rax,%rax,1)\n"},
        template_case{"bnd_entry_plain", elf_x86_64_bnd_plt_entry_other, 16,
                      "pushq $index\njmp plt0\n{disp8} nopw 0(%rax,%rax,1)\n"},
        template_case{"plt_bnd_entry_bnd", elf_x86_64_plt_bnd_entry_bnd_reloc,
                      8, "repne jmpq *slot(%rip)\nnop\n"},
        template_case{"plt_bnd_entry_plain", elf_x86_64_plt_bnd_entry_other,
                      8, "jmpq *slot(%rip)\nxchg %ax, %ax\n"},
        template_case{"nacl_plt0", elf_x86_64_nacl_plt.plt0_template, 64,
                      "pushq 8(%rip)\nmovq 16(%rip), %r11\n"
                      "andl $-32, %r11d\naddq %r15, %r11\njmpq *%r11\n"
                      "{disp32} nopw 0(%rax,%rax,1)\n" NOP15 NOP15
                      "xchg %ax, %ax\n"},
        template_case{"nacl_entry", elf_x86_64_nacl_plt.plt_entry_template, 64,
                      "movq slot(%rip), %r11\nandl $-32, %r11d\n"
                      "addq %r15, %r11\njmpq *%r11\n" NOP15
                      "pushq $index\njmp plt0\n" NOP15
                      "{disp32} nopl 0(%rax)\n"}),
    [](const ::testing::TestParamInfo<template_case> &info) {
      return std::string(info.param.name);
    });

// Each patched field of a layout is the 32-bit operand of the instruction
// that ends where the layout says, and the lazy path starts with a push.
TEST(PltLayout, FieldsEndTheirInstructions) {
  struct row {
    const char *name;
    const elf_x86_64_plt_layout *layout;
    const uint8_t *got_entry;  // the entry that jumps through the GOT
  };
  const row rows[] = {
      {"lazy", &elf_x86_64_lazy_plt, elf_x86_64_lazy_plt.plt_entry_template},
      {"bnd", &elf_x86_64_bnd_plt, elf_x86_64_plt_bnd_entry_bnd_reloc},
      {"nacl", &elf_x86_64_nacl_plt, elf_x86_64_nacl_plt.plt_entry_template},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const elf_x86_64_plt_layout &l = *r.layout;
    // PLT0: push of GOT+8 (6 bytes), then the jump's field ends it.
    EXPECT_EQ(l.plt0_template[l.plt0_got1_operand], 8);
    EXPECT_EQ(l.plt0_template[l.plt0_got2_operand], 16);
    EXPECT_EQ(l.plt0_got2_insn_end, l.plt0_got2_operand + 4);
    EXPECT_EQ(l.plt_entry_got_insn_size, l.plt_entry_got_operand + 4);
    EXPECT_EQ(r.got_entry[l.plt_entry_got_operand - 1], r.name[0] == 'n' ? 0x1d : 0x25);
    const uint8_t *e = l.plt_entry_template;
    EXPECT_EQ(e[l.plt_entry_lazy_offset], 0x68);  // push $index
    EXPECT_EQ(l.plt_entry_reloc_operand, l.plt_entry_lazy_offset + 1);
    EXPECT_EQ(e[l.plt_entry_plt0_operand - 1], 0xe9);  // jmp PLT0
    EXPECT_EQ(l.plt_entry_plt0_insn_end, l.plt_entry_plt0_operand + 4);
    EXPECT_EQ(l.plt_unwind_template_size, 64u);
  }
}

}  // namespace
