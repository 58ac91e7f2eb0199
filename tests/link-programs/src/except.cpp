/*
 * Throws through several frames and catches in main, with Noisy objects printing as each frame is
 * unwound; with WITH_LIB a second exception comes out of a library.
 */
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared.h"

struct Noisy {
  std::string name;
  explicit Noisy(std::string n) : name(std::move(n)) {}
  ~Noisy() { std::printf("unwind %s\n", name.c_str()); }
};

// Built before main and destroyed after it returns, so its line is the last.
static Noisy global_object("global");

[[gnu::noinline]] static int level3(int x) {
  Noisy n("level3");
  if (x > 2) throw std::runtime_error("deep " + std::to_string(x));
  return x;
}
[[gnu::noinline]] static int level2(int x) { Noisy n("level2"); return level3(x + 1); }
[[gnu::noinline]] static int level1(int x) { Noisy n("level1"); return level2(x + 1); }

int main() {
  try {
    // x grows to 3 on the way down, so level3 throws "deep 3" and the names print from level3 back
    // to level1.
    level1(1);
  } catch (const std::exception &e) {
    std::printf("caught %s\n", e.what());
  }
#ifdef WITH_LIB
  try {
    lib_throw(7);
  } catch (const lib_error &e) {
    std::printf("caught from library %d\n", e.code);
  }
#endif
  std::vector<int> v{3, 1, 2};
  // The sum is 6 here and 12 from except2.cpp.
  std::printf("inline %d %d\n", shared_inline(v), shared_inline_again(v));
  return 0;
}
