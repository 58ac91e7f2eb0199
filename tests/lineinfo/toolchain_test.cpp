// Objects and executables compiled with clang at test time in several
// DWARF versions, both ELF classes, compressed or in 64-bit DWARF: the
// function, file and line of every instruction, with the chain of inlined
// callers, must equal what llvm-addr2line -f -i prints.  Where the
// debugging information names no function, the line reader takes the name
// from the symbol table while llvm-addr2line prints "??"; such names are
// not compared.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/scratch-dir.h"
#include "tests/lineinfo/memory-object.h"

namespace {

using kel_test::scratch_dir;

bool run(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string capture(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

void write(const std::string &path, const char *text) {
  std::ofstream(path) << text;
}

// Inlined chains two deep, a loop, C++ members and templates.
constexpr const char kInline[] = R"(
static inline __attribute__((always_inline)) int leaf(int x) { return x * x + 7; }
static inline __attribute__((always_inline)) int mid(int x) {
  return leaf(x + 1) * 3;
}
__attribute__((noinline)) int outer(int x) { return mid(x) + mid(x * 2); }
int counter;
int run_outer(int n) {
  int s = 0;
  for (int i = 0; i < n; ++i)
    s += outer(i) ^ counter;
  return s;
}
)";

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

struct config {
  const char *name;
  const char *flags;
  bool link;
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

class Toolchain : public ::testing::TestWithParam<config> {};

TEST_P(Toolchain, EveryInstructionMatchesTheReferenceTool) {
  const config &c = GetParam();
  if (!run("command -v clang") || !run("command -v llvm-addr2line") ||
      !run("command -v llvm-objdump"))
    GTEST_SKIP() << "clang or llvm tools missing";
  scratch_dir dir;
  write(dir.file("inl.c"), kInline);
  write(dir.file("w.cpp"), kCxx);
  const std::string bin = dir.file("out");
  std::string cmd;
  if (c.link)
    cmd = std::string("clang ") + c.flags +
          " -fuse-ld=lld -nostdlib -Wl,-e,run_outer " + dir.file("inl.c") +
          " " + dir.file("w.cpp") + " -o " + bin;
  else
    cmd = std::string("clang -c ") + c.flags + " " + dir.file("inl.c") +
          " -o " + bin;
  ASSERT_TRUE(run(cmd)) << cmd;

  const std::string dis = capture("llvm-objdump -d --no-show-raw-insn " + bin);
  std::vector<uint64_t> addresses;
  std::string args;
  {
    std::istringstream in(dis);
    std::string line;
    while (std::getline(in, line)) {
      size_t i = 0;
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && std::isxdigit(static_cast<unsigned char>(line[j]))) ++j;
      if (i == 0 || j == i || j >= line.size() || line[j] != ':') continue;
      addresses.push_back(std::strtoull(line.substr(i, j - i).c_str(), nullptr, 16));
      args += " 0x" + line.substr(i, j - i);
    }
  }
  ASSERT_GT(addresses.size(), 20u);
  const auto reference =
      split(capture("llvm-addr2line -a -f -i -e " + bin + args));

  kel *obj = kel_openr(bin.c_str(), nullptr);
  ASSERT_NE(obj, nullptr);
  obj->flags |= KEL_FLAG_DECOMPRESS;
  ASSERT_TRUE(kel_check_format(obj, kel_format_object));
  kel_symbol **syms = memory_object::symbols(obj);
  size_t compared = 0;
  for (uint64_t addr : addresses) {
    auto it = reference.find(addr);
    ASSERT_NE(it, reference.end());
    const std::vector<std::string> &ref = it->second;
    bool unknown = false;
    for (const std::string &l : ref)
      if (l.rfind("??:", 0) == 0 || (l.size() > 2 && l.compare(l.size() - 2, 2, ":0") == 0))
        unknown = true;
    if (unknown) continue;
    kel_section *sec = nullptr;
    for (kel_section *s = obj->first_section; s != nullptr; s = s->next)
      if ((s->flags & KEL_SEC_ALLOC) != 0 && addr >= s->vma &&
          addr - s->vma < s->size) {
        sec = s;
        break;
      }
    ASSERT_NE(sec, nullptr);
    std::vector<std::string> ours;
    std::istringstream in(memory_object::describe(obj, syms, sec, addr - sec->vma));
    for (std::string l; std::getline(in, l);) ours.push_back(l);
    for (size_t i = 0; i < ours.size() && i < ref.size(); i += 2)
      if (ref[i] == "??") ours[i] = "??";
    EXPECT_EQ(ours, ref) << "address 0x" << std::hex << addr;
    ++compared;
  }
  EXPECT_GT(compared, 10u);
  std::free(syms);
  kel_close(obj);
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
};

INSTANTIATE_TEST_SUITE_P(Builds, Toolchain, ::testing::ValuesIn(kConfigs),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
