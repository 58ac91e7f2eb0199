/* The demo's sample input: a small program with code, read-only and
   writable data, a tentative definition (a common symbol when built with
   -fcommon) and an undefined reference, built into an object file and an
   executable.  */
#include <stdio.h>

static const char greeting[] = "hello, world";
int counter = 3;
int shared_total;

static int twice(int x) { return 2 * x; }

int main(void) {
  shared_total = twice(counter);
  printf("%s (%d)\n", greeting, shared_total);
  return 0;
}
