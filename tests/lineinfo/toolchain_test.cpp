// Objects and executables compiled with clang at test time in several
// DWARF versions, both ELF classes, compressed or in 64-bit DWARF: the
// function, file and line of every instruction, with the chain of inlined
// callers, must equal what llvm-addr2line -f -i prints.  Where the
// debugging information names no function, the line reader takes the name
// from the symbol table while llvm-addr2line prints "??"; such names are
// not compared.  Every answer must also be the one a freshly opened object
// gives for that address alone, whatever was asked before it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/fixture-dir.h"
#include "tests/lineinfo/inline-source.h"
#include "tests/lineinfo/memory-object.h"

namespace {

using kel_test::sh_quiet_ok;

std::string capture(const std::string &command) {
  return kel_test::sh_output(command);
}

// Inlined chains two deep, a loop, C++ members and templates.
constexpr const char *kInline = line_fixture::inline_chain_source;

constexpr const char kCxx[] = R"(
namespace ns {
struct Widget {
  int v;
  Widget(int x) : v(x * 3) {}
  int get() const { return v * 2; }
};
template <class T> T twice(T x) { return x + x; }
}
int use(int q) { ns::Widget w{q}; return ns::twice(w.get()) + ns::twice(q); }
int start(int q) { return use(q) + use(q + 1); }
)";

// A generated C++ unit of many small functions (members, templates,
// inlined helpers, rows of line 0 at -O1) for a program of that unit and
// a main.
std::string generated_unit(int functions) {
  std::string out = "namespace gen {\n";
  for (int i = 0; i < functions; ++i) {
    const std::string n = std::to_string(i);
    out += "template <class T> struct Box" + n + " { T v; Box" + n +
           "(T x) : v(x * " + std::to_string(i % 7 + 1) +
           ") {} T get() const { return v + " + n + "; } };\n";
    out += "static inline __attribute__((always_inline)) int leaf" + n +
           "(int x) { return x * " + std::to_string(i % 5 + 2) + " + " + n +
           "; }\n";
    out += "__attribute__((noinline)) int fn" + n + "(int x) { Box" + n +
           "<int> b(x); int s = 0; for (int k = 0; k < x; ++k) s += leaf" + n +
           "(k) ^ b.get(); return s; }\n";
    out += "static int helper" + n + "(long y) { return (int)(y * " + n +
           ") + fn" + n + "((int)y); }\n";
    out += "int (*ptr" + n + ")(long) = helper" + n + ";\n";
  }
  out += "}\nint run_all(int x) { int s = 0;\n";
  for (int i = 0; i < functions; ++i)
    out += "  s += gen::ptr" + std::to_string(i) + "(x + " + std::to_string(i) + ");\n";
  return out + "  return s; }\n";
}

constexpr const char kMain[] =
    "int run_all(int);\nint main(int c, char **) { return run_all(c); }\n";

enum class sources {
  c_and_cxx,      // inl.c and w.cpp, linked or inl.c alone
  generated_cxx,  // a generated C++ unit and a main, each compiled apart
  mixed_versions, // inl.c in DWARF 5 (not read), w.cpp in DWARF 4
};

struct config {
  const char *name;
  const char *flags;
  bool link;
  sources kind = sources::c_and_cxx;
};

// Records of "llvm-addr2line -a" style output, by address.
std::map<uint64_t, std::vector<std::string>> split(const std::string &text) {
  std::map<uint64_t, std::vector<std::string>> out;
  std::istringstream in(text);
  std::string line;
  uint64_t current = 0;
  while (std::getline(in, line)) {
    if (line.rfind("0x", 0) == 0)
      out[current = std::strtoull(line.c_str(), nullptr, 16)];
    else
      out[current].push_back(line);
  }
  return out;
}

using memory_object::opened;

using memory_object::messages;
using memory_object::record_message;

class Toolchain : public ::testing::TestWithParam<config> {
 protected:
  void SetUp() override {
    const config &c = GetParam();
    if (!sh_quiet_ok("command -v clang") || !sh_quiet_ok("command -v llvm-addr2line") ||
        !sh_quiet_ok("command -v llvm-objdump"))
      GTEST_SKIP() << "clang or llvm tools missing";
    const std::string dir = kel_test::path(c.name);
    ASSERT_TRUE(sh_quiet_ok("mkdir -p '" + dir + "'"));
    const std::string inl = dir + "/inl.c", cxx = dir + "/w.cpp";
    {
      std::ofstream(inl) << kInline;
      std::ofstream(cxx) << kCxx;
      std::ofstream(dir + "/gen.cpp") << generated_unit(40);
      std::ofstream(dir + "/main.cpp") << kMain;
    }
    bin_ = dir + "/out";
    std::vector<std::string> cmds;
    switch (c.kind) {
      case sources::c_and_cxx:
        if (c.link)
          cmds.push_back(std::string("clang ") + c.flags +
                         " -fuse-ld=lld -nostdlib -Wl,-e,run_outer " + inl +
                         " " + cxx + " -o " + bin_);
        else
          cmds.push_back(std::string("clang -c ") + c.flags + " " + inl +
                         " -o " + bin_);
        break;
      case sources::generated_cxx:
        for (const char *unit : {"gen", "main"})
          cmds.push_back(std::string("clang++ -c ") + c.flags + " " + dir +
                         "/" + unit + ".cpp -o " + dir + "/" + unit + ".o");
        cmds.push_back("clang++ -fuse-ld=lld -nostdlib -Wl,-e,main " + dir +
                       "/gen.o " + dir + "/main.o -o " + bin_);
        break;
      case sources::mixed_versions:
        cmds.push_back("clang -c -g -gdwarf-5 -O2 " + inl + " -o " + dir + "/inl.o");
        cmds.push_back(std::string("clang -c ") + c.flags + " " + cxx + " -o " +
                       dir + "/w.o");
        cmds.push_back("clang -fuse-ld=lld -nostdlib -Wl,-e,run_outer " + dir +
                       "/inl.o " + dir + "/w.o -o " + bin_);
        break;
    }
    for (const std::string &cmd : cmds) ASSERT_TRUE(sh_quiet_ok(cmd)) << cmd;

    const std::string dis = capture("llvm-objdump -d --no-show-raw-insn " + bin_);
    addresses_ = line_fixture::instruction_addresses(dis);
    std::string args;
    for (uint64_t addr : addresses_) {
      char text[24];
      std::snprintf(text, sizeof text, " 0x%llx", static_cast<unsigned long long>(addr));
      args += text;
    }
    ASSERT_GT(addresses_.size(), 20u);
    reference_ = split(capture("llvm-addr2line -a -f -i -e " + bin_ + args));
  }

