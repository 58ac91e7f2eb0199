// The ELF string-table builder: strings are interned through a hash table
// and counted; finalizing drops the unreferenced ones, stores every string
// that is the tail of another kept string inside it, and assigns offsets.
//
// Misuse (wrong state, bad index, unbalanced counts) is reported through
// the assertion handler; where carrying on would touch memory outside the
// table, the operation stops after the report instead.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/hash.h"
#include "kel/io.h"

static_assert(std::is_standard_layout_v<kel_elf_strtab_entry>);
static_assert(offsetof(kel_elf_strtab_entry, root) == 0);
static_assert(std::is_trivially_destructible_v<kel_elf_strtab_entry>);

struct kel_elf_strtab_snapshot {
  uint64_t size;
  // Followed by SIZE reference counts (slot 0 unused).
};

namespace {

constexpr kel_size_type kNoIndex = ~kel_size_type{0};
constexpr uint64_t kInitialSlots = 64;
constexpr const char kSource[] = "elf-strtab";

kel_elf_strtab_entry *entry_of(kel_hash_entry *e) {
  return reinterpret_cast<kel_elf_strtab_entry *>(e);
}

kel_hash_entry *elf_strtab_hash_newfunc(kel_hash_entry *entry,
                                        kel_hash_table *table,
                                        const char *key) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_elf_strtab_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kel_hash_newfunc(entry, table, key);
  if (entry != nullptr) {
    kel_elf_strtab_entry *e = entry_of(entry);
    e->length = 0;
    e->refcount = 0;
    e->u.index = kNoIndex;
  }
  return entry;
}

// The strings of a table are keyed by their own hash, FNV-1a over the
// bytes: the names of large objects are mostly numbered alike (f1, f2, ...,
// f70000), which the shared string hash folds onto few values, making long
// chains of equal hashes that every lookup walks string by string.
kel_hash_entry *strtab_lookup(kel_hash_table *table, const char *key,
                              bool copy) {
  uint64_t hash = 0xcbf29ce484222325u;
  size_t len = 0;
  for (; key[len] != '\0'; ++len) {
    hash ^= static_cast<unsigned char>(key[len]);
    hash *= 0x100000001b3u;
  }
  if (table->buckets != nullptr) {
    for (kel_hash_entry *e =
             table->buckets[static_cast<uint32_t>(hash % table->bucket_count)];
         e != nullptr; e = e->next)
      if (e->hash == hash && std::strcmp(e->string, key) == 0) return e;
  }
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

uint32_t *snapshot_counts(kel_elf_strtab_snapshot *snapshot) {
  return reinterpret_cast<uint32_t *>(snapshot + 1);
}

// Orders strings read backwards: the last characters first, as unsigned
// bytes; a string that is a tail of another sorts before it.  LENGTH holds
// the string length while the table is finalized.
bool tail_less(const kel_elf_strtab_entry *a, const kel_elf_strtab_entry *b) {
  const auto *s1 = reinterpret_cast<const unsigned char *>(a->root.string) +
                   a->length;
  const auto *s2 = reinterpret_cast<const unsigned char *>(b->root.string) +
                   b->length;
  int32_t n = std::min(a->length, b->length);
  while (n-- > 0) {
    const unsigned c1 = *--s1;
    const unsigned c2 = *--s2;
    if (c1 != c2) return c1 < c2;
  }
  return a->length < b->length;
}

// The character DEPTH places from the end of E's string, or -1 past its
// start (a string ends before every longer one with the same tail).
inline int tail_char(const kel_elf_strtab_entry *e, int32_t depth) {
  return depth < e->length
             ? static_cast<unsigned char>(e->root.string[e->length - 1 - depth])
             : -1;
}

// Sorts A[0..N) by tail_less, knowing that all of them share their last
// DEPTH characters: a three-way radix quicksort on the characters read
// backwards, so that long common tails are compared once rather than in
// every comparison.  The largest part is handled by the loop and the two
// smaller ones (each at most half) by recursion, which bounds the stack.
void tail_sort(kel_elf_strtab_entry **a, size_t n, int32_t depth) {
  while (n > 1) {
    if (n < 16) {
      std::sort(a, a + n, tail_less);
      return;
    }
    // Median of three characters as the pivot.
    int p1 = tail_char(a[0], depth);
    int p2 = tail_char(a[n / 2], depth);
    int p3 = tail_char(a[n - 1], depth);
    if (p1 > p2) std::swap(p1, p2);
    if (p2 > p3) std::swap(p2, p3);
    if (p1 > p2) std::swap(p1, p2);
    const int pivot = p2;
    // [0, lt) below, [lt, i) equal, [gt, n) above.
    size_t lt = 0, i = 0, gt = n;
    while (i < gt) {
      const int c = tail_char(a[i], depth);
      if (c < pivot)
        std::swap(a[lt++], a[i++]);
      else if (c > pivot)
        std::swap(a[i], a[--gt]);
      else
        ++i;
    }
    const size_t below = lt, equal = gt - lt, above = n - gt;
    // Strings that end at this depth are complete: nothing to sort on.
    const bool equal_done = pivot < 0;
    if (equal_done || (below >= equal && below >= above)) {
      if (!equal_done) tail_sort(a + lt, equal, depth + 1);
      if (below >= above) {
        tail_sort(a + gt, above, depth);
        n = below;
      } else {
        tail_sort(a, below, depth);
        a += gt;
        n = above;
      }
    } else if (above >= equal) {
      tail_sort(a, below, depth);
      tail_sort(a + lt, equal, depth + 1);
      a += gt;
      n = above;
    } else {
      tail_sort(a, below, depth);
      tail_sort(a + gt, above, depth);
      a += lt;
      n = equal;
      ++depth;
    }
  }
}

// The last eight characters of E's string read backwards, packed so that
// comparing keys compares those characters in tail order; a string's end
// counts as 0, below every character (strings hold no NUL).
inline uint64_t tail_key(const kel_elf_strtab_entry *e) {
  const auto *s = reinterpret_cast<const unsigned char *>(e->root.string);
  const int32_t len = e->length;
  uint64_t key = 0;
  for (int32_t d = 0; d < 8; ++d)
    key = (key << 8) | (d < len ? s[len - 1 - d] : 0u);
  return key;
}

// Sorts A[0..N) by tail_less.  The first eight characters from the end are
// compared as one packed key held next to the entry, which spares most
// comparisons the walk to each string; entries whose keys agree share
// their last eight characters and are sorted on by tail_sort.  The strings
// of a table are distinct, so the order is total and comes out the same
// however it is reached.
bool sort_tails(kel_elf_strtab_entry **a, size_t n) {
  struct keyed {
    uint64_t key;
    kel_elf_strtab_entry *entry;
  };
  keyed *k = static_cast<keyed *>(std::malloc(n * sizeof(keyed)));
  if (k == nullptr) return false;
  for (size_t i = 0; i < n; ++i) k[i] = {tail_key(a[i]), a[i]};
  std::sort(k, k + n, [](const keyed &x, const keyed &y) { return x.key < y.key; });
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && k[j].key == k[i].key) ++j;
    for (size_t m = i; m < j; ++m) a[m] = k[m].entry;
    if (j - i > 1) tail_sort(a + i, j - i, 8);
    i = j;
  }
  std::free(k);
  return true;
}

