// Section merging: the entities of the mergeable sections of a link that
// share their properties and output section form a group; identical
// entities, and strings that are the tail of longer ones, are kept once,
// each section shrinks to what it keeps, offsets into the sections as they
// were are mapped to their new places, and the kept entities are written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "core/file-range.h"
#include "core/link/link-internal.h"
#include "kel/elf-backend.h"

using namespace kel_link;

struct kel_merge_hash_entry {
  kel_hash_entry root;
  uint32_t length;
  uint32_t alignment;
  union {
    kel_vma out_offset;
    kel_merge_hash_entry *suffix_of;
  } u;
  kel_merge_sec_info *owner_info;
  kel_merge_hash_entry *next;
};

// Where an entity of a section starts and the table's record of it.
struct kel_merge_sec_entity {
  uint64_t offset;
  kel_merge_hash_entry *entry;
};

// A slot of a group's index: the upper half of an entry's hash and its
// length, checked before the entry itself is read.
struct kel_merge_slot {
  uint32_t tag;
  uint32_t length;
  kel_merge_hash_entry *entry;
};

// A group's entries, kept in its table's pool in the order they were
// first seen, and their index: open addressing on the hashes, at most
// half full.
struct kel_merge_hash {
  kel_hash_table table;
  uint64_t entry_count;
  kel_merge_hash_entry *first;
  kel_merge_hash_entry *last;
  uint32_t entity_size;
  uint32_t strings;
  kel_merge_slot *slots;
  uint64_t slot_mask;
  uint64_t slots_used;
};

namespace {

constexpr uint64_t kFirstSlots = 4096;

inline uint32_t slot_tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

// Doubles the index; false when the memory is not there.
bool grow_slots(kel_merge_hash *table) {
  const uint64_t count = (table->slot_mask + 1) * 2;
  auto *slots = static_cast<kel_merge_slot *>(calloc(count, sizeof(kel_merge_slot)));
  if (slots == nullptr) {
    kel_set_error(kel_error_no_memory);
    return false;
  }
  const uint64_t mask = count - 1;
  for (uint64_t i = 0; i <= table->slot_mask; ++i) {
    const kel_merge_slot &old = table->slots[i];
    if (old.entry == nullptr) continue;
    uint64_t j = old.entry->root.hash & mask;
    while (slots[j].entry != nullptr) j = (j + 1) & mask;
    slots[j] = old;
  }
  free(table->slots);
  table->slots = slots;
  table->slot_mask = mask;
  return true;
}

// The hash of the N bytes at P, two words at a time, then the last one
// to fifteen bytes (read in loads of a fixed size, which may overlap), then
// the length.  Only this table uses it: where its entities are placed does
// not follow from it.
inline uint64_t mix_word(uint64_t hash, uint64_t w) {
  hash = (hash ^ w) * 0xff51afd7ed558ccdu;
  return hash ^ (hash >> 32);
}

inline uint64_t hash_bytes(const unsigned char *p, uint64_t n) {
  uint64_t hash = 0x9e3779b97f4a7c15u;
  const uint64_t total = n;
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t a, b;
    memcpy(&a, p, 8);
    memcpy(&b, p + 8, 8);
    hash = (hash ^ a) * 0xff51afd7ed558ccdu;
    hash = (hash ^ (hash >> 29) ^ b) * 0xc4ceb9fe1a85ec53u;
    hash ^= hash >> 32;
  }
  if (n >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    hash = mix_word(hash, w);
    p += 8;
    n -= 8;
  }
  if (n != 0) {
    uint64_t w;
    if (n >= 4) {
      uint32_t lo, hi;
      memcpy(&lo, p, 4);
      memcpy(&hi, p + n - 4, 4);
      w = (uint64_t{hi} << 32) | lo;
    } else {
      w = uint64_t{p[0]} | uint64_t{p[n / 2]} << 8 | uint64_t{p[n - 1]} << 16;
    }
    hash = (hash ^ w) * 0xc4ceb9fe1a85ec53u;
    hash ^= hash >> 29;
  }
  return mix_word(hash, total);
}

// The length of the entity at KEY, its terminator included for strings.
uint64_t entity_length(const kel_merge_hash *table, const char *key) {
  const auto *s = reinterpret_cast<const unsigned char *>(key);
  uint64_t len;
  const uint32_t e = table->entity_size;
  if (table->strings) {
    if (e == 1) {
      len = strlen(key) + 1;
    } else {
      uint64_t n = 0;
      for (;; ++n) {
        const unsigned char *p = s + n * e;
        bool zero = true;
        for (uint32_t i = 0; i < e; ++i)
          if (p[i] != 0) zero = false;
        if (zero) break;
      }
      len = (n + 1) * e;
    }
  } else {
    len = e;
  }
  return len;
}

