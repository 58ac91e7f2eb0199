/*
 * Opens the library LIBVER names and prints what versioned returns by default, as VER_1 and as
 * VER_2, with -1 for a failed lookup.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

int versioned(void);

int main(void) {
  void *h = dlopen(LIBVER, RTLD_NOW);
  if (h == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 1;
  }
  int (*one)(void) = (int (*)(void))dlvsym(h, "versioned", "VER_1");
  int (*two)(void) = (int (*)(void))dlvsym(h, "versioned", "VER_2");
  printf("default %d v1 %d v2 %d\n", versioned(), one ? one() : -1,
         two ? two() : -1);
  return 0;
}
