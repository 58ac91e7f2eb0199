/*
 * Reads a string through a pointer, initialised data and a zeroed array; run without arguments it
 * prints "hello 4 5 63".
 */
#include <stdio.h>
#include <string.h>

static const char *greeting = "hello";
int counter = 3;
static int zeroed[64];

int main(int argc, char **argv) {
  (void)argv;
  for (int i = 0; i < 64; ++i) zeroed[i] += i;
  printf("%s %d %zu %d\n", greeting, counter + argc, strlen(greeting),
         zeroed[63]);
  return 0;
}