// The entry of the LEN bytes at KEY, whose hash is HASH, made when CREATE
// and missing (or held with a smaller alignment than ALIGNMENT).
kel_merge_hash_entry *find_entity(kel_merge_hash *table, const char *key,
                                  uint64_t len, uint64_t hash,
                                  unsigned int alignment, bool create) {
  const uint32_t tag = slot_tag(hash);
  const uint64_t mask = table->slot_mask;
  uint64_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    kel_merge_slot &slot = table->slots[i];
    if (slot.entry == nullptr) break;
    if (slot.tag != tag || slot.length != len ||
        memcmp(slot.entry->root.string, key, len) != 0)
      continue;
    kel_merge_hash_entry *m = slot.entry;
    if (m->alignment >= alignment) return m;
    if (!create) return nullptr;
    // A copy that needs a larger alignment takes this one's place.
    m->length = 0;
    m->alignment = 0;
    break;
  }
  if (!create) return nullptr;
  auto *m = static_cast<kel_merge_hash_entry *>(
      kel_hash_allocate(&table->table, sizeof(kel_merge_hash_entry)));
  if (m == nullptr) return nullptr;
  m->root.next = nullptr;
  m->root.string = key;
  m->root.hash = hash;
  m->length = static_cast<uint32_t>(len);
  m->alignment = alignment;
  m->u.out_offset = 0;
  m->owner_info = nullptr;
  m->next = nullptr;
  kel_merge_slot &slot = table->slots[i];
  if (slot.entry == nullptr) ++table->slots_used;
  slot = {tag, static_cast<uint32_t>(len), m};
  if (table->slots_used * 2 > table->slot_mask + 1 && !grow_slots(table))
    return nullptr;
  return m;
}

kel_merge_hash_entry *sec_merge_hash_lookup(kel_merge_hash *table,
                                            const char *key,
                                            unsigned int alignment,
                                            bool create) {
  const uint64_t len = entity_length(table, key);
  if (len > UINT32_MAX) return nullptr;
  return find_entity(table, key, len,
                     hash_bytes(reinterpret_cast<const unsigned char *>(key), len),
                     alignment, create);
}

kel_merge_hash_entry *sec_merge_add(kel_merge_hash *table, const char *key,
                                    uint64_t len, uint64_t hash,
                                    unsigned int alignment,
                                    kel_merge_sec_info *secinfo) {
  kel_merge_hash_entry *entry =
      find_entity(table, key, len, hash, alignment, true);
  if (entry == nullptr) return nullptr;
  if (entry->owner_info == nullptr) {
    ++table->entry_count;
    entry->owner_info = secinfo;
    if (table->first == nullptr)
      table->first = entry;
    else
      table->last->next = entry;
    table->last = entry;
  }
  return entry;
}

