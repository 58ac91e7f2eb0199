// Sizing a string hash table for a number of entries known in advance.
#pragma once

#include <cstdint>

#include "kel/types.h"

// Gives TABLE, while it has no entries, the buckets that COUNT entries
// need without regrowing on the way.  A table with entries, or one that
// already has enough buckets, is left alone; so is one whose new buckets
// cannot be had (it grows as it fills instead).
void kel_hash_reserve(kel_hash_table *table, uint64_t count);
