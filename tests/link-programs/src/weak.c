/*
 * Tests weak references by address before use, printing -1 or -2 when undefined; present yields 9
 * unless overridden.
 */
#include <stdio.h>

extern int missing_function(void) __attribute__((weak));
extern int missing_variable __attribute__((weak));
int present(void) __attribute__((weak));
int present(void) { return 9; }

int main(void) {
  printf("%d %d %d\n", missing_function ? missing_function() : -1,
         &missing_variable ? missing_variable : -2, present());
  return 0;
}
