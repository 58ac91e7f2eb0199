/*
 * Describes shapes here and in another unit, all on one shared counter.
 */
#include "shapes.h"

int main() {
  Rect<int> r(2, 3);
  Square<int> q(4);
  describe(r);
  describe(q);
  describe_elsewhere(5);
#ifdef WITH_LIB
  std::printf("lib %d\n", lib_shapes(6));
#endif
  // Without the library this is 4, two calls here and two in describe_elsewhere.
  std::printf("count %d\n", shape_count());
  return 0;
}
