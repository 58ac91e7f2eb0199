// The chained string hash table embedded by every keyed table of the
// library.  Buckets, entries and copied keys all come from the table's own
// pool, so a table is released at once.

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "kel/error.h"
#include "kel/hash.h"
#include "kel/support-objalloc.h"
#include "core/hash-order.h"
#include "core/hash-reserve.h"
#include "core/hash-steps.h"
#include "core/hash-watch.h"

namespace {

// Bucket counts the table grows to: primes near powers of two.
constexpr uint32_t kGrowthSizes[] = {
    31,        61,        127,       251,       509,        1021,
    2039,      4093,      8191,      16381,     32749,      65521,
    131071,    262139,    524287,    1048573,   2097143,    4194301,
    8388593,   16777213,  33554393,  67108859,  134217689,  268435399,
    536870909, 1073741789, 2147483647, 4294967291u};

// Bucket counts a default size is rounded up to.
constexpr uint32_t kDefaultSizes[] = {31,   61,   127,  251,   509,  1021,
                                      2039, 4091, 8191, 16381, 32749};
constexpr uint32_t kLargestDefaultSize = 65537;

constinit uint64_t g_default_size = 4051;

// The hash of KEY and its length.
inline uint64_t hash_string(const char *key, size_t *length) {
  const size_t len = std::strlen(key);
  *length = len;
  return kel_hash_finish(kel_hash_step(0, key, len), len);
}

inline uint32_t bucket_of(uint64_t hash, uint32_t count) {
  return static_cast<uint32_t>(hash % count);
}

// The watched table (hash-watch.h) and its watcher.
kel_hash_table *g_watched = nullptr;
kel_hash_watch_fn g_watch_fn = nullptr;
void *g_watch_data = nullptr;

// The list of kel_hash_traverse_ordered: the entries of ORDER_TABLE in
// walk order, valid while the table has the recorded shape.
struct walk_order {
  const kel_hash_table *table = nullptr;
  const kel_hash_table *owner = nullptr;  // of the list's memory
  kel_hash_entry **buckets = nullptr;
  uint32_t bucket_count = 0;
  uint32_t entry_count = 0;
  kel_hash_entry **entries = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  bool walking = false;  // a walk of the table is going on
  uint32_t inserted = 0;  // entries put in the list since it was last walked
};
constinit walk_order g_order;

// Entries put in the list one by one before it is made again instead: each
// costs a move of the list's tail.
constexpr uint32_t kListInsertions = 64;

// Drops the list when it belongs to TABLE, which is about to change.
inline void drop_order(const kel_hash_table *table) {
  if (table == g_order.table) [[unlikely]]
    g_order.table = nullptr;
}

// Puts ENTRY, just pushed at the head of bucket INDEX of TABLE, in the
// list: before the entries of that bucket and of the buckets after it.  A
// walk going on, or too many such entries, drop the list instead.
void note_insertion(kel_hash_table *table, kel_hash_entry *entry, uint32_t index) {
  if (g_order.walking || g_order.inserted >= kListInsertions ||
      g_order.count == g_order.capacity ||
      g_order.entry_count + 1 != table->entry_count) {
    g_order.table = nullptr;
    return;
  }
  kel_hash_entry **list = g_order.entries;
  size_t lo = 0;
  size_t hi = g_order.count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (bucket_of(list[mid]->hash, table->bucket_count) < index)
      lo = mid + 1;
    else
      hi = mid;
  }
  std::memmove(list + lo + 1, list + lo, (g_order.count - lo) * sizeof *list);
  list[lo] = entry;
  g_order.count += 1;
  g_order.entry_count = table->entry_count;
  g_order.inserted += 1;
}

// The cache lines of an entry of TABLE that a walk fetches ahead of each
// visit: the whole entry, up to four lines (the link tables' visitors read
// well past the first line).
inline unsigned int entry_lines(const kel_hash_table *table) {
  const unsigned int size = table->entry_size < 256 ? table->entry_size : 256;
  return (size + 63) / 64;
}

