/*
 * Adds to two of three thread-local integers, then prints what three external getters return.
 */
#include <stdio.h>

__thread int mc_desc = 11;
__thread int mc_le32 = 13;
__thread int mc_gotie = 14;

int desc_get(void);
int le32_get(void);
int gotie_get(void);

int main(void) {
  mc_desc += 100;
  mc_gotie += 200;
  printf("%d %d %d\n", desc_get(), le32_get(), gotie_get());
  return 0;
}
