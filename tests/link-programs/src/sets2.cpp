/*
 * The bounds cover the whole program's set, not this unit's member alone: 3 * 10 = 30.
 */
#include "sets.h"

SET_BOUNDS(prog_set)
SET_MEMBER(prog_set, three, 3);

long more_sets() { return prog_set_count() * 10; }
