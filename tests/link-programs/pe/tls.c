/* The thread-local storage directory a C runtime would provide.  */
#ifdef _WIN64
typedef unsigned long long uptr;
#else
typedef unsigned int uptr;
__asm__(".globl __tls_array\n__tls_array = 44\n");
#endif
/* The loader stores the module's index here, and compiled accesses to thread-local data read it. */
unsigned int _tls_index = 0;
__attribute__((section(".tls"))) char _tls_start = 0;
/* Section pieces are sorted by the text after the $, so this byte lands behind all other .tls data
   and _tls_start before it. */
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;
struct tls_directory {
  uptr start, end, index, callbacks;
  unsigned zero_fill, characteristics;
};
const struct tls_directory _tls_used __attribute__((section(".rdata$T"))) = {
    (uptr)&_tls_start, (uptr)&_tls_end, (uptr)&_tls_index, 0, 0, 0};