// Fetches LINES cache lines of entry E ahead of its visit.
inline void prefetch_entry(unsigned int lines, const kel_hash_entry *e) {
  const auto *bytes = reinterpret_cast<const char *>(e);
  switch (lines) {
    case 4:
      __builtin_prefetch(bytes + 192);
      [[fallthrough]];
    case 3:
      __builtin_prefetch(bytes + 128);
      [[fallthrough]];
    case 2:
      __builtin_prefetch(bytes + 64);
      [[fallthrough]];
    default:
      __builtin_prefetch(bytes);
  }
}

bool walk_buckets(kel_hash_table *table, uint32_t bucket, kel_hash_entry *after,
                  bool (*func)(kel_hash_entry *, void *), void *info, bool record);

inline void tell_watcher(kel_hash_table *table, kel_hash_entry *entry) {
  if (table == g_watched) [[unlikely]]
    g_watch_fn(entry, g_watch_data);
}

// Tells the watcher about the entry whose chain link LINK is, unless it
// is a bucket slot.
inline void tell_watcher_link(kel_hash_table *table, kel_hash_entry **link) {
  if (table != g_watched) [[likely]]
    return;
  if (link >= table->buckets && link < table->buckets + table->bucket_count)
    return;
  // The link is the first word of its entry.
  g_watch_fn(reinterpret_cast<kel_hash_entry *>(link), g_watch_data);
}

// Moves the table to the next larger bucket count.  Failure is silent: the
// table is frozen and keeps working with longer chains.
void grow(kel_hash_table *table) {
  const uint32_t old_count = table->bucket_count;
  const uint32_t *next =
      std::upper_bound(std::begin(kGrowthSizes), std::end(kGrowthSizes), old_count);
  if (next == std::end(kGrowthSizes)) {
    table->frozen = 1;
    return;
  }
  const uint32_t new_count = *next;
  size_t bytes;
  if (__builtin_mul_overflow(static_cast<size_t>(new_count), sizeof(kel_hash_entry *),
                             &bytes)) {
    table->frozen = 1;
    return;
  }
  auto **buckets = static_cast<kel_hash_entry **>(objalloc_alloc(table->pool, bytes));
  if (buckets == nullptr) {
    table->frozen = 1;
    return;
  }
  std::memset(buckets, 0, bytes);
  tell_watcher(table, nullptr);
  drop_order(table);

  kel_hash_entry **old = table->buckets;
  // The entries lie in the pool in the order they were made, not in the
  // buckets' order: the heads of the buckets a little ahead are fetched
  // while the current ones are moved.
  constexpr uint32_t ahead = 16;
  for (uint32_t i = 0; i < old_count; ++i) {
    if (i + ahead < old_count && old[i + ahead] != nullptr)
      __builtin_prefetch(old[i + ahead]);
    kel_hash_entry *chain = old[i];
    while (chain != nullptr) {
      // The run of entries that share the head's hash moves as one piece,
      // keeping its order.
      kel_hash_entry *head = chain;
      kel_hash_entry *tail = head;
      while (tail->next != nullptr && tail->next->hash == head->hash) tail = tail->next;
      chain = tail->next;
      const uint32_t index = bucket_of(head->hash, new_count);
      tail->next = buckets[index];
      buckets[index] = head;
    }
  }
  table->buckets = buckets;
  table->bucket_count = new_count;
}

// Makes the pool and the zeroed buckets of a table declared without them.
bool make_buckets(kel_hash_table *table) {
  if (table->bucket_count == 0) table->bucket_count = 1;
  const size_t bytes =
      static_cast<size_t>(table->bucket_count) * sizeof(kel_hash_entry *);
  if (table->pool == nullptr) table->pool = objalloc_create();
  if (table->pool != nullptr)
    table->buckets =
        static_cast<kel_hash_entry **>(objalloc_alloc(table->pool, bytes));
  if (table->buckets == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  std::memset(table->buckets, 0, bytes);
  return true;
}

}  // namespace

