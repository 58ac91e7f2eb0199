// Repeated walks of one large string hash table.
//
// kel_hash_traverse_ordered visits exactly what kel_hash_traverse visits,
// in the same order, but keeps the order it found in a flat list: while
// the table is not changed between walks, the next walk follows the list,
// fetching the entries well ahead of their visit instead of reading every
// bucket.  One table at a time has a list.  The few entries inserted
// between two walks are put in their places in it; more insertions, or a
// rename, replacement, regrowth, watch or release of the table, drop it.
// A change made by the visitor during a walk is seen at once: the walk goes
// on from the bucket it had reached, as kel_hash_traverse would.
#pragma once

#include "kel/types.h"

void kel_hash_traverse_ordered(kel_hash_table *table,
                               bool (*func)(kel_hash_entry *entry, void *info),
                               void *info);
