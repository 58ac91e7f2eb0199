/* Calls between the library's own exported functions go through its
   PLT, which addresses the GOT through %ebx; the protected one is
   called directly.  */
int lib_add(int a, int b) { return a + b; }
__attribute__((visibility("protected"))) int lib_prot(int x) { return x * 3; }
extern int lib_missing(int) __attribute__((weak));
int lib_calls(int x) {
  return lib_add(x, 1) + lib_prot(x) + (lib_missing ? lib_missing(x) : 100);
}
int (*lib_pointer(void))(int, int) { return lib_add; }
