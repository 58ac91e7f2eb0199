/* A weak definition, a weak external whose default is this body, used
   here: the use reaches the default unless another unit defines helper.  */
int __attribute__((weak)) helper(int x) { return x + 7; }
int __attribute__((noinline)) mainCRTStartup(void) { return helper(1) * 3; }