// Writes bytes through a buffer so that a large table costs a few writes.
class emit_buffer {
 public:
  explicit emit_buffer(kel *obj) : obj_(obj) {}
  ~emit_buffer() { std::free(data_); }
  emit_buffer(const emit_buffer &) = delete;
  emit_buffer &operator=(const emit_buffer &) = delete;

  bool put(const void *bytes, size_t count) {
    if (!ok_) return false;
    if (data_ == nullptr) {
      data_ = static_cast<uint8_t *>(std::malloc(kCapacity));
      if (data_ == nullptr) {
        // Without a buffer, write directly.
        return direct(bytes, count);
      }
    }
    if (count > kCapacity - used_ && !flush()) return false;
    if (count >= kCapacity) return direct(bytes, count);
    std::memcpy(data_ + used_, bytes, count);
    used_ += count;
    return true;
  }

  bool flush() {
    if (!ok_) return false;
    if (used_ != 0 &&
        kel_bwrite(data_, used_, obj_) != static_cast<kel_file_ptr>(used_))
      ok_ = false;
    used_ = 0;
    return ok_;
  }

 private:
  static constexpr size_t kCapacity = 64 * 1024;

  bool direct(const void *bytes, size_t count) {
    if (count != 0 &&
        kel_bwrite(bytes, count, obj_) != static_cast<kel_file_ptr>(count))
      ok_ = false;
    return ok_;
  }

