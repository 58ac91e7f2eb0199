/*
 * Counts prog_set from two units: three members in all, so it prints 3 and 30.
 */
#include "sets.h"

SET_BOUNDS(prog_set)
SET_MEMBER(prog_set, one, 1);
SET_MEMBER(prog_set, two, 2);
long more_sets();

int main() {
  std::printf("program %ld %ld\n", prog_set_count(), more_sets());
#ifdef WITH_LIB
  std::printf("library %d\n", lib_sets());
#endif
  return 0;
}
