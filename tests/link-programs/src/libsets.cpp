/*
 * Counts lib_set across both library units: 3 members here plus 300 from lib_more make 303.
 */
#include "sets.h"

SET_BOUNDS(lib_set)
SET_MEMBER(lib_set, four, 4);
long lib_more();

int lib_sets() { return static_cast<int>(lib_set_count() + lib_more()); }
