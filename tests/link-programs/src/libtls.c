/* Each thread has its own copies, so lib_local_value first gives 8 in every thread. */
__thread int lib_tls = 5;
__thread int lib_tls_ie = 6;
static __thread int lib_local = 7;
int *lib_tls_address(void) { return &lib_tls; }
int lib_local_value(void) { return ++lib_local; }
