// Line lookup in PE images with DWARF: kel-addr2line at every instruction
// address equals llvm-symbolizer, in address order and shuffled.

#include <algorithm>
#include <random>

#include "support.h"

namespace {

using namespace pe_test;

struct line_image {
  const char *name;
  const char *triple;
  const char *opt;
};

constexpr line_image kLineImages[] = {
    {"lines64O0", "x86_64-pc-windows-msvc", "-O0"},
    {"lines64O2", "x86_64-pc-windows-msvc", "-O2"},
    {"lines32O0", "i686-pc-windows-msvc", "-O0"},
    {"lines32O2", "i686-pc-windows-msvc", "-O2"},
};

const char kSource[] =
    "int counter = 3;\n"
    "int zeros[100];\n"
    "static int hidden(int x) { return x * 2; }\n"
    "const char text[] = \"hello, image\";\n"
    "__declspec(noinline) int api(int x) {\n"
    "  int y = x + counter;\n"
    "  return y + hidden(x);\n"
    "}\n"
    "int main(void) {\n"
    "  int s = 0;\n"
    "  for (int i = 0; i < 3; ++i) s += zeros[i] + api(i);\n"
    "  return s + text[1];\n"
    "}\n";

// Only the text from " (discriminator" on is cut, so "t.c:6 (discriminator 2)" becomes "t.c:6",
// and both tools' output compares as plain function and place lines. Addresses pass through
// unchanged.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t d = line.find(" (discriminator");
    out.push_back(d == std::string::npos ? line : line.substr(0, d));
  }
  return out;
}

class PeLines : public ::testing::TestWithParam<line_image> {};

TEST_P(PeLines, EveryInstructionMatchesTheSymbolizer) {
  const line_image &k = GetParam();
  const std::string src = std::string(k.name) + ".c";
  const std::string exe = std::string(k.name) + ".exe";
  {
    std::ofstream f(path(src));
    f << kSource;
  }
  // The && stops the chain at a failed compile, so the linker doesn't run on its result.
  // /debug:dwarf keeps the DWARF sections in the image, which both tools need for their lookups.
  ASSERT_TRUE(run(std::string("clang --target=") + k.triple + " -g -gdwarf-4 " + k.opt +
                  " -c " + src + " -o " + k.name + ".obj && lld-link /nologo /entry:main "
                  "/subsystem:console /nodefaultlib /debug:dwarf " + k.name + ".obj /out:" +
                  exe + " >/dev/null"));
  // An objdump line starting "140001000:" becomes "0x140001000": awk keeps the first field with 0x
  // in front, and tr drops the colon.
  std::vector<std::string> addrs = lines_of(
      output_of("llvm-objdump -d --no-show-raw-insn " + exe +
                " | grep -E '^ *[0-9a-f]+:' | awk '{print \"0x\" $1}' | tr -d ':'"));
  // With an empty disassembly both tools would get no addresses, and the comparisons below would
  // prove nothing.
  ASSERT_GT(addrs.size(), 10u);
  std::string list;
  for (const std::string &a : addrs) list += " " + a;
  // Without inlined frames each address gives a fixed pair of lines, function then place, which is
  // the layout -f gives on the other side.
  const std::vector<std::string> theirs = lines_of(
      output_of("llvm-symbolizer --no-inlines --output-style=GNU --obj=" + exe + list));
  const std::string ours_cmd = "'" KEL_BINARY_DIR "/examples/kel-addr2line/kel-addr2line' -f -e " + exe;
  const std::vector<std::string> ours = lines_of(output_of(ours_cmd + list));
  // The indexing by 2 * j below needs exactly two lines for each address, so a wrong count ends
  // the test here.
  ASSERT_EQ(ours.size(), 2 * addrs.size());
  EXPECT_EQ(ours, theirs);

  // The same places in a shuffled order from one process.
  std::vector<size_t> order(addrs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The fixed seed repeats the same order on every run with a given standard library.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::string shuffled;
  for (size_t i : order) shuffled += " " + addrs[i];
  const std::vector<std::string> again = lines_of(output_of(ours_cmd + shuffled));
  ASSERT_EQ(again.size(), ours.size());
  for (size_t j = 0; j < order.size(); ++j) {
    EXPECT_EQ(again[2 * j], ours[2 * order[j]]) << addrs[order[j]];
    EXPECT_EQ(again[2 * j + 1], ours[2 * order[j] + 1]) << addrs[order[j]];
  }
}

INSTANTIATE_TEST_SUITE_P(Images, PeLines, ::testing::ValuesIn(kLineImages),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