kel_merge_hash *sec_merge_init(uint32_t entity_size, bool strings) {
  auto *table = static_cast<kel_merge_hash *>(calloc(1, sizeof(kel_merge_hash)));
  if (table == nullptr) {
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  // The table serves as the pool of the entries and records; the index
  // is the group's own.
  table->slots = static_cast<kel_merge_slot *>(
      calloc(kFirstSlots, sizeof(kel_merge_slot)));
  if (table->slots == nullptr) {
    free(table);
    kel_set_error(kel_error_no_memory);
    return nullptr;
  }
  table->slot_mask = kFirstSlots - 1;
  if (!kel_hash_table_init_n(&table->table, kel_hash_newfunc,
                             sizeof(kel_merge_hash_entry), 1)) {
    free(table->slots);
    free(table);
    return nullptr;
  }
  table->entity_size = entity_size;
  table->strings = strings;
  return table;
}

void clear_owner_slots(kel_merge_sec_info *list) {
  for (kel_merge_sec_info *s = list; s != nullptr; s = s->next)
    if (s->owner_slot != nullptr) *s->owner_slot = nullptr;
}

// An entity of a section about to be added: where it starts, its hash,
// length and the alignment it needs.
struct pending_entity {
  uint64_t offset;
  uint64_t hash;
  uint32_t length;
  uint32_t alignment;
};

// Adds a section's entities to its group's table, keeping where each
// starts in the section for the offset mapping; false on failure.  The
// entities are found first, then added with the buckets of those a little
// ahead fetched meanwhile (the table is far larger than the caches).
bool record_section(kel_merge_sec_info *secinfo,
                    std::vector<pending_entity> &pending) {
  kel_section *sec = secinfo->section;
  kel_merge_hash *table = secinfo->merge_table;
  const uint32_t e = table->entity_size;
  const uint64_t a = uint64_t{1} << sec->alignment_power;
  const auto *contents = reinterpret_cast<const char *>(secinfo->bytes);
  const auto *bytes = secinfo->bytes;
  const uint64_t size = sec->raw_size;
  pending.clear();
  auto note = [&](uint64_t p, unsigned int align) {
    const uint64_t len = entity_length(table, contents + p);
    if (len > UINT32_MAX) return uint64_t{0};
    pending.push_back({p, hash_bytes(bytes + p, len),
                       static_cast<uint32_t>(len), align});
    return len;
  };
  if (table->strings && e == 1) {
    bool nul = false;
    uint64_t p = 0;
    while (p < size) {
      uint64_t align = p == 0 ? a : (p & (~p + 1));
      if (align > a) align = a;
      const uint64_t len = strlen(contents + p) + 1;
      if (len > UINT32_MAX) return false;
      pending.push_back({p, hash_bytes(bytes + p, len),
                         static_cast<uint32_t>(len),
                         static_cast<uint32_t>(align)});
      p += len;
      for (; p < size && bytes[p] == 0; ++p)
        if (!nul && (p & (a - 1)) == 0) {
          nul = true;
          pending.push_back({p, hash_bytes(bytes + p, 1), 1,
                             static_cast<uint32_t>(a)});
        }
    }
  } else if (table->strings) {
    bool nul = false;
    uint64_t p = 0;
    while (p < size) {
      uint64_t align = p == 0 ? a : (p & (~p + 1));
      if (align > a) align = a;
      const uint64_t len = note(p, static_cast<unsigned int>(align));
      if (len == 0) return false;
      p += len;
      for (;;) {
        if (p >= size) break;
        bool zero = true;
        for (uint32_t i = 0; i < e; ++i)
          if (contents[p + i] != 0) zero = false;
        if (!zero) break;
        if (!nul && (p & (a - 1)) == 0) {
          nul = true;
          if (note(p, static_cast<unsigned int>(a)) == 0) return false;
        }
        p += e;
      }
    }
  } else {
    for (uint64_t p = 0; p < size; p += e)
      if (note(p, 1) == 0) return false;
  }
  // Without a record (none fits the pool's block size) the offsets are
  // mapped by hashing the entity again.
  const size_t n = pending.size();
  const uint64_t record_bytes = n * sizeof(kel_merge_sec_entity);
  kel_merge_sec_entity *entities = nullptr;
  if (n != 0 && record_bytes <= UINT32_MAX) {
    entities = static_cast<kel_merge_sec_entity *>(kel_hash_allocate(
        &table->table, static_cast<unsigned int>(record_bytes)));
    if (entities == nullptr) return false;
  }
  constexpr size_t ahead = 8;
  for (size_t i = 0; i < n; ++i) {
    if (i + ahead < n)
      __builtin_prefetch(&table->slots[pending[i + ahead].hash & table->slot_mask]);
    if (i + ahead / 2 < n) {
      const kel_merge_slot &slot =
          table->slots[pending[i + ahead / 2].hash & table->slot_mask];
      if (slot.entry != nullptr) __builtin_prefetch(slot.entry->root.string);
    }
    const pending_entity &x = pending[i];
    kel_merge_hash_entry *entry = sec_merge_add(
        table, contents + x.offset, x.length, x.hash, x.alignment, secinfo);
    if (entry == nullptr) return false;
    if (entities != nullptr) entities[i] = {x.offset, entry};
  }
  if (entities != nullptr) {
    secinfo->entities = entities;
    secinfo->entity_count = n;
  }
  return true;
}

// The entity found last, where the next search starts: the relocations
// of a section mostly name the strings of another in their order.  (The
// record is checked before use; a stale one only costs the search.)
constinit const kel_merge_sec_info *last_info = nullptr;
constinit uint64_t last_index = 0;

// The entity of SECINFO that holds OFFSET by the record of its section,
// with where it starts; null when the record does not tell (the entity
// was replaced by an aligned copy, or OFFSET is in a run of padding).
kel_merge_hash_entry *recorded_entity(const kel_merge_sec_info *secinfo,
                                      uint64_t offset, uint64_t *start) {
  const kel_merge_sec_entity *v = secinfo->entities;
  const uint64_t n = secinfo->entity_count;
  if (v == nullptr || n == 0 || offset < v[0].offset) return nullptr;
  uint64_t lo = 0, hi = n;
  if (!secinfo->merge_table->strings) {
    // Every entity of a constant section is recorded: the index is direct.
    lo = offset / secinfo->merge_table->entity_size;
    if (lo >= n) return nullptr;
  } else if (secinfo == last_info && last_index + 1 < n &&
             v[last_index + 1].offset <= offset &&
             (last_index + 2 == n || offset < v[last_index + 2].offset)) {
    // The next entity, the usual case, is tried first.
    lo = last_index + 1;
  } else if (secinfo == last_info && last_index < n &&
             v[last_index].offset <= offset &&
             (last_index + 1 == n || offset < v[last_index + 1].offset)) {
    lo = last_index;
  } else {
    while (hi - lo > 1) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (v[mid].offset <= offset)
        lo = mid;
      else
        hi = mid;
    }
  }
  last_info = secinfo;
  last_index = lo;
  kel_merge_hash_entry *entry = v[lo].entry;
  if (entry->length == 0 || offset - v[lo].offset >= entry->length)
    return nullptr;
  *start = v[lo].offset;
  return entry;
}