void kel_hash_watch(kel_hash_table *table, kel_hash_watch_fn fn, void *data) {
  // The watcher may put the table back as it was, behind its back.
  drop_order(g_watched);
  drop_order(table);
  g_watched = fn != nullptr ? table : nullptr;
  g_watch_fn = fn;
  g_watch_data = data;
}

void kel_hash_reserve(kel_hash_table *table, uint64_t count) {
  if (table->entry_count != 0 || table->frozen) return;
  // A table grows past three quarters full.
  const uint64_t wanted = count + count / 3 + 1;
  const uint32_t *size =
      std::lower_bound(std::begin(kGrowthSizes), std::end(kGrowthSizes), wanted);
  if (size == std::end(kGrowthSizes) || *size <= table->bucket_count) return;
  if (table->buckets == nullptr) {
    // The buckets come with the first entry.
    table->bucket_count = *size;
    return;
  }
  const size_t bytes = static_cast<size_t>(*size) * sizeof(kel_hash_entry *);
  auto **buckets = static_cast<kel_hash_entry **>(objalloc_alloc(table->pool, bytes));
  if (buckets == nullptr) return;
  std::memset(buckets, 0, bytes);
  tell_watcher(table, nullptr);
  table->buckets = buckets;
  table->bucket_count = *size;
}

extern "C" {

KEL_API uint64_t kel_hash_hash(const char *string, size_t *length) {
  size_t len;
  const uint64_t hash = hash_string(string, &len);
  if (length != nullptr) *length = len;
  return hash;
}

KEL_API bool kel_hash_table_init_n(kel_hash_table *table,
                                   kel_hash_newfunc_type newfunc,
                                   unsigned int entry_size,
                                   unsigned int bucket_count) {
  drop_order(table);
  if (bucket_count == 0) bucket_count = 1;
  const size_t bytes = static_cast<size_t>(bucket_count) * sizeof(kel_hash_entry *);
  table->pool = objalloc_create();
  if (table->pool == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  table->buckets = static_cast<kel_hash_entry **>(objalloc_alloc(table->pool, bytes));
  if (table->buckets == nullptr) {
    objalloc_free(table->pool);
    table->pool = nullptr;
    kel_set_error(kel_error_no_memory);
    return false;
  }
  std::memset(table->buckets, 0, bytes);
  table->newfunc = newfunc;
  table->bucket_count = bucket_count;
  table->entry_count = 0;
  table->entry_size = entry_size;
  table->frozen = 0;
  return true;
}

KEL_API bool kel_hash_table_init(kel_hash_table *table,
                                 kel_hash_newfunc_type newfunc,
                                 unsigned int entry_size) {
  return kel_hash_table_init_n(table, newfunc, entry_size,
                               static_cast<unsigned int>(g_default_size));
}

KEL_API void kel_hash_table_free(kel_hash_table *table) {
  drop_order(table);
  if (table == g_order.owner) {
    std::free(g_order.entries);
    g_order = walk_order{};
  }
  if (table->pool != nullptr) objalloc_free(table->pool);
  table->pool = nullptr;
  table->buckets = nullptr;
  table->entry_count = 0;
}

KEL_API kel_hash_entry *kel_hash_lookup(kel_hash_table *table, const char *key,
                                        bool create, bool copy) {
  size_t len;
  const uint64_t hash = hash_string(key, &len);
  return kel_hash_lookup_hashed(table, key, len, hash, create, copy);
}

KEL_API kel_hash_entry *kel_hash_insert(kel_hash_table *table, const char *key,
                                        uint64_t hash) {
  if (table->buckets == nullptr) {
    drop_order(table);
    if (!make_buckets(table)) return nullptr;
  }
  kel_hash_entry *entry = table->newfunc(nullptr, table, key);
  if (entry == nullptr) return nullptr;
  entry->string = key;
  entry->hash = hash;
  const uint32_t index = bucket_of(hash, table->bucket_count);
  entry->next = table->buckets[index];
  table->buckets[index] = entry;
  table->entry_count += 1;
  if (table == g_order.table) [[unlikely]]
    note_insertion(table, entry, index);
  if (!table->frozen &&
      table->entry_count > static_cast<uint64_t>(table->bucket_count) * 3 / 4)
    grow(table);
  return entry;
}

KEL_API void kel_hash_rename(kel_hash_table *table, const char *new_key,
                             kel_hash_entry *entry) {
  kel_hash_entry **link = &table->buckets[bucket_of(entry->hash, table->bucket_count)];
  while (*link != entry) {
    if (*link == nullptr) _kel_abort("hash", __LINE__, "kel_hash_rename");
    link = &(*link)->next;
  }
  tell_watcher_link(table, link);
  tell_watcher(table, entry);
  drop_order(table);
  *link = entry->next;
  size_t len;
  entry->string = new_key;
  entry->hash = hash_string(new_key, &len);
  const uint32_t index = bucket_of(entry->hash, table->bucket_count);
  entry->next = table->buckets[index];
  table->buckets[index] = entry;
}

KEL_API void kel_hash_replace(kel_hash_table *table, kel_hash_entry *old_entry,
                              kel_hash_entry *new_entry) {
  kel_hash_entry **link =
      &table->buckets[bucket_of(old_entry->hash, table->bucket_count)];
  while (*link != old_entry) {
    if (*link == nullptr) _kel_abort("hash", __LINE__, "kel_hash_replace");
    link = &(*link)->next;
  }
  tell_watcher_link(table, link);
  drop_order(table);
  *link = new_entry;
}

KEL_API void *kel_hash_allocate(kel_hash_table *table, unsigned int size) {
  void *block = objalloc_alloc(table->pool, size);
  if (block == nullptr && size != 0) kel_set_error(kel_error_no_memory);
  return block;
}

KEL_API kel_hash_entry *kel_hash_newfunc(kel_hash_entry *entry,
                                         kel_hash_table *table, const char *) {
  if (entry == nullptr)
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_hash_entry)));
  return entry;
}

