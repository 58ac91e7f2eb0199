/*
 * Adds two members to lib_set, yet counts the one in libsets.cpp too: 3 * 100 = 300.
 */
#include "sets.h"

SET_BOUNDS(lib_set)
SET_MEMBER(lib_set, five, 5);
SET_MEMBER(lib_set, six, 6);

long lib_more() { return lib_set_count() * 100; }
