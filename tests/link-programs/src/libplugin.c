/*
 * Prints when loaded, before plugin_entry can be called; calls persists, so 20 gives 21, then 22.
 */
#include <stdio.h>
static int calls;
__attribute__((constructor)) static void loaded(void) { puts("plugin loaded"); }
int plugin_entry(int x) { return x + ++calls; }
