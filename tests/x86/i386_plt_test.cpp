// The i386 PLT layouts: every template is what llvm-mc assembles for the
// instructions it stands for, each patched field is where llvm-mc puts the
// relocation of that operand, the unwind templates decode (llvm-dwarfdump)
// to the CFA program of a PLT, and the three arch records pick the layouts
// and conventions of their back ends.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/object.h"
#include "kel/targets.h"
#include "tests/common/fixture-dir.h"
#include "x86/elf-i386-link.h"

namespace {

using kel_test::path;

struct assembled {
  std::vector<uint8_t> text;
  std::vector<uint64_t> reloc_offsets;
};

// The ".text" bytes llvm-mc makes of TEXT for i386, with the offsets of its
// relocations.
assembled assemble(const std::string &name, const std::string &text) {
  // The files are named after the case, so every caller needs a name of its own or it would
  // overwrite the output of another.
  kel_test::write_text(name + ".s", text);
  // Error output is joined to normal output and both tools are silent on success, so an empty
  // string means that both steps worked. The binary output format leaves the bare ".text" bytes,
  // without ELF headers.
  const std::string out = kel_test::sh_output_here(
      "llvm-mc -triple i386-linux-gnu -filetype=obj " + name + ".s -o " +
      name + ".o 2>&1 && llvm-objcopy -O binary --only-section=.text " +
      name + ".o " + name + ".bin 2>&1");
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // result. After a failure here the caller's size check stops the test.
  EXPECT_TRUE(out.empty()) << out;
  assembled a;
  a.text = kel_test::read_bytes(name + ".bin");
  const std::string relocs =
      kel_test::sh_output_here("llvm-readelf -r " + name + ".o");
  for (const std::string &line : kel_test::lines(relocs)) {
    const std::vector<std::string> w = kel_test::words(line);
    // Relocation rows have the offset, the info word and the type as their first three columns.
    // Testing the third for the "R_386_" prefix drops titles and blank lines; the offset is
    // printed in hex, hence base 16.
    if (w.size() >= 3 && w[2].rfind("R_386_", 0) == 0)
      a.reloc_offsets.push_back(std::stoull(w[0], nullptr, 16));
  }
  return a;
}

// Ties a template's bytes to the assembly text it must equal. The list in fields is compared as a
// whole with the relocation offsets, so its order must be theirs, and it is empty where the
// operands are fixed numbers.
struct template_case {
  const char *name;
  const uint8_t *bytes;
  size_t size;
  std::vector<uint64_t> fields;  // the layout's patched fields, in order
  const char *text;
};

class I386PltTemplate : public ::testing::TestWithParam<template_case> {};

// The relocated operands of the assembly are the template's patched
// fields, which the template holds as zeros.
TEST_P(I386PltTemplate, IsWhatLlvmMcAssembles) {
  const template_case &c = GetParam();
  assembled a = assemble(std::string("i386_") + c.name, c.text);
  // The size is compared first because the later steps depend on it: the field offsets mean little
  // if an instruction was encoded in another length.
  ASSERT_EQ(a.text.size(), c.size) << c.text;
  EXPECT_EQ(a.reloc_offsets, c.fields) << c.text;
  for (uint64_t off : a.reloc_offsets) {
    ASSERT_LE(off + 4, a.text.size());
    // i386 objects keep the addend in the operand itself, so "pushl got+4" leaves a 4 there and a
    // relative jump leaves -4. Clearing the four bytes makes them match the zeros of the template.
    std::memset(a.text.data() + off, 0, 4);
  }
  EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + c.size), a.text) << c.text;
}

const elf_i386_plt_layout &std_plt = elf_i386_plt;
const elf_i386_plt_layout &nacl_plt = elf_i386_nacl_plt;

// A macro and not a constant, so that it joins with the neighbouring string literals. It clears
// the low five bits of the target, which forces a 32-byte boundary, and takes 3 + 2 = 5 bytes.
#define NACL_JUMP "andl $-32, %ecx\njmp *%ecx\n"

