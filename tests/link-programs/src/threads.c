/*
 * Runs four threads that each add into their own copy of mine, while main's copy stays 0.
 */
#include <pthread.h>
#include <stdio.h>

static __thread int mine;
static int results[4];

static void *work(void *arg) {
  int n = (int)(long)arg;
  /* Sums 0 to 10 * n, so the threads give 0, 55, 210 and 465. */
  for (int i = 0; i <= n * 10; ++i) mine += i;
  /* Each thread writes a different element, and main reads them only after the joins, so no lock
     is needed. */
  results[n] = mine;
  return NULL;
}

int main(void) {
  pthread_t t[4];
  for (long i = 0; i < 4; ++i) pthread_create(&t[i], NULL, work, (void *)i);
  for (int i = 0; i < 4; ++i) pthread_join(t[i], NULL);
  printf("%d %d %d %d main %d\n", results[0], results[1], results[2],
         results[3], mine);
  return 0;
}
