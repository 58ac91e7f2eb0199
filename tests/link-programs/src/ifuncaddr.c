/* Indirect functions whose addresses code takes: position-independent
   i386 code takes them relative to the GOT, and every address taken of
   one function must be the same one, here in code and in data.  */
#include <stdio.h>

static int impl_three(void) { return 3; }
static int impl_four(void) { return 4; }

static int (*resolve_global(void))(void) { return impl_three; }
static int (*resolve_local(void))(void) { return impl_four; }

int global_fn(void) __attribute__((ifunc("resolve_global")));
static int local_fn(void) __attribute__((ifunc("resolve_local")));

int (*global_in_data)(void) = global_fn;
int (*local_in_data)(void) = local_fn;

/* Volatile, so that the compiler neither calls directly nor compares the
   addresses itself.  */
int (*volatile taken)(void);

int main(void) {
  taken = global_fn;
  int (*g)(void) = taken;
  taken = local_fn;
  int (*l)(void) = taken;
  printf("global %d local %d same %d %d\n", g(), l(), g == global_in_data,
         l == local_in_data);
  return 0;
}
