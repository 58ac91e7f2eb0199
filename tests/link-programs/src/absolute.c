/* Symbols defined by value alone (absvalues.s): code reads them from the
   GOT, data holds pointers to them, and both give the value, wherever a
   position-independent program is loaded.  */
#include <stdio.h>

extern char abs_value[], abs_other[];

char *in_data[] = {abs_value, abs_other};

int main(void) {
  printf("code %#lx %#lx data %#lx %#lx\n", (unsigned long)abs_value,
         (unsigned long)abs_other, (unsigned long)in_data[0],
         (unsigned long)in_data[1]);
  return 0;
}
