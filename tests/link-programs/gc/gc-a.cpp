/*
 * Calls into all three units, catches an exception thrown from an inline function, and measures
 * the section gc_set, beside functions and data that nothing reads.
 */
#include "gc.h"

__attribute__((used, section("gc_set"))) static char set_a[8] = "set a";
int unused_data_a = 5;
const char unused_rodata_a[] = "never read";

// Code nothing calls: its frames and exception tables go with it.
int unused_a(int x) {
  try {
    return inline_used(x) + from_b(x);
  } catch (const std::exception &) {
    return -1;
  }
}

int main() {
  int r = 0;
  try {
    r = inline_used(2) + from_b(3) + from_c(4);
    inline_used(-1);
  } catch (const std::exception &e) {
    std::printf("caught %s\n", e.what());
  }
  // r stays 14 + 21 + 44 = 79, as the throw comes after the assignment; set_a and set_b make 8 + 4
  // = 12 bytes.
  std::printf("%d %ld\n", r, static_cast<long>(__stop_gc_set - __start_gc_set));
  return 0;
}
