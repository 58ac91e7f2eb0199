/* Data that copyreloc.c uses directly; lib_bump must increment the same lib_counter the program
   wrote. */
int lib_counter = 10;
const char lib_name[] = "libcopy";
int lib_array[8] = {1, 2, 3, 4, 5, 6, 7, 8};
int lib_bump(void) { return ++lib_counter; }
