/* A C unit: a used function with its data, an unused one, a
   zero-initialised array nothing reads.  */
static int counter_c = 40;
int unused_bss_c[64];

int from_c(int x) { return x + counter_c; }
int unused_c(int x) { return x * unused_bss_c[x & 63]; }
