/*
 * Uses the classes from inside a library; the result includes earlier describe calls on the same
 * counter.
 */
#include "shapes.h"

int lib_shapes(int n) {
  Square<int> q(n);
  describe(q);
  Rect<long> r(n, 2);
  describe(r);
  return shape_count();
}
