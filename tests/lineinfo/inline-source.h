// What the toolchain-built line fixtures share: their C source (inlined
// chains two deep under a noinline function, and a loop that calls it from
// the entry point run_outer) and the instruction addresses of a
// disassembly.
#ifndef KEL_TESTS_LINEINFO_INLINE_SOURCE_H
#define KEL_TESTS_LINEINFO_INLINE_SOURCE_H

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace line_fixture {

// The instruction addresses in TEXT, the output of llvm-objdump -d
// --no-show-raw-insn: the hexadecimal number before the colon of each
// indented line.
inline std::vector<uint64_t> instruction_addresses(const std::string &text) {
  std::vector<uint64_t> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && std::isxdigit(static_cast<unsigned char>(line[j]))) ++j;
    if (i == 0 || j == i || j >= line.size() || line[j] != ':') continue;
    out.push_back(std::strtoull(line.substr(i, j - i).c_str(), nullptr, 16));
  }
  return out;
}

inline constexpr const char inline_chain_source[] = R"(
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

}  // namespace line_fixture

#endif  // KEL_TESTS_LINEINFO_INLINE_SOURCE_H