uint32_t g_sort_entity;

int strrevcmp(const void *a, const void *b) {
  auto *x = *static_cast<kel_merge_hash_entry *const *>(a);
  auto *y = *static_cast<kel_merge_hash_entry *const *>(b);
  uint32_t lx = x->length, ly = y->length;
  const auto *s = reinterpret_cast<const unsigned char *>(x->root.string) + lx;
  const auto *t = reinterpret_cast<const unsigned char *>(y->root.string) + ly;
  uint32_t l = lx < ly ? lx : ly;
  while (l-- > 0) {
    const int c = static_cast<int>(*--s) - static_cast<int>(*--t);
    if (c != 0) return c;
  }
  return static_cast<int>(lx > ly) - static_cast<int>(lx < ly);
}

int strrevcmp_align(const void *a, const void *b) {
  auto *x = *static_cast<kel_merge_hash_entry *const *>(a);
  auto *y = *static_cast<kel_merge_hash_entry *const *>(b);
  const uint32_t mask = x->alignment - 1;
  const int tail = static_cast<int>(x->length & mask) -
                   static_cast<int>(y->length & mask);
  if (tail != 0) return tail;
  return strrevcmp(a, b);
}

// Sorts the N single-byte strings of ARRAY as strrevcmp orders them.
// Each string's last eight bytes, last first, make a key that orders two
// strings the same way where the keys differ (a string holds no zero byte
// before its end, so a shorter string's zero fill sorts before any byte of
// a longer one); only strings with the same last eight bytes are compared
// in full.  No two strings are equal, so the order is the one qsort gives.
void sort_by_tails(kel_merge_hash_entry **array, uint64_t n) {
  struct keyed {
    uint64_t key;
    kel_merge_hash_entry *entry;
  };
  std::vector<keyed> keys(n);
  for (uint64_t i = 0; i < n; ++i) {
    kel_merge_hash_entry *x = array[i];
    const auto *end =
        reinterpret_cast<const unsigned char *>(x->root.string) + x->length;
    const uint32_t take = x->length < 8 ? x->length : 8;
    uint64_t key = 0;
    for (uint32_t k = 0; k < take; ++k)
      key |= uint64_t{end[-1 - static_cast<int>(k)]} << (56 - 8 * k);
    keys[i] = {key, x};
  }
  std::sort(keys.begin(), keys.end(), [](const keyed &a, const keyed &b) {
    if (a.key != b.key) return a.key < b.key;
    return strrevcmp(&a.entry, &b.entry) < 0;
  });
  for (uint64_t i = 0; i < n; ++i) array[i] = keys[i].entry;
}

bool is_suffix(const kel_merge_hash_entry *longer,
               const kel_merge_hash_entry *x, uint32_t e) {
  if (longer->length <= x->length) return false;
  return memcmp(longer->root.string + longer->length - x->length,
                x->root.string, x->length - e) == 0;
}