// A standard entry is 6 + 5 + 5 = 16 bytes with operands at 2, 7 and 12. A NaCl entry has 6 + 5
// bytes of jump and 21 of fill, so its push starts at 32; 5 + 5 + 22 more make 64. The {disp32}
// prefix keeps the PIC PLT0 at 12 bytes, since the assembler would otherwise choose one-byte
// displacements. The NaCl PIC PLT0 uses those short forms and adds 6 bytes of fill to reach the 17
// of the absolute one.
INSTANTIATE_TEST_SUITE_P(
    Layouts, I386PltTemplate,
    ::testing::Values(
        template_case{"plt0", std_plt.plt0_template, std_plt.plt0_template_size,
                      {std_plt.plt0_got1_operand, std_plt.plt0_got2_operand},
                      "pushl got+4\njmp *got+8\n"},
        template_case{"entry", std_plt.plt_entry_template,
                      std_plt.plt_entry_size,
                      {std_plt.plt_entry_got_operand,
                       std_plt.plt_entry_reloc_operand,
                       std_plt.plt_entry_plt0_operand},
                      "jmp *slot\npushl $index\njmp plt0\n"},
        template_case{"pic_plt0", std_plt.pic_plt0_template,
                      std_plt.plt0_template_size, {},
                      "{disp32} pushl 4(%ebx)\n{disp32} jmp *8(%ebx)\n"},
        template_case{"pic_entry", std_plt.pic_plt_entry_template,
                      std_plt.plt_entry_size,
                      {std_plt.plt_entry_got_operand,
                       std_plt.plt_entry_reloc_operand,
                       std_plt.plt_entry_plt0_operand},
                      "jmp *slot(%ebx)\npushl $index\njmp plt0\n"},
        template_case{"nacl_plt0", nacl_plt.plt0_template,
                      nacl_plt.plt0_template_size,
                      {nacl_plt.plt0_got1_operand, nacl_plt.plt0_got2_operand},
                      "pushl got+4\nmovl got+8, %ecx\n" NACL_JUMP},
        template_case{"nacl_entry", nacl_plt.plt_entry_template,
                      nacl_plt.plt_entry_size,
                      {nacl_plt.plt_entry_got_operand,
                       nacl_plt.plt_entry_reloc_operand,
                       nacl_plt.plt_entry_plt0_operand},
                      "movl slot, %ecx\n" NACL_JUMP
                      ".fill 21, 1, 0x90\npushl $index\njmp plt0\n"
                      ".fill 22, 1, 0x90\n"},
        template_case{"nacl_pic_plt0", nacl_plt.pic_plt0_template,
                      nacl_plt.plt0_template_size, {},
                      "pushl 4(%ebx)\nmovl 8(%ebx), %ecx\n" NACL_JUMP
                      ".fill 6, 1, 0x90\n"},
        template_case{"nacl_pic_entry", nacl_plt.pic_plt_entry_template,
                      nacl_plt.plt_entry_size,
                      {nacl_plt.plt_entry_got_operand,
                       nacl_plt.plt_entry_reloc_operand,
                       nacl_plt.plt_entry_plt0_operand},
                      "movl slot(%ebx), %ecx\n" NACL_JUMP
                      ".fill 21, 1, 0x90\npushl $index\njmp plt0\n"
                      ".fill 22, 1, 0x90\n"},
        template_case{"plt_got", elf_i386_got_plt_entry, 8, {2},
                      "jmp *slot\nxchg %ax, %ax\n"},
        template_case{"pic_plt_got", elf_i386_pic_got_plt_entry, 8, {2},
                      "jmp *slot(%ebx)\nxchg %ax, %ax\n"}),
    [](const ::testing::TestParamInfo<template_case> &info) {
      return std::string(info.param.name);
    });

// The lazy path of an entry starts with the push of its relocation offset.
TEST(I386PltLayout, LazyPathStartsWithThePush) {
  for (const elf_i386_plt_layout *l : {&elf_i386_plt, &elf_i386_nacl_plt}) {
    // 0x68 is the opcode of a push with a 32-bit immediate. Its operand follows at once, hence the
    // + 1 below: the standard push at 6 has its operand at 7, the NaCl push at 32 has it at 33.
    EXPECT_EQ(l->plt_entry_template[l->plt_entry_lazy_offset], 0x68);
    EXPECT_EQ(l->pic_plt_entry_template[l->plt_entry_lazy_offset], 0x68);
    EXPECT_EQ(l->plt_entry_reloc_operand, l->plt_entry_lazy_offset + 1);
    // The template is a CIE of 4 + 0x14 = 24 bytes followed by an FDE of 4 + 0x24 = 40 bytes,
    // which makes 64 for both layouts.
    EXPECT_EQ(l->plt_unwind_template_size, 64u);
  }
}

