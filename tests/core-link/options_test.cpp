// kel-link's options: library search, simple-format inputs, strip options,
// and the refusals of what this linker does not do yet.
#include <cstring>

#include "fixtures.h"

using namespace link_test;

namespace {

class Options : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cc("om", "int lf(void); extern char _binary_blob_bin_start[];\n"
             "char *blob = _binary_blob_bin_start;\n"
             "int main(void){ return lf(); }\n");
    cc("ol", "int lf(void){ return 4; }\n");
    ASSERT_EQ(run("mkdir -p libdir"), 0);
    ar("libdir/libol.a", "ol.o");
    write_file("blob.bin", "ABCDEFGHIJ");
    write_file("script.ld", link_script());
  }
};

struct option_case {
  const char *name;
  const char *kel_args;  // null: the link must fail
  const char *lld_args;
  const char *message;   // expected in kel-link's output
};

class OptionCases : public Options,
                    public ::testing::WithParamInterface<option_case> {};

TEST_P(OptionCases, LinkOrRefuse) {
  const option_case &c = GetParam();
  std::string out;
  const int rc = run(kel_link() + " " + c.kel_args + " -o opt.bin", &out);
  if (c.lld_args == nullptr) {
    EXPECT_NE(rc, 0) << out;
  } else {
    ASSERT_EQ(rc, 0) << out;
    std::string ref;
    ASSERT_EQ(run("ld.lld --threads=1 -O0 -T script.ld --oformat=binary " +
                      std::string(c.lld_args) + " -o optr.bin",
                  &ref),
              0)
        << ref;
    EXPECT_TRUE(read_file("opt.bin") == read_file("optr.bin"));
  }
  EXPECT_NE(out.find(c.message), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OptionCases,
    ::testing::Values(
        option_case{"search", "--oformat binary -Ttext 0x100000 -e main -s -x om.o -L libdir -lol "
                              "-b binary blob.bin",
                    "-e main om.o -L libdir -lol -b binary blob.bin", ""},
        option_case{"file", "--oformat=binary -Ttext=0x100000 -e main -S -X om.o -Llibdir "
                            "-l:libol.a --format=binary blob.bin",
                    "-e main om.o libdir/libol.a -b binary blob.bin", ""},
        option_case{"missing", "--oformat binary om.o -lnone", nullptr,
                    "unable to find library -lnone"},
        option_case{"emulation", "-m bogus om.o", nullptr,
                    "unknown emulation: bogus"},
        option_case{"relocatable", "--oformat binary -r om.o", nullptr,
                    "-r cannot be used with --oformat binary"},
        option_case{"unknown", "--oformat binary --bogus om.o", nullptr,
                    "unknown argument '--bogus'"},
        option_case{"undefined", "--oformat binary -e main om.o", nullptr,
                    "undefined symbol: lf"}),
    [](const auto &i) { return std::string(i.param.name); });

// A warning section's text is given once for the first reference, the
// warning entry is followed in the output pass, and a unique symbol links.
TEST_F(Options, WarningsAndUniqueSymbols) {
  as("ow", ".section .gnu.warning.old,\"\",@progbits\n.ascii \"old is old\"\n"
           ".text\n.globl old\nold: ret\n"
           ".section .rodata.u,\"a\",@progbits\n.globl uq\n"
           ".type uq,@gnu_unique_object\nuq: .long 7\n");
  as("ou", ".text\n.globl main\nmain: call old\n call old\n movl uq, %eax\n ret\n");
  std::string out;
  ASSERT_EQ(run(kel_link() + " --oformat binary -e main ou.o ow.o -o ow.bin",
                &out),
            0)
      << out;
  // Given once, at the first reference.
  const std::string warning = "kel-link: warning: ou.o: old is old\n";
  EXPECT_EQ(out.find(warning), 0u) << out;
  EXPECT_EQ(out.find(warning, 1), std::string::npos) << out;
  // The unique symbol's reference resolved: its value is in the image at
  // the address the load names.
  const std::string image = read_file("ow.bin");
  const size_t at = image.find("\x8b\x04\x25");
  ASSERT_NE(at, std::string::npos);
  uint32_t address;
  memcpy(&address, image.data() + at + 3, 4);
  ASSERT_LT(address, image.size());
  EXPECT_EQ(image[address], 7);
}

}  // namespace

namespace {

TEST(OptionsHelp, PrintsTheOptions) {
  std::string out;
  EXPECT_EQ(run(kel_link() + " --help", &out), 0);
  EXPECT_EQ(out.find("usage: kel-link"), 0u) << out;
  EXPECT_NE(out.find("--why-extract"), std::string::npos);
}

}  // namespace