void layout(kel_merge_hash *table, bool round_last) {
  if (table->first == nullptr) return;
  uint64_t size = 0;
  kel_merge_sec_info *secinfo = table->first->owner_info;
  for (kel_merge_hash_entry *e = table->first; e != nullptr; e = e->next) {
    if (e->owner_info != secinfo) {
      secinfo->section->size = size;
      secinfo = e->owner_info;
    }
    if (e->alignment != 0) {
      if (e->owner_info->first_kept == nullptr) {
        e->owner_info->first_kept = e;
        size = 0;
      }
      size = (size + e->alignment - 1) & ~(uint64_t{e->alignment} - 1);
      e->u.out_offset = size;
      size += e->length;
    }
  }
  secinfo->section->size = size;
  if (round_last && secinfo->section->alignment_power != 0) {
    const uint64_t align = uint64_t{1} << secinfo->section->alignment_power;
    secinfo->section->size = (size + align - 1) & ~(align - 1);
  }
}

void merge_strings(kel_merge_hash *table) {
  const uint32_t e = table->entity_size;
  auto **array = static_cast<kel_merge_hash_entry **>(
      malloc((table->entry_count + 1) * sizeof(kel_merge_hash_entry *)));
  if (array != nullptr) {
    uint64_t n = 0;
    bool one_alignment = true;
    uint32_t alignment = 0;
    for (kel_merge_hash_entry *x = table->first; x != nullptr; x = x->next)
      if (x->alignment != 0) {
        if (n == 0)
          alignment = x->alignment;
        else if (x->alignment != alignment)
          one_alignment = false;
        x->length -= e;
        array[n++] = x;
      }
    table->entry_count = n;
    if (n != 0) {
      g_sort_entity = e;
      if (e == 1 && !(one_alignment && alignment > e))
        sort_by_tails(array, n);
      else
        qsort(array, n, sizeof *array,
              one_alignment && alignment > e ? strrevcmp_align : strrevcmp);
      kel_merge_hash_entry *l = array[n - 1];
      l->length += e;
      for (uint64_t i = n - 1; i-- > 0;) {
        kel_merge_hash_entry *x = array[i];
        x->length += e;
        if (l->alignment >= x->alignment &&
            ((l->length - x->length) & (x->alignment - 1)) == 0 &&
            is_suffix(l, x, e)) {
          x->u.suffix_of = l;
          x->alignment = 0;
        } else
          l = x;
      }
    }
    free(array);
  }
  layout(table, true);
  kel_merge_hash_entry **link = &table->first;
  kel_merge_hash_entry *last = nullptr;
  for (kel_merge_hash_entry *x = table->first; x != nullptr;) {
    kel_merge_hash_entry *next = x->next;
    if (x->alignment != 0) {
      *link = x;
      link = &x->next;
      last = x;
    } else if (x->length != 0 && x->u.suffix_of != nullptr) {
      kel_merge_hash_entry *l = x->u.suffix_of;
      x->owner_info = l->owner_info;
      x->alignment = l->alignment;
      x->u.out_offset = l->u.out_offset + (l->length - x->length);
    }
    x = next;
  }
  *link = nullptr;
  table->last = last;
}

// Sections of at least this size are mapped rather than copied, and at
// most so many at once, well within the mappings a process may have.
constexpr uint64_t kMapAtLeast = 16384;
constexpr uint32_t kMaxMapped = 8192;
constinit uint32_t mapped_count = 0;

void unmap_section(void *base, uint64_t length) {
  (void)munmap(base, static_cast<size_t>(length));
  --mapped_count;
}

// The bytes of SEC as a mapping of its file, where they are stored as
// they are read and the section is large: a link keeps them until it
// writes the output, and a copy would cost a read and fresh pages.  A
// string section must end with a terminator, which a copy would add.
// Null (with the error state as it was) when the bytes must be read.
const uint8_t *map_section(kel_section *sec, uint32_t e, bool strings,
                           void **base, uint64_t *length) {
  kel *owner = sec->owner;
  const uint64_t size = sec->size;
  if (owner == nullptr || size < kMapAtLeast || mapped_count >= kMaxMapped ||
      (owner->flags & KEL_FLAG_IN_MEMORY) != 0 ||
      (sec->flags & (KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY |
                     KEL_SEC_CONSTRUCTOR)) != KEL_SEC_HAS_CONTENTS ||
      sec->contents != nullptr || sec->compression_state != compression_none ||
      sec->file_offset < 0 ||
      owner->target->get_section_contents != _kel_generic_get_section_contents)
    return nullptr;
  const kel_error saved = kel_get_error();
  // A mapping reaches the end of the file's last page, so the bytes must
  // be checked to be in the file: past its end they would read as zeros.
  // A section that is not goes to the read, which reports it.
  if (!kel_file_range_exists(owner, static_cast<uint64_t>(sec->file_offset), size,
                             kel_error_file_truncated)) {
    if (saved != kel_error_reading_input) kel_set_error(saved);
    return nullptr;
  }
  void *at = kel_mmap(owner, nullptr, size, PROT_READ, MAP_PRIVATE,
                      sec->file_offset, base, length);
  if (at == reinterpret_cast<void *>(-1)) {
    if (saved != kel_error_reading_input) kel_set_error(saved);
    return nullptr;
  }
  ++mapped_count;
  const auto *bytes = static_cast<const uint8_t *>(at);
  const uint64_t lead =
      static_cast<uint64_t>(bytes - static_cast<const uint8_t *>(*base));
  bool usable = lead <= *length && *length - lead >= size;
  if (usable && strings)
    for (uint32_t i = 0; i < e; ++i)
      if (bytes[size - 1 - i] != 0) usable = false;
  if (!usable) {
    unmap_section(*base, *length);
    *base = nullptr;
    *length = 0;
    return nullptr;
  }
  return bytes;
}

}  // namespace

