// Inline functions every unit defines again in its own group; one is used
// by kept code, one by nothing.
#include <cstdio>
#include <stdexcept>

[[gnu::noinline]] inline int inline_used(int x) {
  if (x < 0) throw std::runtime_error("negative");
  return x * 7;
}
[[gnu::noinline, gnu::used]] inline int inline_unused(int x) {
  if (x > 1000) throw std::runtime_error("large");
  return x * 8;
}

extern "C" char __start_gc_set[], __stop_gc_set[];
int from_b(int x);
extern "C" int from_c(int x);
