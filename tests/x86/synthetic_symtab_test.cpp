// The get_synthetic_symtab slot of the x86-64 vectors on ld.lld outputs:
// one "name@plt" symbol per PLT entry, at the address of llvm-objdump's
// label of that name.

#include "finish_support.h"

namespace x86_finish_test {
namespace {

// Calls get_synthetic_symtab through the target vector of linked ELF files and checks the name and
// address of each symbol it returns. The tests build a file, open it, load its dynamic symbols,
// pass these to the slot and compare the result with what the LLVM tools say of the same file. The
// first group covers ld.lld libraries; the last two tests link programs with kel-link and also run
// them. The returned array belongs to the caller and is released with one std::free.
const char *const calls_src =
    "extern int f1(int), f2(int), f3(int);\n"
    "int g(void) { return f1(1) + f2(2) + f3(3); }\n";
// ifn is defined in the library itself but is still called through the PLT, next to the outside
// function f1.
const char *const ifunc_src =
    "static int impl(void) { return 42; }\n"
    "static void *resolve(void) { return (void *)impl; }\n"
    "int ifn(void) __attribute__((ifunc(\"resolve\")));\n"
    "extern int f1(int);\n"
    "int g(void) { return ifn() + f1(0); }\n";

// cflags goes to clang and ldflags to ld.lld; they must name the same ABI, as -mx32 and -m
// elf32_x86_64 do.
struct slot_case {
  const char *name;
  const char *source;
  const char *cflags;
  const char *ldflags;
};

class SyntheticSlot : public ::testing::TestWithParam<slot_case> {};

TEST_P(SyntheticSlot, GivesLlvmObjdumpsLabels) {
  const slot_case &c = GetParam();
  const std::string so = std::string("slot-") + c.name + ".so";
  kel_test::write_text(std::string("slot-") + c.name + ".c", c.source);
  ASSERT_TRUE(run_ok(std::string("clang -O1 -fPIC ") + c.cflags + " -c slot-" +
                     c.name + ".c -o slot-" + c.name + ".o && ld.lld -shared " +
                     c.ldflags + " slot-" + c.name + ".o -o " + so));
  const std::map<std::string, uint64_t> labels = plt_labels(so);
  // Without labels, a slot that returns nothing would pass the comparison at the end.
  ASSERT_FALSE(labels.empty());
  object_ptr obj = kel_test::open_object(path(so));
  ASSERT_NE(obj, nullptr);
  dynamic_symbols dyn(obj.get());
  ASSERT_GT(dyn.count, 0);
  kel_symbol *synth = nullptr;
  // The zero count and null pointer stand for the static symbols; the PLT names come from the
  // dynamic ones.
  const long n = obj->target->get_synthetic_symtab(obj.get(), 0, nullptr, dyn.count,
                                                   dyn.syms.data(), &synth);
  ASSERT_GE(n, 0) << kel_errmsg(kel_get_error());
  std::map<std::string, uint64_t> got;
  // A symbol's value is relative to its section, so the section's address is added to compare with
  // the labels. The map copies the names, which lets the array be freed before the comparison.
  for (long i = 0; i < n; ++i)
    got[synth[i].name] = synth[i].value + synth[i].section->vma;
  std::free(synth);
  EXPECT_EQ(got, labels);
}

INSTANTIATE_TEST_SUITE_P(
    LldOutputs, SyntheticSlot,
    ::testing::Values(slot_case{"lazy", calls_src, "", ""},
                      slot_case{"now", calls_src, "", "-z now"},
                      slot_case{"ifunc", ifunc_src, "", ""},
                      slot_case{"x32", calls_src, "-mx32", "-m elf32_x86_64"}),
    [](const ::testing::TestParamInfo<slot_case> &info) {
      // The name becomes part of the test's name, where only letters, digits and underscores are
      // allowed, and of the file names.
      return std::string(info.param.name);
    });

// A program linked by kel-link: it runs, lazily and bound now, and its
// synthetic symbols are llvm-objdump's labels of its PLT.
TEST(SyntheticSlot, KelLinkedProgram) {
  const std::string kel_link = std::string(KEL_BINARY_DIR) + "/examples/kel-link/kel-link";
  kel_test::write_text("prog.c",
                       "#include <stdio.h>\n#include <string.h>\n"
                       "int main(int argc, char **argv) {\n"
                       "  printf(\"%d %d\\n\", argc, (int)strlen(argv[0]) > 0);\n"
                       "  puts(\"done\");\n  return 0;\n}\n");
  // The library's own leak report is not the program's business here.
  ASSERT_TRUE(run_ok("clang -O1 -fPIE -c prog.c -o prog.o && ASAN_OPTIONS=detect_leaks=0 "
                     "clang -fuse-ld=lld --ld-path=" + kel_link + " -pie prog.o -o prog"));
  // Run without arguments, argc is 1 and the comparison of the length with 0 also prints 1.
  EXPECT_EQ(output_of("./prog"), "1 1\ndone\n");
  EXPECT_EQ(output_of("LD_BIND_NOW=1 ./prog"), "1 1\ndone\n");
  const std::map<std::string, uint64_t> labels = plt_labels("prog");
  // printf and puts are certain to be called; the compiler may turn the strlen test into a plain
  // byte load, so no exact count is asked for.
  ASSERT_GE(labels.size(), 2u);
  object_ptr obj = kel_test::open_object(path("prog"));
  ASSERT_NE(obj, nullptr);
  dynamic_symbols dyn(obj.get());
  ASSERT_GT(dyn.count, 0);
  kel_symbol *synth = nullptr;
  const long n = obj->target->get_synthetic_symtab(obj.get(), 0, nullptr, dyn.count,
                                                   dyn.syms.data(), &synth);
  ASSERT_GE(n, 0) << kel_errmsg(kel_get_error());
  std::map<std::string, uint64_t> got;
  for (long i = 0; i < n; ++i)
    got[synth[i].name] = synth[i].value + synth[i].section->vma;
  std::free(synth);
  EXPECT_EQ(got, labels);
}

// A position-dependent program linked by kel-link with the BND PLT: it
// runs lazily and bound now, and each synthetic symbol sits on the
// ".plt.bnd" entry that jumps through its own relocation's slot.
TEST(SyntheticSlot, KelLinkedBndProgram) {
  const std::string kel_link = std::string(KEL_BINARY_DIR) + "/examples/kel-link/kel-link";
  kel_test::write_text("bnd.c",
                       "#include <stdio.h>\n"
                       "int main(void) { printf(\"%d\\n\", 7); puts(\"done\"); return 0; }\n");
  ASSERT_TRUE(run_ok("clang -O1 -fno-pic -c bnd.c -o bnd.o && ASAN_OPTIONS=detect_leaks=0 "
                     "clang -fuse-ld=lld --ld-path=" + kel_link +
                     " -no-pie -Wl,--bnd-plt bnd.o -o bnd"));
  EXPECT_EQ(output_of("./bnd"), "7\ndone\n");
  EXPECT_EQ(output_of("LD_BIND_NOW=1 ./bnd"), "7\ndone\n");
  // The slot of each PLT relocation, by symbol name.
  std::map<std::string, uint64_t> slot_of;
  // True while the lines belong to ".rela.plt"; each section heading sets it anew.
  bool in_plt = false;
  for (const std::string &line : kel_test::lines(output_of("llvm-readelf -r -W bnd"))) {
    if (line.rfind("Relocation section", 0) == 0) {
      in_plt = line.find(".rela.plt") != std::string::npos;
      continue;
    }
    const std::vector<std::string> w = kel_test::words(line);
    // The words of a row are offset, info, type, symbol value and name. The name is cut at '@' to
    // drop a symbol version; without one, find gives npos and the whole name is kept.
    if (in_plt && w.size() >= 5 && w[2] == "R_X86_64_JUMP_SLOT")
      slot_of[w[4].substr(0, w[4].find('@'))] = std::strtoull(w[0].c_str(), nullptr, 16);
  }
  ASSERT_GE(slot_of.size(), 2u);
  // Maps the address of each jump to the GOT slot it goes through. The jump opens its ".plt.bnd"
  // entry, so its address is also the entry's.
  std::map<uint64_t, uint64_t> jump_at;
  for (const insn &i : disassemble("bnd", ".plt.bnd"))
    if (i.text.find("jmpq") != std::string::npos) jump_at[i.address] = i.target;

  object_ptr obj = kel_test::open_object(path("bnd"));
  ASSERT_NE(obj, nullptr);
  dynamic_symbols dyn(obj.get());
  kel_symbol *synth = nullptr;
  const long n = obj->target->get_synthetic_symtab(obj.get(), 0, nullptr, dyn.count,
                                                   dyn.syms.data(), &synth);
  // Exactly one symbol is expected for each PLT relocation.
  ASSERT_EQ(n, static_cast<long>(slot_of.size())) << kel_errmsg(kel_get_error());
  for (long i = 0; i < n; ++i) {
    std::string name = synth[i].name;
    SCOPED_TRACE(name);
    // Guards the subtraction below, which would wrap for a shorter name. Removing the four
    // characters of "@plt" turns "puts@plt" into "puts", the key used in slot_of.
    ASSERT_GT(name.size(), 4u);
    name.resize(name.size() - 4);
    EXPECT_STREQ(synth[i].section->name, ".plt.bnd");
    const uint64_t at = synth[i].value + synth[i].section->vma;
    // Checked before the lookup, because operator[] would quietly add a slot of 0 for an unknown
    // address.
    ASSERT_EQ(jump_at.count(at), 1u);
    EXPECT_EQ(jump_at[at], slot_of[name]);
  }
  std::free(synth);
}

}  // namespace
}  // namespace x86_finish_test