KEL_API void kel_hash_traverse(kel_hash_table *table,
                               bool (*func)(kel_hash_entry *, void *),
                               void *info) {
  if (table->buckets == nullptr) return;
  table->frozen = 1;
  walk_buckets(table, 0, nullptr, func, info, false);
  table->frozen = 0;
}

KEL_API uint64_t kel_hash_set_default_size(uint64_t requested) {
  const uint32_t *size =
      std::lower_bound(std::begin(kDefaultSizes), std::end(kDefaultSizes), requested);
  g_default_size = size == std::end(kDefaultSizes) ? kLargestDefaultSize : *size;
  return g_default_size;
}

}  // extern "C"

kel_hash_entry *kel_hash_lookup_hashed(kel_hash_table *table, const char *key,
                                       size_t len, uint64_t hash, bool create,
                                       bool copy) {
  if (table->buckets == nullptr) {
    // A table without entries yet may not have its buckets either.
    if (!create || !make_buckets(table)) return nullptr;
  }
  for (kel_hash_entry *e = table->buckets[bucket_of(hash, table->bucket_count)];
       e != nullptr; e = e->next) {
    if (e->hash == hash && std::strcmp(e->string, key) == 0) {
      tell_watcher(table, e);
      return e;
    }
  }
  if (!create) return nullptr;
  if (copy) {
    if (len + 1 > UINT32_MAX) {
      kel_set_error(kel_error_no_memory);
      return nullptr;
    }
    char *stored = static_cast<char *>(
        kel_hash_allocate(table, static_cast<unsigned int>(len + 1)));
    if (stored == nullptr) return nullptr;
    std::memcpy(stored, key, len + 1);
    key = stored;
  }
  return kel_hash_insert(table, key, hash);
}

