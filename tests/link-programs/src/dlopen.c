/*
 * Loads the library PLUGIN names at run time and calls its plugin_entry, with dlclose's result as
 * exit status.
 */
#include <dlfcn.h>
#include <stdio.h>

int main(void) {
  void *h = dlopen(PLUGIN, RTLD_LAZY);
  if (h == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 1;
  }
  int (*entry)(int) = (int (*)(int))dlsym(h, "plugin_entry");
  /* A missing symbol prints -1; libplugin.c gives 20 + 1 = 21. */
  printf("plugin %d\n", entry ? entry(20) : -1);
  return dlclose(h);
}