struct unwind_case {
  const char *name;
  const elf_i386_plt_layout *layout;
  const char *advance;     // the advance to the entries' second push
  const char *expression;  // the CFA from there on
};

class I386PltUnwind : public ::testing::TestWithParam<unwind_case> {};

// Written as a ".eh_frame" section of an i386 object, the template is one
// CIE and one FDE whose program follows the pushes of PLT0 and of the
// entries.
TEST_P(I386PltUnwind, DecodesToThePltProgram) {
  const unwind_case &c = GetParam();
  const std::string base = std::string("i386_unwind_") + c.name;
  // The raw template is written to a file so that objcopy can insert it as a section. The small
  // object made from a single "nop" serves as the carrier for it.
  ASSERT_TRUE(kel_test::write_bytes(
      base + ".bin",
      std::vector<uint8_t>(c.layout->plt_unwind_template,
                           c.layout->plt_unwind_template +
                               c.layout->plt_unwind_template_size)));
  kel_test::write_text(base + ".s", "nop\n");
  const std::string built = kel_test::sh_output_here(
      "llvm-mc -triple i386-linux-gnu -filetype=obj " + base + ".s -o " +
      base + "0.o 2>&1 && llvm-objcopy --add-section .eh_frame=" + base +
      ".bin --set-section-flags .eh_frame=alloc,readonly " + base + "0.o " +
      base + ".o 2>&1");
  ASSERT_TRUE(built.empty()) << built;
  const std::string dump =
      kel_test::sh_output_here("llvm-dwarfdump --eh-frame " + base + ".o");
  std::vector<std::string> program;
  for (const std::string &line : kel_test::lines(dump)) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string text = line.substr(start);
    // Keeps the CIE and FDE headings, the CIE fields named here and the CFA instructions, so that
    // other lines of the dump do not affect the comparison.
    if (text.rfind("DW_CFA_", 0) == 0 || text.rfind("Version:", 0) == 0 ||
        text.rfind("Augmentation", 0) == 0 || text.rfind("Code ", 0) == 0 ||
        text.rfind("Data ", 0) == 0 || text.rfind("Return ", 0) == 0 ||
        text.find(" CIE") != std::string::npos ||
        text.find(" FDE ") != std::string::npos)
      program.push_back(text);
  }
  // The FDE starts at 0x18, and its CIE pointer at 0x1c holds the distance back to 0. The start
  // address field at 0x20 is PC-relative (encoding 1B) and still zero, so it decodes to its own
  // position, and the length is zero too. The offset is 8 on entry to PLT0, for the return address
  // and the pushed relocation offset, and 12 after the 6-byte push there.
  const std::vector<std::string> want = {
      "00000000 00000014 00000000 CIE",
      "Version:               1",
      "Augmentation:          \"zR\"",
      "Code alignment factor: 1",
      "Data alignment factor: -4",
      "Return address column: 8",
      "Augmentation data:     1B",
      "DW_CFA_def_cfa: ESP +4",
      "DW_CFA_offset: EIP -4",
      "DW_CFA_nop:",
      "DW_CFA_nop:",
      "00000018 00000024 0000001c FDE cie=00000000 pc=00000020...00000020",
      "DW_CFA_def_cfa_offset: +8",
      "DW_CFA_advance_loc: 6",
      "DW_CFA_def_cfa_offset: +12",
      c.advance,
      c.expression,
  };
  // Must hold before the comparison below, which takes the first want.size() elements and would
  // run past the end of a shorter program.
  ASSERT_GE(program.size(), want.size()) << dump;
  EXPECT_EQ(std::vector<std::string>(program.begin(),
                                     program.begin() + want.size()),
            want)
      << dump;
  // The rest is padding.
  for (size_t i = want.size(); i < program.size(); ++i)
    EXPECT_EQ(program[i], "DW_CFA_nop:") << dump;
}

