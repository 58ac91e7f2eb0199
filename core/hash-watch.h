// Watching the existing entries of one string hash table.
//
// While a watch is set, the table tells its watcher about every entry it
// is about to hand out or change: an entry found by a lookup, an entry
// whose chain link a rename or replacement is about to change (both
// before the change), and, with a null entry, a regrowth that is about to
// rechain every entry.  Entries made meanwhile are not reported.  One
// table at a time is watched; setting a null table ends the watch.
#pragma once

#include "kel/types.h"

using kel_hash_watch_fn = void (*)(kel_hash_entry *entry, void *data);

void kel_hash_watch(kel_hash_table *table, kel_hash_watch_fn fn, void *data);
