// Links in which an IFUNC is defined but no relocation names it, so that no
// dynamic section is made (a static or position-dependent link of code that
// reaches nothing through the GOT): kel-link links each input, as ld.lld
// does, with the IFUNC in the symbol table and no IRELATIVE relocation.
// The inputs are clang objects for both back ends and a fuzzed i386 object
// of the same shape (fuzz/corpus/i386-link/unreferenced-ifunc.o) that ld.lld
// refuses as an executable; such links once ended the process in the
// finishing of the IFUNC's missing PLT entry.  A local IFUNC named only by
// 16- and 8-bit fields, which need no PLT entry either, is refused with a
// message that names it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "../common/fixture-dir.h"
#include "../common/param-name.h"

namespace {

const char *const ifunc_src =
    "static int impl(void) { return 42; }\n"
    "static void *resolve(void) { return impl; }\n"
    "int f(void) __attribute__((ifunc(\"resolve\")));\n"
    "void _start(void) { for (;;) {} }\n";

const char *const narrow_src = R"(
  .text
  .type lf,@gnu_indirect_function
lf: ret
  .globl _start
_start: ret
  .data
  .word lf
  .byte lf
)";

std::string run(const std::string &command, int *status) {
  return kel_test::sh_output("cd '" + kel_test::scratch() +
                                 "' && timeout 120 " + command + " 2>&1",
                             status);
}

void make_fixtures() {
  static bool made = false;
  if (made) return;
  made = true;
  kel_test::write_text("uif.c", ifunc_src);
  kel_test::write_text("uif-narrow.s", narrow_src);
  for (const char *c : {"clang --target=i386-linux-gnu -O1 -c uif.c -o uif32.o",
                        "clang --target=x86_64-linux-gnu -O1 -c uif.c -o uif64.o",
                        "llvm-mc -triple=i386-linux-gnu -filetype=obj uif-narrow.s "
                        "-o uif-narrow32.o",
                        "llvm-mc -triple=x86_64-linux-gnu -filetype=obj uif-narrow.s "
                        "-o uif-narrow64.o",
                        "cp '" KEL_SOURCE_DIR
                        "/fuzz/corpus/i386-link/unreferenced-ifunc.o' uif-fuzzed.o"}) {
    int status = 0;
    const std::string out = run(c, &status);
    ASSERT_EQ(status, 0) << c << "\n" << out;
  }
}

struct ifunc_case {
  const char *name;
  const char *input;
  const char *emulation;  // kel-link's and ld.lld's -m
  const char *kind;       // "", "-static", "-pie" or "-shared"
  bool with_lld;          // whether ld.lld links the input too
  bool fails;             // whether the link must fail
  const char *message;    // what kel-link prints, or "" for nothing
};

class UnreferencedIfunc : public ::testing::TestWithParam<ifunc_case> {
 protected:
  static void SetUpTestSuite() { make_fixtures(); }
};

// The IFUNC symbols of .symtab and the IRELATIVE relocations of OUT.
std::string summary(const std::string &out) {
  int status = 0;
  const std::string text = run("llvm-readelf -srW " + out, &status);
  EXPECT_EQ(status, 0) << text;
  int ifuncs = 0, irelative = 0;
  for (const std::string &line : kel_test::lines(text)) {
    if (line.find(" IFUNC ") != std::string::npos &&
        line.find(" f") == line.size() - 2)
      ++ifuncs;
    if (line.find("IRELATIVE") != std::string::npos) ++irelative;
  }
  return std::to_string(ifuncs) + " IFUNC, " + std::to_string(irelative) +
         " IRELATIVE";
}

TEST_P(UnreferencedIfunc, LinksWithoutAPltEntry) {
  const ifunc_case &c = GetParam();
  const std::string out = std::string(c.name) + ".kel";
  int status = 0;
  const std::string kel_link =
      std::string(KEL_BINARY_DIR) + "/examples/kel-link/kel-link";
  const std::string printed = run(kel_link + " -m " + c.emulation + " " +
                                      c.kind + " " + c.input + " -o " + out,
                                  &status);
  ASSERT_TRUE(WIFEXITED(status)) << printed;
  if (*c.message == '\0')
    EXPECT_EQ(printed, "");
  else
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
  if (c.fails) {
    EXPECT_EQ(WEXITSTATUS(status), 1) << printed;
    EXPECT_FALSE(kel_test::exists(kel_test::path(out)));
    return;
  }
  ASSERT_EQ(WEXITSTATUS(status), 0) << printed;
  const std::string got = summary(out);
  if (!c.with_lld) {
    EXPECT_EQ(got, "1 IFUNC, 0 IRELATIVE");
    return;
  }
  const std::string ref = std::string(c.name) + ".lld";
  const std::string lld = run(std::string("ld.lld -m ") + c.emulation + " " +
                                  c.kind + " " + c.input + " -o " + ref,
                              &status);
  ASSERT_EQ(status, 0) << lld;
  EXPECT_EQ(got, summary(ref));
}

const ifunc_case cases[] = {
    {"i386_static", "uif32.o", "elf_i386", "-static", true, false, ""},
    {"i386_pde", "uif32.o", "elf_i386", "", true, false, ""},
    {"i386_pie", "uif32.o", "elf_i386", "-pie", true, false, ""},
    {"i386_shared", "uif32.o", "elf_i386", "-shared", true, false, ""},
    {"x86_64_static", "uif64.o", "elf_x86_64", "-static", true, false, ""},
    {"x86_64_pde", "uif64.o", "elf_x86_64", "", true, false, ""},
    {"x86_64_pie", "uif64.o", "elf_x86_64", "-pie", true, false, ""},
    {"x86_64_shared", "uif64.o", "elf_x86_64", "-shared", true, false, ""},
    {"fuzzed_i386_pde", "uif-fuzzed.o", "elf_i386", "", false, false,
     "cannot find entry symbol _start"},
    {"fuzzed_i386_static", "uif-fuzzed.o", "elf_i386", "-static", false, false,
     "cannot find entry symbol _start"},
    {"narrow_i386_static", "uif-narrow32.o", "elf_i386", "-static", false, true,
     "relocation R_386_16 against STT_GNU_IFUNC symbol `lf' isn't supported"},
    {"narrow_i386_pde", "uif-narrow32.o", "elf_i386", "", false, true,
     "relocation R_386_16 against STT_GNU_IFUNC symbol `lf' isn't supported"},
    {"narrow_x86_64_static", "uif-narrow64.o", "elf_x86_64", "-static", false, true,
     "relocation R_X86_64_16 against STT_GNU_IFUNC symbol `lf' isn't supported"},
    // The local IFUNC is named from the input's symbol table.
    {"narrow_x86_64_pie", "uif-narrow64.o", "elf_x86_64", "-pie", false, true,
     "relocation R_X86_64_16 against symbol `lf' can not be used when making a "
     "shared object"},
};

INSTANTIATE_TEST_SUITE_P(Table, UnreferencedIfunc, ::testing::ValuesIn(cases),
                         kel_test::param_name{});

}  // namespace
