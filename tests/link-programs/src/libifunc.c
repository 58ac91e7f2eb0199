/* lib_pick has no body of its own: the resolver returns lib_impl, so calls give 42. */
static int lib_impl(void) { return 42; }
static int (*resolve_lib(void))(void) { return lib_impl; }
int lib_pick(void) __attribute__((ifunc("resolve_lib")));
