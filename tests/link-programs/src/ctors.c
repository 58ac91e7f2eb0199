/*
 * Prints a line from each start-up and exit hook, so the output shows the order in which they run
 * around main.
 */
#include <stdio.h>
#include <stdlib.h>

/* Lower priorities run first, and a constructor without one runs after those that have one. */
__attribute__((constructor(101))) static void first(void) { puts("ctor 101"); }
__attribute__((constructor(202))) static void second(void) { puts("ctor 202"); }
__attribute__((constructor)) static void plain(void) { puts("ctor plain"); }
/* Destructors run in the reverse order, so this one comes after dplain. */
__attribute__((destructor(101))) static void last(void) { puts("dtor 101"); }
__attribute__((destructor)) static void dplain(void) { puts("dtor plain"); }
static void at_exit(void) { puts("atexit"); }

int main(void) {
  atexit(at_exit);
  puts("main");
  return 0;
}
