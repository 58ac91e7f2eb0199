// Relocatable objects written through the API: checked by llvm-readelf and
// eu-elflint, and linked by ld.lld into programs that print what the
// object's code and data hold.

#include "support.h"

namespace elf_write_test {
namespace {

// A program main that reads everything the written object defines.
const char *const main_x86_64 = R"(#include <stdio.h>
extern int kel_global, kel_common;
extern int *kel_ptr, *kel_weak_ptr, *kel_global_ptr;
int kel_func(void);
int kel_comdat(void);
int main(void) {
  kel_common = 3;
  printf("%d %d %d %d %d %d\n", kel_func(), kel_global, *kel_ptr,
         kel_weak_ptr == 0, *kel_global_ptr, kel_comdat() + kel_common);
  return 0;
}
)";

struct x86_64_case {
  const char *target;
  // Extra options for the clang command that links the test program, pasted in as they are; empty
  // adds nothing.
  const char *clang_flags;
};

class X86_64Object : public ::testing::TestWithParam<x86_64_case> {};

// An object with code, data, a COMDAT group, a common symbol, a weak
// undefined symbol and RELA relocations against global, local and section
// symbols.
std::string write_x86_64(const std::string &name, const char *target) {
  builder b(name, target, kel_mach_x86_64);
  if (b.obj == nullptr) return "";
  const uint32_t code = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                        KEL_SEC_READONLY | KEL_SEC_CODE;
  const uint32_t data = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS |
                        KEL_SEC_DATA;
  // mov local_data(%rip), %eax; ret
  kel_section *text =
      b.section(".text", code, {0x8b, 0x05, 0, 0, 0, 0, 0xc3}, 4);
  // Nine words: 42 at byte 0 for kel_global, zeros at 8, 16 and 24 for three 8-byte pointers that
  // relocations fill, and 1234 at byte 32 for local_data.
  std::vector<uint8_t> d = le32({42, 0, 0, 0, 0, 0, 0, 0, 1234});
  kel_section *dsec = b.section(".data", data, d, 3);
  kel_section *ro = b.section(".rodata", code & ~KEL_SEC_CODE,
                              le32({7, 99}), 2);
  kel_section *ct = b.section(".text.kel_comdat", code,
                              {0xb8, 5, 0, 0, 0, 0xc3}, 4);
  // The 8 bytes are room for the flag word and one member index. They are zero here, so the COMDAT
  // mark that the test looks for has to be filled in by the writer.
  kel_section *grp = b.section(".group", KEL_SEC_GROUP | KEL_SEC_LINK_ONCE |
                                             KEL_SEC_READONLY,
                               std::vector<uint8_t>(8), 2);

  kel_symbol *func = b.symbol("kel_func", text, 0,
                              KEL_SYM_GLOBAL | KEL_SYM_FUNCTION);
  // A local symbol added after a global one: ELF wants locals first in the symbol table, so the
  // writer has to reorder them.
  kel_symbol *local_data = b.symbol("local_data", dsec, 32,
                                    KEL_SYM_LOCAL | KEL_SYM_OBJECT);
  b.symbol("kel_global", dsec, 0, KEL_SYM_GLOBAL | KEL_SYM_OBJECT);
  b.symbol("kel_ptr", dsec, 8, KEL_SYM_GLOBAL | KEL_SYM_OBJECT);
  b.symbol("kel_weak_ptr", dsec, 16, KEL_SYM_GLOBAL | KEL_SYM_OBJECT);
  b.symbol("kel_global_ptr", dsec, 24, KEL_SYM_GLOBAL | KEL_SYM_OBJECT);
  kel_symbol *comdat = b.symbol("kel_comdat", ct, 0,
                                KEL_SYM_GLOBAL | KEL_SYM_FUNCTION);
  b.symbol("kel_common", kel_com_section_ptr, 4, KEL_SYM_GLOBAL);
  // Nothing in the linked program defines this symbol, so the linker resolves it to 0 and the
  // pointer that refers to it stays null.
  kel_symbol *weak = b.symbol("kel_weak_undef", kel_und_section_ptr, 0,
                              KEL_SYM_WEAK);
  (void)func;
  // The relocations point to these slots, which each call shares and overwrites, so an object must
  // be finished before the next one is set up.
  static kel_symbol *slots[4];
  slots[0] = local_data;
  slots[1] = ro->symbol;
  slots[2] = weak;
  // The index depends on the order of the symbol calls above: kel_func is 0, local_data 1 and
  // kel_global 2. A symbol added earlier would shift it.
  slots[3] = b.syms[2];  // kel_global
  // The field starts at byte 2, behind the opcode 8b 05. The relocation is relative to the field
  // while the processor counts from the end of the instruction, 4 bytes further on, hence the
  // addend of -4.
  b.set_relocs(text, {{2, &slots[0], static_cast<kel_vma>(-4),
                       KEL_RELOC_32_PCREL}});
  // RELA entries carry their addend, so the 4 against the .rodata section symbol makes kel_ptr
  // point to the second word there, 99.
  b.set_relocs(dsec, {{8, &slots[1], 4, KEL_RELOC_64},
                      {16, &slots[2], 0, KEL_RELOC_64},
                      {24, &slots[3], 0, KEL_RELOC_64}});

  kel_elf_section_data *gd = kel_elf_section_data_of(grp);
  // The group names its signature symbol and its first member. The member carries the same name
  // and, being the only one, points back to itself.
  gd->group_symbol = comdat;
  gd->next_in_group = ct;
  kel_elf_section_data *md = kel_elf_section_data_of(ct);
  md->group_name = "kel_comdat";
  md->next_in_group = ct;
  return b.finish() ? name : "";
}

TEST_P(X86_64Object, PassesCheckersAndLinks) {
  const x86_64_case &c = GetParam();
  const std::string name = std::string("api-") + c.target + ".o";
  // The writer returns an empty string on failure, so comparing with the name covers both a failed
  // open and a failed finish.
  ASSERT_EQ(write_x86_64(name, c.target), name) << kel_errmsg(kel_get_error());

  bool ok = false;
  const std::string all = run("llvm-readelf -a --elf-output-style=GNU " + name, &ok);
  EXPECT_TRUE(ok) << all;
  // Searched for separately, since a warning need not change the exit status.
  EXPECT_EQ(all.find("warning"), std::string::npos) << all;
  // The group was added fifth but must be header 1, because ELF wants a group's header ahead of
  // those of its members.
  EXPECT_NE(all.find("COMDAT group section [    1] `.group' [kel_comdat]"),
            std::string::npos)
      << all;
  const std::string lint = run("eu-elflint --gnu-ld " + name, &ok);
  EXPECT_TRUE(ok) << lint;

  const std::string syms = run("llvm-readelf -s " + name);
  // local_data is in section 4 because the group is 1, .text is 2 and its relocations, placed
  // right behind it, are 3.
  for (const char *want :
       {"OBJECT  GLOBAL DEFAULT   COM kel_common", "WEAK   DEFAULT   UND kel_weak_undef",
        "OBJECT  LOCAL  DEFAULT     4 local_data"})
    EXPECT_NE(syms.find(want), std::string::npos) << want << "\n" << syms;

  kel_test::write_text("main.c", main_x86_64);
  const std::string prog = name + ".prog";
  const std::string link = run(std::string("clang -fuse-ld=lld -no-pie ") +
                                   c.clang_flags + " main.c " + name +
                                   " -o " + prog,
                               &ok);
  ASSERT_TRUE(ok) << link;
  // In print order: local_data read through kel_func, kel_global, the .rodata word, 1 for the null
  // weak pointer, kel_global through its pointer, and 5 from kel_comdat plus the 3 stored in
  // kel_common.
  EXPECT_EQ(run("./" + prog), "1234 42 99 1 42 8\n");
}

INSTANTIATE_TEST_SUITE_P(
    Targets, X86_64Object,
    ::testing::Values(x86_64_case{"elf64-x86-64", ""}),
    [](const auto &info) {
      std::string s = info.param.target;
      for (char &ch : s)
        if (ch == '-') ch = '_';
      return s;
    });

}  // namespace
}  // namespace elf_write_test
