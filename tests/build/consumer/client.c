/* A client built only from the installed files: it includes the public
   header, calls into the shared library and reports the version it was
   compiled against.  */
#include <kel.h>
#include <stdio.h>

int main(void) {
  kel_init();
  printf("kel %s\n", KEL_VERSION_STRING);
  return 0;
}
