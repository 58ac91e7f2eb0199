// Layouts written through the API: an i386 REL object linked into a
// freestanding program, static executables planned automatically or from
// client program headers, section counts past the 16-bit fields, and the
// OS/ABI byte.

#include <sys/wait.h>

#include "support.h"
#include "tests/common/param-name.h"

namespace elf_write_test {
namespace {

// Builds objects and executables through the API and judges them by what other tools and the
// kernel make of them. Small machine code programs return a value from their data section as exit
// status, so a wrong address, relocation or segment shows up as a wrong number. Other tests read
// the llvm-readelf output for section counts beyond 16 bits and for the OS/ABI byte. The last test
// covers a target vector whose object must be refused at close.
constexpr uint32_t kCode = KEL_SEC_ALLOC | KEL_SEC_LOAD |
                           KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY |
                           KEL_SEC_CODE;
constexpr uint32_t kData =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS | KEL_SEC_DATA;

// Runs the command from the scratch directory, where the written files are, so "./name" resolves.
// A shell that did not exit normally gives -1, which no expected status can equal.
int exit_status(const std::string &cmd) {
  const int rc = std::system(("cd '" + kel_test::scratch() + "' && " + cmd).c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(I386Object, RelRelocationsLinkIntoAFreestandingProgram) {
  builder b("i386.o", "elf32-i386", kel_mach_i386_i386);
  ASSERT_NE(b.obj, nullptr);
  // mov .data+4, %eax; add kel_val2, %eax; mov %eax, %ebx; mov $1, %eax;
  // int $0x80
  kel_section *text = b.section(
      ".text", kCode,
      {0xa1, 4, 0, 0, 0, 0x03, 0x05, 0, 0, 0, 0, 0x89, 0xc3, 0xb8, 1, 0, 0,
       0, 0xcd, 0x80},
      4);
  kel_section *data = b.section(".data", kData, le32({2, 40}), 2);
  b.symbol("_start", text, 0, KEL_SYM_GLOBAL | KEL_SYM_FUNCTION);
  kel_symbol *val2 =
      b.symbol("kel_val2", data, 0, KEL_SYM_GLOBAL | KEL_SYM_OBJECT);
  // The relocations take the address of a slot rather than the symbol itself, so the slots must
  // keep their values until finish() has written the file.
  static kel_symbol *slots[2];
  slots[0] = data->symbol;
  slots[1] = val2;
  // Offsets 1 and 7 are the 4-byte address fields behind the opcodes a1 and 03 05. In the REL
  // format the addend lives in the section bytes, so the 4 of ".data+4" is in the code above and
  // the addends here are 0.
  b.set_relocs(text, {{1, &slots[0], 0, KEL_RELOC_32},
                      {7, &slots[1], 0, KEL_RELOC_32}});
  ASSERT_TRUE(b.finish()) << kel_errmsg(kel_get_error());

  bool ok = false;
  const std::string all = run("llvm-readelf -a i386.o", &ok);
  EXPECT_TRUE(ok) << all;
  // The name must be .rel.text and not .rela.text, since i386 uses relocations without an addend
  // field.
  EXPECT_NE(all.find("Relocation section '.rel.text'"), std::string::npos)
      << all;
  EXPECT_NE(all.find("R_386_32"), std::string::npos) << all;
  const std::string lint = run("eu-elflint i386.o", &ok);
  EXPECT_TRUE(ok) << lint;
  const std::string link =
      run("ld.lld -m elf_i386 -static i386.o -o i386.prog", &ok);
  ASSERT_TRUE(ok) << link;
  // The program loads the word at .data+4, which is 40, adds kel_val2, which is 2, and passes the
  // sum to the exit system call.
  EXPECT_EQ(exit_status("./i386.prog"), 42);
}

// mov value(%rip), %edi; mov $60, %eax; syscall
std::vector<uint8_t> exit_code(uint64_t text_vma, uint64_t value_vma) {
  // The displacement counts from the end of the 6-byte mov. For text at 0x401000 and the value at
  // 0x402000 it is 0x402000 - 0x401006 = 0xffa, stored as fa 0f 00 00.
  const uint32_t disp = static_cast<uint32_t>(value_vma - (text_vma + 6));
  return {0x8b, 0x3d, static_cast<uint8_t>(disp),
          static_cast<uint8_t>(disp >> 8), static_cast<uint8_t>(disp >> 16),
          static_cast<uint8_t>(disp >> 24), 0xb8, 60, 0, 0, 0, 0x0f, 0x05};
}

struct exec_case {
  const char *name;
  // False leaves the choice of segments to the writer; true records two PT_LOAD headers before
  // finish(). Both ways must give a program that runs.
  bool client_plan;
};

class StaticExecutable : public ::testing::TestWithParam<exec_case> {};

TEST_P(StaticExecutable, RunsAndMapsEveryAllocatedSection) {
  const exec_case &c = GetParam();
  const std::string file = std::string("exec-") + c.name;
  builder b(file, "elf64-x86-64", kel_mach_x86_64,
            KEL_FLAG_EXECUTABLE | KEL_FLAG_DEMAND_PAGED | KEL_FLAG_SYMBOLS);
  ASSERT_NE(b.obj, nullptr);
  // The addresses given to exit_code must match those of the .text and .data sections, because the
  // displacement is worked out here and no relocation corrects it.
  kel_section *text =
      b.section(".text", kCode, exit_code(0x401000, 0x402000), 4, 0x401000);
  kel_section *data = b.section(".data", kData, le32({7, 0}), 3, 0x402000);
  kel_section *bss =
      b.section(".bss", KEL_SEC_ALLOC, std::vector<uint8_t>(64), 4, 0x402010);
  b.symbol("_start", text, 0, KEL_SYM_GLOBAL | KEL_SYM_FUNCTION);
  ASSERT_TRUE(kel_set_start_address(b.obj, 0x401000));
  if (c.client_plan) {
    kel_section *first[] = {text};
    // The space-only section comes last, so the file part of the segment can end with .data while
    // its memory part goes on over .bss.
    kel_section *second[] = {data, bss};
    ASSERT_TRUE(kel_record_phdr(b.obj, PT_LOAD, true, PF_R | PF_X, false, 0,
                                true, true, 1, first));
    ASSERT_TRUE(kel_record_phdr(b.obj, PT_LOAD, true, PF_R | PF_W, false, 0,
                                false, false, 2, second));
  }
  ASSERT_TRUE(b.finish()) << kel_errmsg(kel_get_error());

  bool ok = false;
  const std::string lint = run("eu-elflint " + file, &ok);
  EXPECT_TRUE(ok) << lint;
  const std::string segs = run("llvm-readelf -l -S " + file, &ok);
  EXPECT_TRUE(ok) << segs;
  // Every allocated section is listed against a LOAD segment.
  const std::string map = segs.substr(segs.find("Section to Segment"));
  // The search covers only the text from the mapping table on, because the section headers printed
  // by -S name these sections whether they are mapped or not.
  for (const char *name : {".text", ".data", ".bss"})
    EXPECT_NE(map.find(name), std::string::npos) << name << "\n" << segs;
  EXPECT_EQ(segs.find("not in segment"), std::string::npos) << segs;
  // The exit status is the first word of .data, so 7 shows that the code ran and that .data was
  // mapped at 0x402000.
  EXPECT_EQ(exit_status("./" + file), 7);
}

INSTANTIATE_TEST_SUITE_P(Plans, StaticExecutable,
                         ::testing::Values(exec_case{"planned", false},
                                           exec_case{"recorded", true}),
                         [](const auto &info) { return info.param.name; });

TEST(ManySections, CountsPastTheHeaderFieldsGoToHeaderZero) {
  builder b("many.o", "elf64-x86-64", kel_mach_x86_64);
  ASSERT_NE(b.obj, nullptr);
  // Large enough that both the section count and the index of the string table pass 0xff00, where
  // the reserved section indexes begin.
  constexpr int kSections = 70000;
  // A deque leaves its elements in place when it grows at the end, so the c_str() pointers handed
  // to the builder stay valid. In a vector the short strings would move.
  std::deque<std::string> names;
  for (int i = 0; i < kSections; ++i) {
    names.push_back(".d" + std::to_string(i));
    kel_section *s = b.section(names.back().c_str(), kData, {uint8_t(i)}, 0);
    // One section in a thousand gets a global symbol, named after the section without its dot:
    // ".d69000" gives "d69000".
    if (i % 1000 == 0)
      b.symbol(names.back().c_str() + 1, s, 0, KEL_SYM_GLOBAL);
  }
  ASSERT_TRUE(b.finish()) << kel_errmsg(kel_get_error());

  bool ok = false;
  const std::string h = run("llvm-readelf -h -S many.o", &ok);
  ASSERT_TRUE(ok) << h.substr(0, 2000);
  // The 70000 data sections are joined by the null header, .symtab, .symtab_shndx, .strtab and
  // .shstrtab, which makes 70005. The header field holds 0 and the real count is kept in section
  // header 0.
  EXPECT_NE(h.find("Number of section headers:         0 (70005)"),
            std::string::npos)
      << h.substr(0, 2000);
  // 65535 is the mark for an index stored elsewhere. The real one, 70004, is the last of the
  // headers numbered from 0.
  EXPECT_NE(h.find("Section header string table index: 65535 (70004)"),
            std::string::npos)
      << h.substr(0, 2000);
  EXPECT_NE(h.find(".symtab_shndx"), std::string::npos);
  const std::string syms = run("llvm-readelf -s many.o | grep -c ' SECTION '");
  EXPECT_EQ(syms, std::to_string(kSections) + "\n");
  // A section symbol past the reserved range names its section.
  const std::string last = run("llvm-readelf -s many.o | grep ' d69000$'");
  // The null header shifts the numbering by one, so .d69000 is section 69001. That is too large
  // for the symbol's own 16-bit field and has to come from .symtab_shndx.
  EXPECT_NE(last.find(" 69001 d69000"), std::string::npos) << last;
  const std::string eu = run("eu-readelf -h -S many.o | grep -c '\\.d6999'", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(eu, "11\n");  // .d6999 and .d69990 to .d69999
}

struct osabi_case {
  const char *target;
  // Null where the target name alone is enough; the FreeBSD cases hand their vector to the builder
  // directly.
  const kel_target *vector;
  uint32_t symbol_flags;
  const char *want;
};

class OsAbi : public ::testing::TestWithParam<osabi_case> {};

TEST_P(OsAbi, FollowsTheTargetAndTheSymbols) {
  const osabi_case &c = GetParam();
  // The flags are part of the file name because two cases share the target elf64-x86-64 and would
  // otherwise write the same file.
  const std::string file = std::string("osabi-") + c.target + "-" +
                           std::to_string(c.symbol_flags) + ".o";
  builder b(file, c.target,
            std::strstr(c.target, "i386") ? kel_mach_i386_i386
                                          : kel_mach_x86_64,
            KEL_FLAG_RELOCS | KEL_FLAG_SYMBOLS, c.vector);
  ASSERT_NE(b.obj, nullptr);
  kel_section *d = b.section(".data", kData, le32({1}), 2);
  // A unique symbol is a GNU extension to ELF, so its presence alone must turn the OS/ABI from
  // System V to GNU on the same target.
  b.symbol("kel_sym", d, 0, c.symbol_flags | KEL_SYM_OBJECT);
  ASSERT_TRUE(b.finish()) << kel_errmsg(kel_get_error());
  const std::string h = run("llvm-readelf -h " + file);
  EXPECT_NE(h.find(c.want), std::string::npos) << h;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OsAbi,
    ::testing::Values(
        osabi_case{"elf64-x86-64", nullptr, KEL_SYM_GLOBAL, "UNIX - System V"},
        osabi_case{"elf64-x86-64", nullptr, KEL_SYM_UNIQUE, "UNIX - GNU"},
        osabi_case{"elf32-i386", nullptr, KEL_SYM_UNIQUE, "UNIX - GNU"},
        osabi_case{"elf64-x86-64-freebsd", &x86_64_elf64_fbsd_vec,
                   KEL_SYM_GLOBAL, "UNIX - FreeBSD"},
        osabi_case{"elf32-i386-freebsd", &i386_elf32_fbsd_vec, KEL_SYM_GLOBAL,
                   "UNIX - FreeBSD"}),
    [](const ::testing::TestParamInfo<osabi_case> &info) {
      // The target does not tell the cases apart by itself, and test names within a suite must
      // differ.
      return kel_test::test_name(info.param.target, info.param.symbol_flags == KEL_SYM_UNIQUE
                                                        ? "unique"
                                                        : "global");
    });

TEST(Refusals, NativeClientI386VectorDoesNotWrite) {
  // The x86-64 Native Client vectors have their segment hooks, VxWorks
  // needs none.
  for (const kel_target *target : {&i386_elf32_nacl_vec}) {
    const std::string file = std::string("refuse-") + target->name + ".o";
    kel *obj = kel_openw(path(file).c_str(), nullptr);
    ASSERT_NE(obj, nullptr);
    // The vector is put in place by hand before the format is set, so that format setup and close
    // both go through it. Setting the format must still work; only the close is refused.
    obj->target = target;
    ASSERT_TRUE(kel_set_format(obj, kel_format_object));
    kel_set_error(kel_error_none);
    EXPECT_FALSE(kel_close(obj));
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
    kel_close_all_done(obj);
  }
}

}  // namespace
}  // namespace elf_write_test