namespace {

// Walks the buckets from BUCKET on, starting within it after entry AFTER
// when that is not null; records the entries visited when RECORD is set.
// False when FUNC stopped the walk.
bool walk_buckets(kel_hash_table *table, uint32_t bucket, kel_hash_entry *after,
                  bool (*func)(kel_hash_entry *, void *), void *info,
                  bool record) {
  // The entries lie in the pool in the order they were made, not in the
  // buckets' order: the heads of the buckets a little ahead are fetched
  // while the current ones are visited.
  constexpr uint32_t ahead = 16;
  const unsigned int lines = entry_lines(table);
  for (uint32_t i = bucket; i < table->bucket_count; ++i) {
    if (i + ahead < table->bucket_count && table->buckets[i + ahead] != nullptr)
      prefetch_entry(lines, table->buckets[i + ahead]);
    kel_hash_entry *e = table->buckets[i];
    if (after != nullptr) {
      e = after->next;
      after = nullptr;
    }
    for (; e != nullptr; e = e->next) {
      if (record) {
        if (g_order.count == g_order.capacity) {
          const size_t grown = g_order.capacity != 0 ? 2 * g_order.capacity : 1024;
          auto *more = static_cast<kel_hash_entry **>(
              std::realloc(g_order.entries, grown * sizeof(kel_hash_entry *)));
          if (more == nullptr) {
            // No list this time; the walk itself goes on.
            record = false;
            g_order.table = nullptr;
          } else {
            g_order.entries = more;
            g_order.capacity = grown;
          }
        }
        if (record) g_order.entries[g_order.count++] = e;
      }
      if (!func(e, info)) return false;
      // A visitor that changed the table ends the list being made.
      if (record && g_order.table != table) record = false;
    }
  }
  return true;
}

}  // namespace

void kel_hash_traverse_ordered(kel_hash_table *table,
                               bool (*func)(kel_hash_entry *, void *),
                               void *info) {
  if (table->buckets == nullptr) return;
  const unsigned int was_frozen = table->frozen;
  table->frozen = 1;
  if (g_order.walking) {
    // A walk within a walk (a visitor walking again) goes by the buckets
    // and leaves the list, which the outer walk may be following or
    // making, alone.
    walk_buckets(table, 0, nullptr, func, info, false);
    table->frozen = was_frozen;
    return;
  }
  g_order.walking = true;
  if (g_order.table == table && g_order.buckets == table->buckets &&
      g_order.bucket_count == table->bucket_count &&
      g_order.entry_count == table->entry_count) {
    g_order.inserted = 0;
    // Far enough ahead for the entry to arrive before its visit.
    constexpr size_t ahead = 32;
    const unsigned int lines = entry_lines(table);
    kel_hash_entry **list = g_order.entries;
    const size_t count = g_order.count;
    for (size_t i = 0; i < count; ++i) {
      if (i + ahead < count) prefetch_entry(lines, list[i + ahead]);
      kel_hash_entry *e = list[i];
      if (!func(e, info)) break;
      if (g_order.table != table) {
        // The visitor changed the table (the list may be gone): on by the
        // buckets from where the walk stands.  The visitor may not move
        // the entry it was given, and the table cannot regrow meanwhile.
        walk_buckets(table, bucket_of(e->hash, table->bucket_count), e, func,
                     info, false);
        break;
      }
    }
  } else {
    g_order.table = table;
    if (g_order.owner != table) {
      std::free(g_order.entries);
      g_order.entries = nullptr;
      g_order.capacity = 0;
      g_order.owner = table;
    }
    g_order.buckets = table->buckets;
    g_order.bucket_count = table->bucket_count;
    g_order.entry_count = table->entry_count;
    g_order.count = 0;
    g_order.inserted = 0;
    // A walk that is stopped early leaves no list.
    if (!walk_buckets(table, 0, nullptr, func, info, true)) g_order.table = nullptr;
  }
  g_order.walking = false;
  table->frozen = was_frozen;
}