  kel *obj_;
  uint8_t *data_ = nullptr;
  size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace

extern "C" {

KEL_API kel_elf_strtab *_kel_elf_strtab_init(void) {
  auto *table = static_cast<kel_elf_strtab *>(kel_malloc(sizeof(kel_elf_strtab)));
  if (table == nullptr) return nullptr;
  if (!kel_hash_table_init(&table->table, elf_strtab_hash_newfunc,
                           sizeof(kel_elf_strtab_entry))) {
    std::free(table);
    return nullptr;
  }
  table->size = 1;
  table->alloced = kInitialSlots;
  table->sec_size = 0;
  table->array = static_cast<kel_elf_strtab_entry **>(
      kel_malloc2(kInitialSlots, sizeof(kel_elf_strtab_entry *)));
  if (table->array == nullptr) {
    kel_hash_table_free(&table->table);
    std::free(table);
    return nullptr;
  }
  table->array[0] = nullptr;
  return table;
}

KEL_API void _kel_elf_strtab_free(kel_elf_strtab *table) {
  if (table == nullptr) return;
  kel_hash_table_free(&table->table);
  std::free(table->array);
  std::free(table);
}

KEL_API kel_size_type _kel_elf_strtab_add(kel_elf_strtab *table,
                                          const char *string, bool copy) {
  if (*string == '\0') return 0;
  if (table->sec_size != 0) kel_assert(kSource, 153);
  // A table whose index array could not grow has no slots left.
  if (table->array == nullptr) return kNoIndex;
  kel_elf_strtab_entry *entry =
      entry_of(strtab_lookup(&table->table, string, copy));
  if (entry == nullptr) return kNoIndex;
  entry->refcount++;
  if (entry->length == 0) {
    const size_t length = std::strlen(string) + 1;
    if (length > INT32_MAX) {
      // A string this long cannot be described by the entry; refuse it
      // rather than give it a length that reads as a shared suffix.
      kel_assert(kSource, 165);
      entry->refcount--;
      kel_set_error(kel_error_bad_value);
      return kNoIndex;
    }
    if (table->size == table->alloced) {
      const uint64_t slots = table->alloced * 2;
      auto *array = static_cast<kel_elf_strtab_entry **>(kel_realloc_or_free(
          table->array, slots * sizeof(kel_elf_strtab_entry *)));
      table->array = array;
      if (array == nullptr) {
        table->alloced = 0;
        table->size = 0;
        entry->refcount--;
        return kNoIndex;
      }
      table->alloced = slots;
    }
    entry->length = static_cast<int32_t>(length);
    entry->u.index = table->size;
    table->array[table->size++] = entry;
  }
  return entry->u.index;
}

KEL_API void _kel_elf_strtab_addref(kel_elf_strtab *table,
                                    kel_size_type index) {
  if (index == 0 || index == kNoIndex) return;
  if (table->sec_size != 0) kel_assert(kSource, 187);
  if (index >= table->size) {
    kel_assert(kSource, 188);
    return;
  }
  table->array[index]->refcount++;
}

KEL_API void _kel_elf_strtab_delref(kel_elf_strtab *table,
                                    kel_size_type index) {
  if (index == 0 || index == kNoIndex) return;
  if (table->sec_size != 0) kel_assert(kSource, 197);
  if (index >= table->size) {
    kel_assert(kSource, 198);
    return;
  }
  kel_elf_strtab_entry *entry = table->array[index];
  if (entry->refcount == 0) {
    // Going below zero would make the string look referenced again.
    kel_assert(kSource, 199);
    return;
  }
  entry->refcount--;
}

KEL_API unsigned int _kel_elf_strtab_refcount(kel_elf_strtab *table,
                                              kel_size_type index) {
  if (index == 0 || index >= table->size) return 0;
  return table->array[index]->refcount;
}

KEL_API void _kel_elf_strtab_clear_all_refs(kel_elf_strtab *table) {
  for (uint64_t i = 1; i < table->size; ++i) table->array[i]->refcount = 0;
}

KEL_API kel_elf_strtab_snapshot *_kel_elf_strtab_save(kel_elf_strtab *table) {
  const uint64_t count = table->size;
  auto *snapshot = static_cast<kel_elf_strtab_snapshot *>(
      kel_malloc(sizeof(kel_elf_strtab_snapshot) + count * sizeof(uint32_t)));
  if (snapshot == nullptr) return nullptr;
  snapshot->size = count;
  uint32_t *counts = snapshot_counts(snapshot);
  counts[0] = 0;
  for (uint64_t i = 1; i < count; ++i) counts[i] = table->array[i]->refcount;
  return snapshot;
}

KEL_API void _kel_elf_strtab_restore(kel_elf_strtab *table,
                                     kel_elf_strtab_snapshot *snapshot) {
  if (table->sec_size != 0) kel_assert(kSource, 251);
  uint64_t count = snapshot->size;
  if (count > table->size) {
    // A snapshot of another (or a larger) table: restore only the slots
    // that exist.
    kel_assert(kSource, 252);
    count = table->size;
  }
  const uint32_t *counts = snapshot_counts(snapshot);
  for (uint64_t i = 1; i < count; ++i) table->array[i]->refcount = counts[i];
  for (uint64_t i = count < 1 ? 1 : count; i < table->size; ++i) {
    table->array[i]->refcount = 0;
    table->array[i]->length = 0;
  }
  if (count >= 1) table->size = count;
}

KEL_API kel_size_type _kel_elf_strtab_size(kel_elf_strtab *table) {
  return table->sec_size != 0 ? table->sec_size : table->size;
}

KEL_API void _kel_elf_strtab_finalize(kel_elf_strtab *table) {
  const uint64_t count = table->size;
  kel_elf_strtab_entry **work = static_cast<kel_elf_strtab_entry **>(
      count > 1 ? kel_malloc2(count - 1, sizeof(kel_elf_strtab_entry *))
                : nullptr);
  if (work != nullptr) {
    // Gather the referenced strings with their plain lengths.
    size_t n = 0;
    for (uint64_t i = 1; i < count; ++i) {
      kel_elf_strtab_entry *e = table->array[i];
      if (e->refcount != 0) {
        e->length--;
        work[n++] = e;
      } else {
        e->length = 0;
      }
    }
    if (n != 0) {
      if (!sort_tails(work, n)) tail_sort(work, n, 0);
      // Strings that end alike are now neighbours, each tail before the
      // strings it ends; walking back, every tail of the current container
      // goes inside it.
      kel_elf_strtab_entry *container = work[n - 1];
      container->length++;
      for (size_t k = n - 1; k-- > 0;) {
        kel_elf_strtab_entry *e = work[k];
        const int32_t len = e->length;
        e->length = len + 1;
        if (len < container->length - 1 &&
            std::memcmp(e->root.string,
                        container->root.string + (container->length - 1 - len),
                        static_cast<size_t>(len)) == 0) {
          e->u.suffix = container;
          e->length = -e->length;
        } else {
          container = e;
        }
      }
    }
    std::free(work);
  } else {
    for (uint64_t i = 1; i < count; ++i) {
      kel_elf_strtab_entry *e = table->array[i];
      if (e->refcount == 0) e->length = 0;
    }
  }

  // Offsets of the stored strings, in index order.
  uint64_t offset = 1;
  for (uint64_t i = 1; i < count; ++i) {
    kel_elf_strtab_entry *e = table->array[i];
    if (e->refcount != 0 && e->length > 0) {
      e->u.offset = offset;
      offset += static_cast<uint64_t>(e->length);
    }
  }
  table->sec_size = offset;

  // Offsets of the shared tails inside their containers.
  for (uint64_t i = 1; i < count; ++i) {
    kel_elf_strtab_entry *e = table->array[i];
    if (e->refcount != 0 && e->length < 0) {
      const kel_elf_strtab_entry *c = e->u.suffix;
      e->u.offset = c->u.offset + static_cast<uint64_t>(c->length) -
                    static_cast<uint64_t>(-static_cast<int64_t>(e->length));
    }
  }
}

KEL_API kel_size_type _kel_elf_strtab_offset(kel_elf_strtab *table,
                                             kel_size_type index) {
  if (index == 0) return 0;
  if (index >= table->size) {
    kel_assert(kSource, 280);
    return 0;
  }
  if (table->sec_size == 0) kel_assert(kSource, 281);
  kel_elf_strtab_entry *entry = table->array[index];
  if (entry->refcount == 0)
    kel_assert(kSource, 283);
  else
    entry->refcount--;
  return entry->u.offset;
}

KEL_API bool _kel_elf_strtab_emit(kel *obj, kel_elf_strtab *table) {
  emit_buffer out(obj);
  uint64_t written = 1;
  if (!out.put("", 1)) return false;
  for (uint64_t i = 1; i < table->size; ++i) {
    const kel_elf_strtab_entry *e = table->array[i];
    if (e->refcount != 0) kel_assert(kSource, 302);
    if (e->length > 0) {
      if (!out.put(e->root.string, static_cast<size_t>(e->length)))
        return false;
      written += static_cast<uint64_t>(e->length);
    }
  }
  if (!out.flush()) return false;
  if (written != table->sec_size) kel_assert(kSource, 314);
  return true;
}

}  // extern "C"
