/*
 * Makes its own copies of the classes; 5 gives areas 25 and 30, and adds two to the count.
 */
#include "shapes.h"

void describe_elsewhere(int n) {
  Square<int> q(n);
  Rect<int> r(n, n + 1);
  const Shape *all[] = {&q, &r};
  for (const Shape *s : all) describe(*s);
}
