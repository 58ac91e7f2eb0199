/*
 * Calls libpic32.c directly and through pointers; with both weak functions undefined it prints "5
 * 121 1 13 -1".
 */
#include <stdio.h>

int lib_add(int a, int b);
int lib_calls(int x);
int (*lib_pointer(void))(int, int);
extern int lib_missing_too(void) __attribute__((weak));

int main(void) {
  int (*p)(int, int) = lib_add;
  /* The third value is 1 only if program and library see one address for lib_add. */
  printf("%d %d %d %d %d\n", lib_add(2, 3), lib_calls(5),
         p == lib_pointer(), lib_pointer()(6, 7),
         lib_missing_too ? lib_missing_too() : -1);
  return 0;
}
