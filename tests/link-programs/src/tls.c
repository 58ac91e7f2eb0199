/*
 * Changes thread-local variables under each access model and prints them; every model must reach
 * the variable's own initial value, giving "11 22 33 44 5 7".
 */
#include <stdio.h>

__attribute__((tls_model("global-dynamic"))) __thread int tls_gd = 1;
__attribute__((tls_model("local-dynamic"))) static __thread int tls_ld = 2;
__attribute__((tls_model("initial-exec"))) __thread int tls_ie = 3;
__attribute__((tls_model("local-exec"))) __thread int tls_le = 4;
__thread int tls_bss;
/* Zero-initialised, so it takes room in each thread's block but none in the file; main writes the
   last byte to reach its far end. */
__thread char tls_big[4096];

#ifdef WITH_LIB
extern __thread int lib_tls;
extern __attribute__((tls_model("initial-exec"))) __thread int lib_tls_ie;
int *lib_tls_address(void);
#endif

int main(void) {
  tls_gd += 10;
  tls_ld += 20;
  tls_ie += 30;
  tls_le += 40;
  tls_bss += 5;
  tls_big[4095] = 7;
  printf("%d %d %d %d %d %d\n", tls_gd, tls_ld, tls_ie, tls_le, tls_bss,
         tls_big[4095]);
#ifdef WITH_LIB
  lib_tls += 100;
  /* Prints "lib 105 6 1" with libtls.c: the program's addition must show through the address the
     library returns. */
  printf("lib %d %d %d\n", lib_tls, lib_tls_ie, *lib_tls_address() == lib_tls);
#endif
  return 0;
}
