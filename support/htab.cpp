// The htab open-addressing hash table, its string and pointer hashes and the
// iterative block hash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel/support-htab.h"
#include "kel/support-xmalloc.h"
#include "support/htab-primes.h"

namespace {

using kel::support::htab_mod;
using kel::support::htab_mod_m2;
using kel::support::kPrimes;

// htab_empty replaces a slot array larger than one megabyte with a small one.
constexpr std::size_t kEmptyShrinkSlots = 1024 * 1024 / sizeof(void *);
// With 8-byte pointers this is 128 slots, which higher_prime_index rounds up to 251; the threshold
// above is 131072, so 262139 is the smallest listed size that gets replaced.
constexpr std::size_t kEmptyNewSize = 1024 / sizeof(void *);

// Both markers are reserved values, so neither may be stored as an entry or handed to a callback.
inline bool live(const void *entry) {
  return entry != HTAB_EMPTY_ENTRY && entry != HTAB_DELETED_ENTRY;
}

// The row of the first listed prime >= N.
std::uint32_t higher_prime_index(unsigned long n) {
  // Binary search for the lower bound: rows before low are too small, rows from high on are large
  // enough. For n = 8 it ends at row 1, prime 13.
  std::uint32_t low = 0;
  std::uint32_t high = kPrimes.size();
  while (low != high) {
    std::uint32_t mid = low + (high - low) / 2;
    if (n > kPrimes[mid].prime)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == kPrimes.size()) {
    std::fprintf(stderr, "Cannot find prime bigger than %lu\n", n);
    std::abort();
  }
  return low;
}

// Returned memory must be zeroed, as the callers use the new slots as empty without clearing them.
void **alloc_slots(htab *t, std::size_t count) {
  if (t->alloc_arg_fn != nullptr)
    return static_cast<void **>(t->alloc_arg_fn(t->allocator_arg, count, sizeof(void *)));
  return static_cast<void **>(t->alloc_fn(count, sizeof(void *)));
}

// With neither free function set, the block is simply left to its allocator.
void release(htab *t, void *block) {
  if (t->free_fn != nullptr)
    t->free_fn(block);
  else if (t->free_arg_fn != nullptr)
    t->free_arg_fn(t->allocator_arg, block);
}

// The first empty slot on the probe path of HASH, for re-inserting live
// entries into a fresh array that holds no deleted markers.
void **find_empty_slot_for_expand(htab *t, hashval_t hash) {
  const std::uint32_t pi = t->prime_index;
  const std::size_t size = t->slot_count;
  std::size_t index = htab_mod(hash, pi);
  void **slot = t->slots + index;
  if (*slot == HTAB_EMPTY_ENTRY) return slot;
  if (*slot == HTAB_DELETED_ENTRY) std::abort();
  // The step lies between 1 and the prime less 2, so it shares no factor with the slot count and
  // the path reaches every slot. With 7 slots, hash 1003 starts at 2 and steps by 4: 2, 6, 3, 0,
  // 4, 1, 5.
  const std::size_t step = htab_mod_m2(hash, pi);
  for (;;) {
    index += step;
    // Index and step are both below size, so one subtraction replaces a remainder.
    if (index >= size) index -= size;
    slot = t->slots + index;
    if (*slot == HTAB_EMPTY_ENTRY) return slot;
    if (*slot == HTAB_DELETED_ENTRY) std::abort();
  }
}

// Rebuilds the table: grown when it is more than half full, shrunk when it
// is less than an eighth full (and larger than 32 slots), else at the same
// size to drop the deleted markers.  Leaves the table as it was and
// returns false when the new array cannot be had.
bool htab_expand(htab *t) {
  void **old_slots = t->slots;
  const std::size_t old_size = t->slot_count;
  // occupied_count includes deleted markers, so the live count is the difference.
  const std::size_t elements = t->occupied_count - t->deleted_count;

  std::uint32_t new_index = t->prime_index;
  std::size_t new_size = old_size;
  // With 31 slots, 24 live entries grow the table to 61, while 10 live entries among 14 markers
  // keep it at 31. With 61 slots, 7 live entries shrink it to 31.
  if (elements * 2 > old_size || (elements * 8 < old_size && old_size > 32)) {
    new_index = higher_prime_index(elements * 2);
    new_size = kPrimes[new_index].prime;
  }

  void **new_slots = alloc_slots(t, new_size);
  if (new_slots == nullptr) return false;
  // The new array, size and prime row must be in place before the loop, because
  // find_empty_slot_for_expand reads them from the table.
  t->slots = new_slots;
  t->slot_count = new_size;
  t->prime_index = new_index;
  t->occupied_count = elements;
  t->deleted_count = 0;

  // Entries move as they are: delete_fn is not called, and equal_fn is not needed since the
  // entries are already distinct. Their hashes are not stored, so hash_fn runs again on each.
  for (std::size_t i = 0; i < old_size; ++i) {
    void *entry = old_slots[i];
    if (live(entry)) *find_empty_slot_for_expand(t, t->hash_fn(entry)) = entry;
  }
  release(t, old_slots);
  return true;
}

// Leaves the slots holding their old pointers, so the caller must free or clear the array
// afterwards.
void delete_entries(htab *t) {
  if (t->delete_fn == nullptr) return;
  for (std::size_t i = t->slot_count; i-- > 0;)
    if (live(t->slots[i])) t->delete_fn(t->slots[i]);
}

// Integers allow the range check in htab_clear_slot, where ordering unrelated pointers would not
// be well defined.
inline std::uintptr_t addr(const void *p) { return reinterpret_cast<std::uintptr_t>(p); }

// One round of the lookup2 mix.
constexpr void mix(std::uint32_t &a, std::uint32_t &b, std::uint32_t &c) {
  // Unsigned arithmetic wraps modulo 2^32 by design. Each statement can be undone, so a round
  // loses no information from the three words.
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

constexpr std::uint32_t golden_ratio = 0x9e3779b9;

// Assembled byte by byte, so the block needs no alignment and hashes alike on hosts of either byte
// order.
inline std::uint32_t le32(const unsigned char *p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

hashval_t hash_pointer(const void *p) {
  // Widened to 64 bits first, so that the shift by 32 is also valid where pointers are 32 bits
  // wide.
  const std::uint64_t v = addr(p);
  std::uint32_t a = golden_ratio + static_cast<std::uint32_t>(v >> 32);
  std::uint32_t b = golden_ratio + static_cast<std::uint32_t>(v & 0xffffffffu);
  std::uint32_t c = 0x42135234;
  mix(a, b, c);
  return c;
}

// Compares identity, not contents, to match hash_pointer, which hashes the address itself.
int eq_pointer(const void *entry, const void *element) { return entry == element; }

// A new table T over SLOTS, the slot count of prime INDEX, empty and
// without allocators yet.
void start_table(htab *t, htab_hash hash_fn, htab_eq equal_fn,
                 htab_del delete_fn, void **slots, std::uint32_t index) {
  *t = htab{};
  t->hash_fn = hash_fn;
  t->equal_fn = equal_fn;
  t->delete_fn = delete_fn;
  t->slots = slots;
  // slot_count and prime_index describe the same row and must change together; probing takes
  // remainders by one and wraps by the other.
  t->slot_count = kPrimes[index].prime;
  t->prime_index = index;
}

}  // namespace

extern "C" {

KEL_API constinit const htab_hash htab_hash_pointer = hash_pointer;
KEL_API constinit const htab_eq htab_eq_pointer = eq_pointer;

KEL_API htab_t htab_create_typed_alloc(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                                       htab_del delete_fn, htab_alloc table_alloc,
                                       htab_alloc slot_alloc, htab_free free_fn) {
  // The size asks for slots, not entries, and is rounded up to a listed prime: 100 gives 127
  // slots.
  const std::uint32_t index = higher_prime_index(size);
  const std::size_t slot_count = kPrimes[index].prime;
  auto *t = static_cast<htab *>(table_alloc(1, sizeof(htab)));
  if (t == nullptr) return nullptr;
  auto **slots = static_cast<void **>(slot_alloc(slot_count, sizeof(void *)));
  // The table block is already held here, so it is given back before the failure is reported. The
  // single free_fn must suit both allocators.
  if (slots == nullptr) {
    if (free_fn != nullptr) free_fn(t);
    return nullptr;
  }
  start_table(t, hash_fn, equal_fn, delete_fn, slots, index);
  t->alloc_fn = slot_alloc;
  t->free_fn = free_fn;
  return t;
}

KEL_API htab_t htab_create_alloc(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                                 htab_del delete_fn, htab_alloc alloc_fn, htab_free free_fn) {
  return htab_create_typed_alloc(size, hash_fn, equal_fn, delete_fn, alloc_fn, alloc_fn,
                                 free_fn);
}

KEL_API htab_t htab_create_alloc_ex(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                                    htab_del delete_fn, void *argument,
                                    htab_alloc_with_arg alloc_arg_fn,
                                    htab_free_with_arg free_arg_fn) {
  const std::uint32_t index = higher_prime_index(size);
  const std::size_t slot_count = kPrimes[index].prime;
  auto *t = static_cast<htab *>(alloc_arg_fn(argument, 1, sizeof(htab)));
  if (t == nullptr) return nullptr;
  auto **slots = static_cast<void **>(alloc_arg_fn(argument, slot_count, sizeof(void *)));
  if (slots == nullptr) {
    if (free_arg_fn != nullptr) free_arg_fn(argument, t);
    return nullptr;
  }
  start_table(t, hash_fn, equal_fn, delete_fn, slots, index);
  // Kept in the table because later expansions and the final release pass it to the allocator
  // again.
  t->allocator_arg = argument;
  t->alloc_arg_fn = alloc_arg_fn;
  t->free_arg_fn = free_arg_fn;
  return t;
}

KEL_API htab_t htab_create(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                           htab_del delete_fn) {
  return htab_create_alloc(size, hash_fn, equal_fn, delete_fn, xcalloc, std::free);
}

// std::calloc returns null when memory runs out, so creation can return null, and so can a later
// insertion that has to rebuild the table.
KEL_API htab_t htab_try_create(size_t size, htab_hash hash_fn, htab_eq equal_fn,
                               htab_del delete_fn) {
  return htab_create_alloc(size, hash_fn, equal_fn, delete_fn, std::calloc, std::free);
}

KEL_API void htab_set_functions_ex(htab_t t, htab_hash hash_fn, htab_eq equal_fn,
                                   htab_del delete_fn, void *argument,
                                   htab_alloc_with_arg alloc_arg_fn,
                                   htab_free_with_arg free_arg_fn) {
  // Entries are not moved, so on a filled table the new hash must agree with the old one or
  // lookups will miss them.
  t->hash_fn = hash_fn;
  t->equal_fn = equal_fn;
  t->delete_fn = delete_fn;
  t->allocator_arg = argument;
  t->alloc_arg_fn = alloc_arg_fn;
  t->free_arg_fn = free_arg_fn;
}

KEL_API void htab_delete(htab_t t) {
  // Entries go first, then the slot array, then the table, since each step still needs what the
  // next one frees.
  delete_entries(t);
  void **slots = t->slots;
  if (t->free_fn != nullptr) {
    t->free_fn(slots);
    t->free_fn(t);
  } else if (t->free_arg_fn != nullptr) {
    // Copied out of the table so that the last two calls do not depend on its contents.
    void *argument = t->allocator_arg;
    htab_free_with_arg free_arg_fn = t->free_arg_fn;
    free_arg_fn(argument, slots);
    free_arg_fn(argument, t);
  }
}

KEL_API void htab_empty(htab_t t) {
  delete_entries(t);
  const std::size_t size = t->slot_count;
  bool zero = true;
  if (size > kEmptyShrinkSlots) {
    // The small array is had before the large one goes, so that a failed
    // allocation still leaves a usable (emptied) table.
    const std::uint32_t index = higher_prime_index(kEmptyNewSize);
    void **slots = alloc_slots(t, kPrimes[index].prime);
    if (slots != nullptr) {
      release(t, t->slots);
      t->slots = slots;
      t->slot_count = kPrimes[index].prime;
      t->prime_index = index;
      // The new array comes zeroed, and size still holds the old slot count, so the clearing below
      // would run past its end.
      zero = false;
    }
  }
  // Clearing to zero bytes works because the empty marker is the null pointer.
  if (zero) std::memset(t->slots, 0, size * sizeof(void *));
  t->occupied_count = 0;
  t->deleted_count = 0;
}

KEL_API size_t htab_size(htab_t t) { return t->slot_count; }

KEL_API size_t htab_elements(htab_t t) { return t->occupied_count - t->deleted_count; }

// Average number of extra probes per lookup; the first slot looked at is not counted. Ten lookups
// with five further probes give 0.5. Rebuilding the table does not add to either counter.
KEL_API double htab_collisions(htab_t t) {
  if (t->lookup_count == 0) return 0.0;
  return static_cast<double>(t->probe_count) / static_cast<double>(t->lookup_count);
}

// Returns the stored entry, or the empty marker when there is none. The hash must be the one
// hash_fn gives for the element, since a rebuild places entries by hash_fn.
KEL_API void *htab_find_with_hash(htab_t t, const void *element, hashval_t hash) {
  const std::uint32_t pi = t->prime_index;
  const std::size_t size = t->slot_count;
  void **const slots = t->slots;
  const htab_eq equal = t->equal_fn;

  t->lookup_count++;
  std::size_t index = htab_mod(hash, pi);
  void *entry = slots[index];
  // equal_fn gets the stored entry first and the sought element second, so the two may be of
  // different types. Deleted markers are stepped over because the entry may lie beyond them.
  if (entry == HTAB_EMPTY_ENTRY || (entry != HTAB_DELETED_ENTRY && equal(entry, element)))
    return entry;

  const std::size_t step = htab_mod_m2(hash, pi);
  // Ends only at a match or an empty slot, so the table must never fill up; the limit in
  // htab_find_slot_with_hash keeps empty slots available.
  for (;;) {
    t->probe_count++;
    index += step;
    if (index >= size) index -= size;
    entry = slots[index];
    if (entry == HTAB_EMPTY_ENTRY || (entry != HTAB_DELETED_ENTRY && equal(entry, element)))
      return entry;
  }
}

KEL_API void *htab_find(htab_t t, const void *element) {
  return htab_find_with_hash(t, element, t->hash_fn(element));
}

KEL_API void **htab_find_slot_with_hash(htab_t t, const void *element, hashval_t hash,
                                        enum insert_option insert) {
  // Deleted markers count towards the three-quarter limit since they lengthen probe paths too.
  // With 31 slots, 23 occupied pass (92 < 93) and 24 trigger a rebuild. A rebuild makes slot
  // pointers obtained earlier invalid, even if the element turns out to be present.
  if (insert == INSERT && t->occupied_count * 4 >= t->slot_count * 3 && !htab_expand(t))
    return nullptr;

  // Read after the possible rebuild, which replaces all of these values.
  const std::uint32_t pi = t->prime_index;
  const std::size_t size = t->slot_count;
  void **const slots = t->slots;
  const htab_eq equal = t->equal_fn;
  void **first_deleted = nullptr;

  t->lookup_count++;
  std::size_t index = htab_mod(hash, pi);
  void **slot = slots + index;
  void *entry = *slot;
  if (entry != HTAB_EMPTY_ENTRY) {
    if (entry == HTAB_DELETED_ENTRY)
      first_deleted = slot;
    else if (equal(entry, element))
      return slot;

    const std::size_t step = htab_mod_m2(hash, pi);
    for (;;) {
      t->probe_count++;
      index += step;
      if (index >= size) index -= size;
      slot = slots + index;
      entry = *slot;
      if (entry == HTAB_EMPTY_ENTRY) break;
      if (entry == HTAB_DELETED_ENTRY) {
        // The first marker is remembered for reuse, but the search goes on to an empty slot, as an
        // equal entry further along would otherwise be duplicated.
        if (first_deleted == nullptr) first_deleted = slot;
      } else if (equal(entry, element)) {
        return slot;
      }
    }
  }

  if (insert == NO_INSERT) return nullptr;
  if (first_deleted != nullptr) {
    // The slot was already counted as occupied, so lowering the deleted count alone raises the
    // number of elements by one. It is reset to empty so that the caller can tell a new slot from
    // a found entry.
    t->deleted_count--;
    *first_deleted = HTAB_EMPTY_ENTRY;
    return first_deleted;
  }
  // The element is counted before it is stored, so the caller must put a live entry into the
  // returned slot.
  t->occupied_count++;
  return slot;
}

KEL_API void **htab_find_slot(htab_t t, const void *element, enum insert_option insert) {
  return htab_find_slot_with_hash(t, element, t->hash_fn(element), insert);
}

KEL_API void htab_remove_elt_with_hash(htab_t t, const void *element, hashval_t hash) {
  void **slot = htab_find_slot_with_hash(t, element, hash, NO_INSERT);
  // Removing an element that is not in the table does nothing.
  if (slot == nullptr) return;
  if (t->delete_fn != nullptr) t->delete_fn(*slot);
  *slot = HTAB_DELETED_ENTRY;
  // A marker, not an empty slot, is left behind, so that probe paths running through it still
  // reach later entries. occupied_count stays the same until the slot is reused or the table
  // rebuilt.
  t->deleted_count++;
}

KEL_API void htab_remove_elt(htab_t t, const void *element) {
  htab_remove_elt_with_hash(t, element, t->hash_fn(element));
}

KEL_API void htab_clear_slot(htab_t t, void **slot) {
  const std::uintptr_t base = addr(t->slots);
  const std::uintptr_t at = addr(slot);
  // The tests run in this order so that the slot is read only once it is known to lie inside the
  // array on a slot boundary. An already empty or deleted slot aborts as well.
  if (at < base || at >= base + t->slot_count * sizeof(void *) ||
      (at - base) % sizeof(void *) != 0 || !live(*slot))
    std::abort();
  if (t->delete_fn != nullptr) t->delete_fn(*slot);
  *slot = HTAB_DELETED_ENTRY;
  t->deleted_count++;
}

// The callback gets the slot address, so it may replace the entry or clear it with
// htab_clear_slot. It must not insert, since a rebuild would free the array being walked.
// Returning 0 stops the walk.
KEL_API void htab_traverse_noresize(htab_t t, htab_trav callback, void *argument) {
  void **slots = t->slots;
  const std::size_t size = t->slot_count;
  for (std::size_t i = 0; i < size; ++i)
    if (live(slots[i]) && callback(slots + i, argument) == 0) break;
}

KEL_API void htab_traverse(htab_t t, htab_trav callback, void *argument) {
  // Shrinks a sparse table first so the walk passes fewer empty slots. The result can be ignored
  // because a failed rebuild leaves the table as it was. Slot pointers held from before may become
  // invalid.
  if (htab_elements(t) * 8 < t->slot_count && t->slot_count > 32) htab_expand(t);
  htab_traverse_noresize(t, callback, argument);
}

KEL_API hashval_t htab_hash_string(const void *text) {
  const auto *p = static_cast<const unsigned char *>(text);
  hashval_t r = 0;
  // Wraps modulo 2^32: "a" gives 97 - 113 = -16, stored as 4294967280. Reading unsigned bytes
  // keeps the result independent of the signedness of char.
  for (unsigned char c; (c = *p) != 0; ++p) r = r * 67 + c - 113;
  return r;
}

// The initial value seeds the hash, so passing in an earlier result chains several blocks into one
// hash.
KEL_API hashval_t iterative_hash(const void *block, size_t length, hashval_t initial) {
  const auto *k = static_cast<const unsigned char *>(block);
  std::uint32_t a = golden_ratio;
  std::uint32_t b = golden_ratio;
  std::uint32_t c = initial;
  std::size_t len = length;
  while (len >= 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
    k += 12;
    len -= 12;
  }
  // The low byte of c is left for the length.
  c += static_cast<std::uint32_t>(length);
  // Each case adds one leftover byte and falls through to the lower ones. A block of 13 bytes
  // takes one full round, then case 1 adds its last byte to a.
  switch (len) {
    case 11: c += std::uint32_t{k[10]} << 24; [[fallthrough]];
    case 10: c += std::uint32_t{k[9]} << 16; [[fallthrough]];
    case 9: c += std::uint32_t{k[8]} << 8; [[fallthrough]];
    case 8: b += std::uint32_t{k[7]} << 24; [[fallthrough]];
    case 7: b += std::uint32_t{k[6]} << 16; [[fallthrough]];
    case 6: b += std::uint32_t{k[5]} << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += std::uint32_t{k[3]} << 24; [[fallthrough]];
    case 3: a += std::uint32_t{k[2]} << 16; [[fallthrough]];
    case 2: a += std::uint32_t{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  // Runs even with no bytes left over, so that the length added to c is mixed in.
  mix(a, b, c);
  return c;
}

}  // extern "C"
