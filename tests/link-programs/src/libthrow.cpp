/*
 * Throws through two library frames; the caller's catch must recognise lib_error as the same type.
 */
#include "shared.h"

[[gnu::noinline]] static void inner(int code) { throw lib_error{code}; }
void lib_throw(int code) { inner(code); }
