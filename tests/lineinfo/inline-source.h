// The C source of the toolchain-built line fixtures: inlined chains two
// deep under a noinline function, and a loop that calls it from the entry
// point run_outer.
#ifndef KEL_TESTS_LINEINFO_INLINE_SOURCE_H
#define KEL_TESTS_LINEINFO_INLINE_SOURCE_H

namespace line_fixture {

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
