/*
 * Holds the exception type that library and program must agree on, and an inline sum defined again
 * in each unit.
 */
#include <vector>

struct lib_error {
  int code;
};
void lib_throw(int code);

inline int shared_inline(const std::vector<int> &v) {
  int s = 0;
  for (int x : v) s += x;
  return s;
}
int shared_inline_again(const std::vector<int> &v);
