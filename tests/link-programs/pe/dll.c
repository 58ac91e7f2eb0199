/* A small DLL: data, a pointer to it (a base relocation), two functions
   that pe/edata.s exports.  */
int value = 7;
int *pointer = &value;
int get(void) { return *pointer; }
int add(int x) { return x + value; }