// The two advances add up to the space of PLT0: 6 + 10 = 16 bytes, or 6 + 58 = 64 for NaCl. From
// there the expression adds 4 to ESP+4 once the entry's push is done. In a standard entry the push
// ends at 6 + 5 = 11, so EIP & 15 is compared with 11; in a NaCl entry it ends at 32 + 5 = 37, or
// 0x25.
INSTANTIATE_TEST_SUITE_P(
    Layouts, I386PltUnwind,
    ::testing::Values(
        unwind_case{"standard", &elf_i386_plt, "DW_CFA_advance_loc: 10",
                    "DW_CFA_def_cfa_expression: DW_OP_breg4 ESP+4, DW_OP_breg8 "
                    "EIP+0, DW_OP_lit15, DW_OP_and, DW_OP_lit11, DW_OP_ge, "
                    "DW_OP_lit2, DW_OP_shl, DW_OP_plus"},
        unwind_case{"nacl", &elf_i386_nacl_plt, "DW_CFA_advance_loc: 58",
                    "DW_CFA_def_cfa_expression: DW_OP_breg4 ESP+4, DW_OP_breg8 "
                    "EIP+0, DW_OP_const1u 0x3f, DW_OP_and, DW_OP_const1u 0x25, "
                    "DW_OP_ge, DW_OP_lit2, DW_OP_shl, DW_OP_plus"}),
    [](const ::testing::TestParamInfo<unwind_case> &info) {
      return std::string(info.param.name);
    });

// Each of the six targets' objects reads its variant from its own back-end
// record; what is not an i386 ELF object gets the default record.
TEST(I386ArchRecord, ComesFromTheObjectsBackEnd) {
  struct row {
    const kel_target *target;
    const elf_i386_arch_data *want;
  };
  // The first four targets share the default record, and VxWorks and NaCl have their own. The last
  // two rows are for objects whose back-end data must not be read as an i386 record: one is ELF
  // for another machine, the other is not ELF.
  const row rows[] = {
      {&i386_elf32_vec, &elf_i386_arch_bed},
      {&i386_elf32_fbsd_vec, &elf_i386_arch_bed},
      {&i386_elf32_sol2_vec, &elf_i386_arch_bed},
      {&iamcu_elf32_vec, &elf_i386_arch_bed},
      {&i386_elf32_vxworks_vec, &elf_i386_vxworks_arch_bed},
      {&i386_elf32_nacl_vec, &elf_i386_nacl_arch_bed},
      // The x86-64 record's arch data is a PLT layout of its own.
      {&x86_64_elf64_vec, &elf_i386_arch_bed},
      {&binary_vec, &elf_i386_arch_bed},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.target->name);
    kel *obj = kel_openw(
        path(std::string("arch-") + r.target->name).c_str(), nullptr);
    ASSERT_NE(obj, nullptr);
    // The target is replaced before the format is set, so that the object is set up for the target
    // under test and not for the default one it was opened with.
    obj->target = r.target;
    ASSERT_TRUE(kel_set_format(obj, kel_format_object));
    EXPECT_EQ(elf_i386_arch(obj), r.want);
    kel_close_all_done(obj);
  }
  // A null object is accepted as well and gets the default record.
  EXPECT_EQ(elf_i386_arch(nullptr), &elf_i386_arch_bed);
  // The records themselves: layout, PLT0 pad byte, VxWorks conventions.
  EXPECT_EQ(elf_i386_arch_bed.plt_layout, &elf_i386_plt);
  EXPECT_EQ(elf_i386_arch_bed.plt0_pad_byte, 0x00);
  EXPECT_FALSE(elf_i386_arch_bed.is_vxworks);
  // VxWorks uses the same layout as the default record; what sets it apart is the pad byte, 0x90
  // (a "nop") in place of zero, and the is_vxworks flag.
  EXPECT_EQ(elf_i386_vxworks_arch_bed.plt_layout, &elf_i386_plt);
  EXPECT_EQ(elf_i386_vxworks_arch_bed.plt0_pad_byte, 0x90);
  EXPECT_TRUE(elf_i386_vxworks_arch_bed.is_vxworks);
  EXPECT_EQ(elf_i386_nacl_arch_bed.plt_layout, &elf_i386_nacl_plt);
  EXPECT_EQ(elf_i386_nacl_arch_bed.plt0_pad_byte, 0x90);
  EXPECT_FALSE(elf_i386_nacl_arch_bed.is_vxworks);
}

}  // namespace
