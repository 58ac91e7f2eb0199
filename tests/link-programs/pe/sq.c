/* Bodies for the ops table of prog.c, where 4 gives 16 and 5 gives 10. */
int square(int x) { return x * x; }
int twice(int x) { return x + x; }
