/*
 * Calls an indirect function by name and through a pointer in data, and compares the two
 * addresses, which must be equal.
 */
#include <stdio.h>

static int impl_one(void) { return 1; }
static int impl_two(void) { return 2; }
static int choose(void) { return 2; }

/* Runs while the program is being relocated, so it calls and returns static functions only; choose
   gives 2, which selects impl_two. */
static int (*resolve_pick(void))(void) { return choose() == 1 ? impl_one : impl_two; }
int pick(void) __attribute__((ifunc("resolve_pick")));

int (*pointer)(void) = pick;

#ifdef WITH_LIB
int lib_pick(void);
#endif

int main(void) {
  printf("pick %d pointer %d same %d\n", pick(), pointer(), pointer == pick);
#ifdef WITH_LIB
  printf("lib %d\n", lib_pick());
#endif
  return 0;
}