extern "C" {

KEL_API bool _kel_add_merge_section(kel *obj, void **groups_head,
                                    kel_section *sec, void **owner_slot) {
  // A shared object's sections are never merged (the output may be one).
  const kel *owner = sec->owner != nullptr ? sec->owner : obj;
  if ((owner->flags & KEL_FLAG_DYNAMIC) != 0 ||
      (sec->flags & KEL_SEC_MERGE) == 0) {
    KEL_ASSERT(false);
    return true;
  }
  const uint32_t e = sec->entity_size;
  if (sec->size == 0 || (sec->flags & KEL_SEC_EXCLUDE) != 0 || e == 0 ||
      (sec->flags & KEL_SEC_RELOC) != 0)
    return true;
  // A section without contents has nothing to share, and its size, which
  // no file bytes bound, would only make entities of zeros.
  if ((sec->flags & KEL_SEC_HAS_CONTENTS) == 0) return true;
  // A last entity cut short cannot be hashed within the section.
  if (sec->size % e != 0) return true;
  if (sec->alignment_power >= 32) return true;
  const uint64_t a = uint64_t{1} << sec->alignment_power;
  const bool strings = (sec->flags & KEL_SEC_STRINGS) != 0;
  if (e < a && ((e & (e - 1)) != 0 || !strings)) return true;
  if (e > a && e % a != 0) return true;
  // The records live in OBJ's pool (the output's in an ELF link); the
  // bytes come from the section's own object.
  if (!plausible_section_size(sec->owner, sec)) {
    if (owner_slot != nullptr) *owner_slot = nullptr;
    return false;
  }

  auto **head = reinterpret_cast<kel_merge_info **>(groups_head);
  kel_merge_info *sinfo;
  for (sinfo = *head; sinfo != nullptr; sinfo = sinfo->next) {
    kel_merge_sec_info *s = sinfo->chain;
    if (s == nullptr) continue;
    kel_section *other = s->section;
    if (((other->flags ^ sec->flags) & (KEL_SEC_MERGE | KEL_SEC_STRINGS)) == 0 &&
        other->entity_size == e && other->alignment_power == sec->alignment_power &&
        other->output_section == sec->output_section)
      break;
  }
  if (sinfo == nullptr) {
    sinfo = static_cast<kel_merge_info *>(kel_zalloc(obj, sizeof(kel_merge_info)));
    if (sinfo == nullptr) {
      if (owner_slot != nullptr) *owner_slot = nullptr;
      return false;
    }
    sinfo->merge_table = sec_merge_init(e, strings);
    if (sinfo->merge_table == nullptr) {
      if (owner_slot != nullptr) *owner_slot = nullptr;
      return false;
    }
    sinfo->next = *head;
    *head = sinfo;
  }

  void *map_base = nullptr;
  uint64_t map_length = 0;
  const uint8_t *mapped = map_section(sec, e, strings, &map_base, &map_length);
  const uint64_t amt = sizeof(kel_merge_sec_info) +
                       (mapped != nullptr ? 0 : sec->size + (strings ? e : 0));
  auto *secinfo = static_cast<kel_merge_sec_info *>(kel_alloc(obj, amt));
  if (secinfo == nullptr) {
    if (mapped != nullptr) unmap_section(map_base, map_length);
    if (owner_slot != nullptr) *owner_slot = nullptr;
    return false;
  }
  secinfo->map_base = map_base;
  secinfo->map_length = map_length;
  if (sinfo->chain != nullptr) {
    secinfo->next = sinfo->chain->next;
    sinfo->chain->next = secinfo;
  } else
    secinfo->next = secinfo;
  sinfo->chain = secinfo;
  secinfo->section = sec;
  secinfo->owner_slot = owner_slot;
  secinfo->merge_table = sinfo->merge_table;
  secinfo->first_kept = nullptr;
  secinfo->entities = nullptr;
  secinfo->entity_count = 0;
  sec->raw_size = sec->size;
  if (mapped != nullptr) {
    secinfo->bytes = mapped;
    if (owner_slot != nullptr) *owner_slot = secinfo;
    return true;
  }
  secinfo->bytes = secinfo->contents;
  memset(secinfo->contents + sec->size, 0, strings ? e : 0);
  uint8_t *contents = secinfo->contents;
  if (!kel_get_full_section_contents(sec->owner, sec, &contents)) {
    if (owner_slot != nullptr) *owner_slot = nullptr;
    // The record stays in the chain; mark it as holding nothing.
    sec->raw_size = 0;
    return false;
  }
  if (owner_slot != nullptr) *owner_slot = secinfo;
  return true;
}

KEL_API bool _kel_merge_sections(kel *obj, kel_link_info *info,
                                 void *groups_head,
                                 void (*remove_hook)(kel *, kel_section *)) {
  (void)obj, (void)info;
  std::vector<pending_entity> pending;
  for (auto *sinfo = static_cast<kel_merge_info *>(groups_head);
       sinfo != nullptr; sinfo = sinfo->next) {
    if (sinfo->chain == nullptr) continue;
    // Open the circular chain at its first member.
    kel_merge_sec_info *first = sinfo->chain->next;
    sinfo->chain->next = nullptr;
    sinfo->chain = first;

    bool failed = false;
    for (kel_merge_sec_info *s = first; s != nullptr && !failed; s = s->next) {
      if ((s->section->flags & KEL_SEC_EXCLUDE) != 0) {
        if (s->owner_slot != nullptr) *s->owner_slot = nullptr;
        if (remove_hook != nullptr) remove_hook(s->section->owner, s->section);
        continue;
      }
      if (s->owner_slot != nullptr && *s->owner_slot == nullptr) continue;
      if (!record_section(s, pending)) failed = true;
    }
    if (failed) {
      clear_owner_slots(first);
      continue;
    }
    kel_merge_hash *table = sinfo->merge_table;
    if (table->first == nullptr) continue;
    if (table->strings)
      merge_strings(table);
    else
      layout(table, false);
    for (kel_merge_sec_info *s = first; s != nullptr; s = s->next)
      if (s->first_kept == nullptr)
        s->section->flags |= KEL_SEC_EXCLUDE | KEL_SEC_KEEP;
  }
  return true;
}

KEL_API kel_vma _kel_merged_section_offset(kel *obj, kel_section **psec,
                                           void *psecinfo, kel_vma offset) {
  auto *secinfo = static_cast<kel_merge_sec_info *>(psecinfo);
  if (secinfo == nullptr) return offset;
  kel_section *sec = *psec;
  if (offset >= sec->raw_size) {
    if (offset > sec->raw_size)
      _kel_report("%s: access beyond end of merged section (%ld)",
                  obj != nullptr ? obj->filename : "",
                  static_cast<long>(offset));
    return secinfo->first_kept != nullptr ? sec->size : 0;
  }
  kel_merge_hash *table = secinfo->merge_table;
  const uint32_t e = table->entity_size;
  const uint8_t *contents = secinfo->bytes;
  const uint8_t *p;
  uint64_t start;
  if (kel_merge_hash_entry *entry = recorded_entity(secinfo, offset, &start)) {
    if (entry->owner_info == nullptr) return offset;
    *psec = entry->owner_info->section;
    return entry->u.out_offset + (offset - start);
  }
  if (table->strings) {
    if (e == 1) {
      p = contents + offset;
      while (p > contents && p[-1] != 0) --p;
    } else {
      uint64_t i = offset / e;
      while (i > 0) {
        const uint8_t *q = contents + (i - 1) * e;
        bool zero = true;
        for (uint32_t k = 0; k < e; ++k)
          if (q[k] != 0) zero = false;
        if (zero) break;
        --i;
      }
      p = contents + i * e;
    }
  } else {
    p = contents + (offset / e) * e;
  }
  kel_merge_hash_entry *entry = sec_merge_hash_lookup(
      table, reinterpret_cast<const char *>(p), 0, false);
  if (entry == nullptr) {
    if (!table->strings || *p != 0 || table->first == nullptr) {
      KEL_ASSERT(false);
      return offset;
    }
    entry = table->first;
    p = contents + (offset / e + 1) * e - entry->length;
  }
  if (entry->owner_info == nullptr) return offset;
  *psec = entry->owner_info->section;
  return entry->u.out_offset + (contents + offset - p);
}

KEL_API bool _kel_write_merged_section(kel *out_obj, kel_section *sec,
                                       void *psecinfo) {
  auto *secinfo = static_cast<kel_merge_sec_info *>(psecinfo);
  if (secinfo == nullptr) return false;
  if (secinfo->first_kept == nullptr) return true;
  kel_section *os = sec->output_section;
  uint8_t *buffer = nullptr;
  if (out_obj->target->flavour == kel_flavour_elf && os->format_data != nullptr) {
    auto *esd = static_cast<kel_elf_section_data *>(os->format_data);
    if (esd->this_hdr.sh_offset == static_cast<uint64_t>(-1)) {
      if ((os->flags & KEL_SEC_ELF_COMPRESS) == 0 ||
          esd->this_hdr.contents == nullptr) {
        KEL_ASSERT(false);
        kel_set_error(kel_error_invalid_operation);
        return false;
      }
      buffer = esd->this_hdr.contents + sec->output_offset;
    } else if (kel_seek(out_obj,
                        static_cast<kel_file_ptr>(esd->this_hdr.sh_offset +
                                                  sec->output_offset),
                        SEEK_SET) != 0)
      return false;
  } else if (kel_seek(out_obj,
                      os->file_offset + static_cast<kel_file_ptr>(sec->output_offset),
                      SEEK_SET) != 0)
    return false;

  static const uint8_t zeros[256] = {};
  const uint64_t pad_unit = os->alignment_power < 63
                                ? uint64_t{1} << os->alignment_power
                                : 1;
  // The entities are many and mostly short: written to the file they are
  // gathered in CHUNK first, and go out a chunk at a time.
  constexpr uint64_t kChunk = 16384;
  uint8_t chunk[kChunk];
  uint64_t held = 0;
  uint64_t written = 0;
  auto flush = [&]() {
    if (held != 0 &&
        kel_bwrite(chunk, held, out_obj) != static_cast<kel_file_ptr>(held))
      return false;
    held = 0;
    return true;
  };
  auto emit = [&](const void *p, uint64_t n) {
    if (buffer != nullptr) {
      memcpy(buffer + written, p, n);
    } else if (n <= kChunk - held) {
      memcpy(chunk + held, p, n);
      held += n;
    } else if (!flush()) {
      return false;
    } else if (n <= kChunk) {
      memcpy(chunk, p, n);
      held = n;
    } else if (kel_bwrite(p, n, out_obj) != static_cast<kel_file_ptr>(n)) {
      return false;
    }
    written += n;
    return true;
  };
  auto pad_to = [&](uint64_t target) {
    while (written < target) {
      const uint64_t n = target - written < sizeof zeros ? target - written
                                                          : sizeof zeros;
      if (!emit(zeros, n)) return false;
    }
    return true;
  };
  for (kel_merge_hash_entry *e = secinfo->first_kept;
       e != nullptr && e->owner_info == secinfo; e = e->next) {
    const uint64_t aligned =
        (written + e->alignment - 1) & ~(uint64_t{e->alignment} - 1);
    if (!pad_to(aligned)) return false;
    if (!emit(e->root.string, e->length)) return false;
  }
  if (written < sec->size && pad_unit > 1 && !pad_to(sec->size)) return false;
  return flush();
}

KEL_API void _kel_merge_sections_free(void *groups_head) {
  for (auto *sinfo = static_cast<kel_merge_info *>(groups_head);
       sinfo != nullptr; sinfo = sinfo->next) {
    // The chain is a ring until the sections are merged, a list after.
    if (kel_merge_sec_info *s = sinfo->chain) {
      do {
        if (s->map_base != nullptr) {
          unmap_section(s->map_base, s->map_length);
          s->map_base = nullptr;
          s->bytes = nullptr;
        }
        s = s->next;
      } while (s != nullptr && s != sinfo->chain);
    }
    if (sinfo->merge_table != nullptr) {
      free(sinfo->merge_table->slots);
      kel_hash_table_free(&sinfo->merge_table->table);
      free(sinfo->merge_table);
      sinfo->merge_table = nullptr;
    }
  }
}

}  // extern "C"