  // Compares OURS with the reference tool's answer for ADDR; false when
  // the reference is not comparable (no line, or a unit not read).
  bool compare(uint64_t addr, std::vector<std::string> ours) {
    auto it = reference_.find(addr);
    EXPECT_NE(it, reference_.end()) << std::hex << addr;
    if (it == reference_.end()) return false;
    const std::vector<std::string> &ref = it->second;
    for (const std::string &l : ref) {
      if (l.rfind("??:", 0) == 0) return false;
      // The reference reads DWARF 5, which this reader does not.
      if (GetParam().kind == sources::mixed_versions &&
          l.find("inl.c:") != std::string::npos)
        return false;
    }
    for (size_t i = 0; i < ours.size() && i < ref.size(); i += 2)
      if (ref[i] == "??") ours[i] = "??";
    EXPECT_EQ(ours, ref) << "address 0x" << std::hex << addr;
    return true;
  }

  std::string bin_;
  std::vector<uint64_t> addresses_;
  std::map<uint64_t, std::vector<std::string>> reference_;
};

TEST_P(Toolchain, EveryInstructionMatchesTheReferenceTool) {
  opened o(bin_);
  ASSERT_NE(o.obj, nullptr);
  size_t compared = 0;
  for (uint64_t addr : addresses_) {
    const std::vector<std::string> ours = o.lines_at(addr);
    ASSERT_FALSE(ours.empty()) << std::hex << addr;
    compared += compare(addr, ours);
  }
  EXPECT_GT(compared, 10u);
}

// The first lookup of a freshly opened object is the answer for each
// address; the same object asked for every address in shuffled order,
// twice over, and for each address three times running, gives it again.
TEST_P(Toolchain, AnswersDoNotDependOnWhatWasAskedBefore) {
  const kel_error_handler_type saved = kel_set_error_handler(record_message);
  std::map<uint64_t, std::vector<std::string>> fresh;
  size_t compared = 0;
  for (uint64_t addr : addresses_) {
    messages.clear();
    opened o(bin_);
    ASSERT_NE(o.obj, nullptr);
    fresh[addr] = o.lines_at(addr);
    compared += compare(addr, fresh[addr]);
    if (GetParam().kind == sources::mixed_versions)
      EXPECT_NE(messages.find("found dwarf version '5'"), std::string::npos)
          << messages;
  }
  EXPECT_GT(compared, 10u);
  kel_set_error_handler(saved);

  std::vector<uint64_t> order = addresses_;
  std::mt19937 shuffle(7);
  opened o(bin_);
  ASSERT_NE(o.obj, nullptr);
  for (int round = 0; round < 2; ++round) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (uint64_t addr : order)
      EXPECT_EQ(o.lines_at(addr), fresh[addr]) << "round " << round << " address 0x"
                                         << std::hex << addr;
  }
  opened again(bin_);
  ASSERT_NE(again.obj, nullptr);
  for (uint64_t addr : addresses_)
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(again.lines_at(addr), fresh[addr]) << i << " address 0x" << std::hex << addr;
}

const config kConfigs[] = {
    {"exe_dwarf2", "-g -gdwarf-2 -O2", true},
    {"exe_dwarf3", "-g -gdwarf-3 -O2", true},
    {"exe_dwarf4", "-g -gdwarf-4 -O2", true},
    {"exe_dwarf4_O0", "-g -gdwarf-4 -O0", true},
    {"exe_dwarf2_m32", "-g -gdwarf-2 -O2 -m32", true},
    {"exe_dwarf4_m32", "-g -gdwarf-4 -O2 -m32", true},
    {"exe_dwarf4_gz", "-g -gdwarf-4 -O2 -gz", true},
    {"exe_dwarf4_dwarf64", "-g -gdwarf-4 -gdwarf64 -O2", true},
    {"obj_dwarf2", "-g -gdwarf-2 -O2", false},
    {"obj_dwarf4", "-g -gdwarf-4 -O2", false},
    {"obj_dwarf4_m32", "-g -gdwarf-4 -O2 -m32", false},
    {"obj_dwarf4_gz", "-g -gdwarf-4 -O2 -gz", false},
    {"obj_dwarf3_dwarf64", "-g -gdwarf-3 -gdwarf64 -O2", false},
    {"obj_dwarf4_O0", "-g -gdwarf-4 -O0", false},
    {"exe_generated_cxx_O1", "-g -gdwarf-4 -O1", true, sources::generated_cxx},
    {"exe_dwarf5_and_dwarf4", "-g -gdwarf-4 -O2", true, sources::mixed_versions},
};

INSTANTIATE_TEST_SUITE_P(Builds, Toolchain, ::testing::ValuesIn(kConfigs),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
