// The string table: offsets handed out in the order names are added,
// equal strings shared on request, all strings written in one pass.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/hash-steps.h"
#include "core/heap.h"
#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/hash.h"
#include "kel/io.h"
#include "kel/target.h"

namespace {

// Lays out a string table: each added string gets a byte offset at once, and the bytes are written
// later in the same order. An add finds or allocates an entry, and append fixes its offset and
// links it to the list from first to last that emit walks. Offsets are promises about what emit
// will write, so the size arithmetic in append and the writing in emit must agree byte for byte.
// The all-ones value marks an entry without an offset and is also what a failed add returns.
constexpr kel_size_type kNoOffset = ~kel_size_type{0};

static_assert(offsetof(kel_stringtab_entry, root) == 0);

kel_stringtab *make_table(bool xcoff) {
  auto *table = static_cast<kel_stringtab *>(kel_malloc(sizeof(kel_stringtab)));
  if (table == nullptr) return nullptr;
  if (!kel_hash_table_init(&table->table, strtab_hash_newfunc,
                           sizeof(kel_stringtab_entry))) {
    std::free(table);
    return nullptr;
  }
  table->size = 0;
  table->first = nullptr;
  table->last = nullptr;
  table->xcoff = xcoff;
  return table;
}

}  // namespace

extern "C" {

KEL_API kel_hash_entry *strtab_hash_newfunc(kel_hash_entry *entry,
                                            kel_hash_table *table,
                                            const char *key) {
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(
        kel_hash_allocate(table, sizeof(kel_stringtab_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = kel_hash_newfunc(entry, table, key);
  if (entry != nullptr) {
    auto *e = reinterpret_cast<kel_stringtab_entry *>(entry);
    // Marks the entry as new; the add functions tell a first sighting from a duplicate by this
    // value alone.
    e->offset = kNoOffset;
    e->next = nullptr;
  }
  return entry;
}

KEL_API kel_stringtab *_kel_stringtab_init(void) { return make_table(false); }

KEL_API kel_stringtab *_kel_xcoff_stringtab_init(void) {
  return make_table(true);
}

KEL_API void _kel_stringtab_free(kel_stringtab *table) {
  if (table == nullptr) return;
  kel_hash_table_free(&table->table);
  std::free(table);
}

}  // extern "C"

namespace {

// Gives ENTRY, new, its offset at the end of the table.
kel_size_type append(kel_stringtab *table, kel_stringtab_entry *entry, size_t len) {
  // The offset is that of the characters, past any length prefix. In an empty xcoff table "ab"
  // gets offset 2 and size becomes 5; "c" then gets offset 7 and size becomes 9.
  entry->offset = table->size;
  table->size += len + 1;
  if (table->xcoff) {
    entry->offset += 2;
    table->size += 2;
  }
  if (table->last == nullptr)
    table->first = entry;
  else
    table->last->next = entry;
  table->last = entry;
  return entry->offset;
}

}  // namespace

extern "C" {

// The given len must equal strlen of the string: append counts with it, while emit measures again,
// and a difference would shift every later offset.
KEL_API kel_size_type _kel_stringtab_add_hashed(kel_stringtab *table, const char *string,
                                                uint64_t hash, size_t len, bool copy) {
  // The prefix counts the terminator, so 65534 characters is the longest string accepted. Testing
  // before the lookup keeps a refused string out of the table.
  if (table->xcoff && len + 1 > 0xffff) {
    kel_set_error(kel_error_bad_value);
    return kNoOffset;
  }
  auto *entry = reinterpret_cast<kel_stringtab_entry *>(
      kel_hash_lookup_hashed(&table->table, string, len, hash, true, copy));
  if (entry == nullptr) return kNoOffset;
  if (entry->offset != kNoOffset) return entry->offset;
  return append(table, entry, len);
}

KEL_API kel_size_type _kel_stringtab_add(kel_stringtab *table,
                                         const char *string, bool hash,
                                         bool copy) {
  const size_t len = std::strlen(string);
  // A length prefix of 16 bits cannot describe a longer string.
  if (table->xcoff && len + 1 > 0xffff) {
    kel_set_error(kel_error_bad_value);
    return kNoOffset;
  }
  kel_stringtab_entry *entry;
  if (hash) {
    entry = reinterpret_cast<kel_stringtab_entry *>(
        kel_hash_lookup(&table->table, string, true, copy));
    if (entry == nullptr) return kNoOffset;
    if (entry->offset != kNoOffset) return entry->offset;
  } else {
    entry = static_cast<kel_stringtab_entry *>(
        kel_hash_allocate(&table->table, sizeof(kel_stringtab_entry)));
    if (entry == nullptr) return kNoOffset;
    if (copy) {
      if (len + 1 > UINT32_MAX) {
        kel_set_error(kel_error_no_memory);
        return kNoOffset;
      }
      char *stored = static_cast<char *>(
          kel_hash_allocate(&table->table, static_cast<unsigned int>(len + 1)));
      if (stored == nullptr) return kNoOffset;
      std::memcpy(stored, string, len + 1);
      string = stored;
    }
    // The entry joins no hash chain, so a later hashed add of the same text gets its own offset.
    // Without copy, the caller's string must stay alive until emit has run.
    entry->root.next = nullptr;
    entry->root.string = string;
    entry->root.hash = 0;
    entry->offset = kNoOffset;
    entry->next = nullptr;
  }
  return append(table, entry, len);
}

KEL_API kel_size_type _kel_stringtab_size(kel_stringtab *table) {
  return table->size;
}

KEL_API bool _kel_stringtab_emit(kel *obj, kel_stringtab *table) {
  // The strings are gathered in blocks and each block written at once.
  constexpr size_t kBlock = 64 * 1024;
  kel_heap_ptr<uint8_t[]> block(static_cast<uint8_t *>(kel_malloc(kBlock)));
  if (block == nullptr) return false;
  size_t used = 0;
  auto flush = [&] {
    const size_t n = used;
    used = 0;
    return n == 0 || kel_bwrite(block.get(), n, obj) == static_cast<kel_file_ptr>(n);
  };
  for (const kel_stringtab_entry *e = table->first; e != nullptr; e = e->next) {
    const char *str = e->root.string;
    const size_t n = std::strlen(str) + 1;
    const size_t need = n + (table->xcoff ? 2 : 0);
    // With 65000 bytes used and 600 needed, 65600 exceeds 65536, so the block is written out
    // first.
    if (used + need > kBlock && !flush()) return false;
    // Such a string always triggered the flush above, so writing it directly keeps the order. In
    // an xcoff table only a string of 65534 characters gets here, needing 65537 bytes.
    if (need > kBlock) {
      if (table->xcoff) {
        uint8_t prefix[2];
        obj->target->put_16(n, prefix);
        if (kel_bwrite(prefix, 2, obj) != 2) return false;
      }
      if (kel_bwrite(str, n, obj) != static_cast<kel_file_ptr>(n)) return false;
      continue;
    }
    if (table->xcoff) {
      obj->target->put_16(n, block.get() + used);
      used += 2;
    }
    std::memcpy(block.get() + used, str, n);
    used += n;
  }
  return flush();
}

}  // extern "C"
