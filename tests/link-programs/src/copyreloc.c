/*
 * Writes the library's data directly; the counter goes from 10 to 15 to 16 only if program and
 * library share one copy.
 */
#include <stdio.h>

extern int lib_counter;
extern const char lib_name[];
extern int lib_array[8];
int lib_bump(void);

int main(void) {
  lib_counter += 5;
  int after = lib_bump();
  printf("%s %d %d %d\n", lib_name, lib_counter, after, lib_array[7]);
  return 0;
}
