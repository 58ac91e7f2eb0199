// The get_synthetic_symtab slot of the x86-64 vectors on ld.lld outputs:
// one "name@plt" symbol per PLT entry, at the address of llvm-objdump's
// label of that name.

#include "finish_support.h"

namespace x86_finish_test {
namespace {

const char *const calls_src =
    "extern int f1(int), f2(int), f3(int);\n"
    "int g(void) { return f1(1) + f2(2) + f3(3); }\n";
const char *const ifunc_src =
    "static int impl(void) { return 42; }\n"
    "static void *resolve(void) { return (void *)impl; }\n"
    "int ifn(void) __attribute__((ifunc(\"resolve\")));\n"
    "extern int f1(int);\n"
    "int g(void) { return ifn() + f1(0); }\n";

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
  ASSERT_FALSE(labels.empty());
  object_ptr obj = kel_test::open_object(path(so));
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

INSTANTIATE_TEST_SUITE_P(
    LldOutputs, SyntheticSlot,
    ::testing::Values(slot_case{"lazy", calls_src, "", ""},
                      slot_case{"now", calls_src, "", "-z now"},
                      slot_case{"ifunc", ifunc_src, "", ""},
                      slot_case{"x32", calls_src, "-mx32", "-m elf32_x86_64"}),
    [](const ::testing::TestParamInfo<slot_case> &info) {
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
  EXPECT_EQ(output_of("./prog"), "1 1\ndone\n");
  EXPECT_EQ(output_of("LD_BIND_NOW=1 ./prog"), "1 1\ndone\n");
  const std::map<std::string, uint64_t> labels = plt_labels("prog");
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

}  // namespace
}  // namespace x86_finish_test
