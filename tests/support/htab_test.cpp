// The htab hash table: sizes of creation, growth, shrinking and emptying,
// deleted markers, allocation failures, and a randomised comparison with a
// reference set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kel/support.h"
#include "support/htab-primes.h"

namespace {

// Entries are small integers carried as pointer values (never 0 or 1).
void *entry_of(std::uint32_t key) { return reinterpret_cast<void *>(std::uintptr_t{key} + 2); }
// Undoes the offset of 2 in entry_of, which keeps key 0 and key 1 apart from the two reserved slot
// values.
std::uint32_t key_of(const void *entry) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(entry) - 2);
}

// With this hash the home slot is simply the key modulo the table size, so the tests can choose
// collisions by arithmetic: keys 3 and 10 meet in a table of 7.
hashval_t identity_hash(const void *e) { return key_of(e); }
hashval_t constant_hash(const void *) { return 5; }
// Many keys share each hash value, so probe paths collide in full.
hashval_t weak_hash(const void *e) { return (key_of(e) % 257) * 2654435761u; }
// The key is the pointer value itself, so comparing pointers compares keys.
int key_eq(const void *a, const void *b) { return a == b; }

// The delete callback receives only the entry, so its record has to be reached through a global. A
// multiset is used so that an entry deleted twice shows up as a difference.
std::multiset<std::uint32_t> *g_deleted = nullptr;
void record_delete(void *e) {
  if (g_deleted != nullptr) g_deleted->insert(key_of(e));
}

struct HtabDeleter {
  void operator()(htab *t) const { htab_delete(t); }
};
using Table = std::unique_ptr<htab, HtabDeleter>;

// The sizes tables take, as listed.
constexpr std::uint32_t kListed[] = {
    7,         13,        31,        61,         127,        251,       509,       1021,
    2039,      4093,      8191,      16381,      32749,      65521,     131071,    262139,
    524287,    1048573,   2097143,   4194301,    8388593,    16777213,  33554393,  67108859,
    134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u};

// Gives the smallest listed size that is not below N, so 13 stays 13 and 14 becomes 31. Zero means
// that N exceeds the whole list.
std::size_t first_listed_at_least(std::size_t n) {
  for (std::uint32_t p : kListed)
    if (p >= n) return p;
  return 0;
}

// The size a rebuild gives a table of S slots with E live entries.
std::size_t rebuilt_size(std::size_t s, std::size_t e) {
  // Grows when the live entries would fill more than half the slots, and shrinks when they fill
  // less than an eighth of a table above 32 slots. With 7 slots and 6 entries, 7 < 12 gives 13;
  // with 61 slots and 7 entries, 61 > 56 gives 31; with 13 slots and 2 entries the size stays.
  if (s < 2 * e || (s > 8 * e && s > 32)) return first_listed_at_least(2 * e);
  return s;
}

// htab_find_slot only reserves a place and already counts it as occupied, so the caller must store
// the entry in an empty slot. An entry already present is left as it is, and null is passed on
// when the table could not grow.
void **insert(htab *t, std::uint32_t key) {
  void **slot = htab_find_slot(t, entry_of(key), INSERT);
  if (slot != nullptr && *slot == HTAB_EMPTY_ENTRY) *slot = entry_of(key);
  return slot;
}

TEST(Htab, CreationSizes) {
  struct Case {
    std::size_t n, slots;
  } cases[] = {{0, 7}, {1, 7}, {7, 7}, {8, 13}, {14, 31}, {252, 509}, {4093, 4093}, {4094, 8191}};
  for (const Case &c : cases) {
    Table t(htab_create(c.n, identity_hash, key_eq, nullptr));
    EXPECT_EQ(htab_size(t.get()), c.slots) << c.n;
    EXPECT_EQ(htab_elements(t.get()), 0u);
    EXPECT_EQ(htab_collisions(t.get()), 0.0);
  }
  for (std::uint32_t p : kListed) {
    // The last row tried makes tables of 1048573 and 2097143 slots; later rows would need ever
    // larger arrays.
    if (p > 1048573) break;
    Table t(htab_try_create(p, identity_hash, key_eq, nullptr));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(htab_size(t.get()), p);
    // One more than a listed size must move to the next row, while the size itself, checked just
    // above, must not.
    Table above(htab_try_create(p + 1, identity_hash, key_eq, nullptr));
    EXPECT_EQ(htab_size(above.get()), first_listed_at_least(p + 1));
  }
}

TEST(HtabDeathTest, SizeBeyondLargestPrimeAborts) {
  // The argument is one more than the last listed prime, 4294967291. The abort happens in the
  // child process of the death test, so the test program goes on.
  EXPECT_DEATH(htab_try_create(4294967292ul, identity_hash, key_eq, nullptr),
               "Cannot find prime bigger than 4294967292");
}

// The fast remainders agree with division for every row.
TEST(Htab, PrimeRemaindersAreExact) {
  std::mt19937 rng(7);
  for (std::uint32_t row = 0; row < kel::support::kPrimes.size(); ++row) {
    const std::uint32_t p = kel::support::kPrimes[row].prime;
    // The row number must select the same prime in both lists, since the remainder functions are
    // given only the row.
    ASSERT_EQ(p, kListed[row]);
    // Values next to p and p - 2 are where the two remainders wrap to zero; the others sit at the
    // top and the middle of the 32-bit range.
    std::vector<std::uint32_t> xs = {0, 1, 2, p - 3, p - 2, p - 1, p, 0xffffffffu, 0xfffffffeu,
                                     0x80000000u, 0x7fffffffu};
    // The counter has 64 bits so that it can pass 0xffffffff and end the loop instead of wrapping.
    // The step is at least 2147483, which limits the loop to about 2000 rounds; for primes above
    // that, m runs through the multiples of p and m - 1 has the largest remainder.
    for (std::uint64_t m = p; m <= 0xffffffffu; m += std::max<std::uint64_t>(p, 0xffffffffu / 2000)) {
      xs.push_back(static_cast<std::uint32_t>(m - 1));
      xs.push_back(static_cast<std::uint32_t>(m));
    }
    for (int i = 0; i < 20000; ++i) xs.push_back(rng());
    for (std::uint32_t x : xs) {
      ASSERT_EQ(kel::support::htab_mod(x, row), x % p) << p << " " << x;
      // This result lies between 1 and p - 2. It is never 0, and as p is prime, a probe advancing
      // by it can reach every slot.
      ASSERT_EQ(kel::support::htab_mod_m2(x, row), 1 + x % (p - 2)) << p << " " << x;
    }
  }
}

TEST(Htab, SeventhInsertExpandsSevenSlots) {
  Table t(htab_create(0, identity_hash, key_eq, nullptr));
  std::vector<std::size_t> sizes;
  for (std::uint32_t k = 0; k < 7; ++k) {
    insert(t.get(), k * 7);  // all share home slot 0 in 7 slots
    sizes.push_back(htab_size(t.get()));
  }
  // A rebuild comes before an insert that finds occupied * 4 >= size * 3. With 5 entries 20 < 21
  // holds it off; with 6, 24 >= 21 triggers it, and twice 6 entries gives 13 slots.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{7, 7, 7, 7, 7, 7, 13}));
  EXPECT_EQ(htab_elements(t.get()), 7u);
  for (std::uint32_t k = 0; k < 7; ++k) EXPECT_EQ(htab_find(t.get(), entry_of(k * 7)), entry_of(k * 7));
  EXPECT_GT(htab_collisions(t.get()), 0.0);
}

TEST(Htab, DeletedMarkersTriggerRebuildAtSameSize) {
  Table t(htab_create(13, identity_hash, key_eq, nullptr));
  for (std::uint32_t k = 0; k < 9; ++k) insert(t.get(), k);
  for (std::uint32_t k = 1; k < 9; ++k) htab_remove_elt(t.get(), entry_of(k));
  // Removal leaves a marker that still counts as occupied: 9 slots are in use, 8 of them markers,
  // which leaves 1 element. This insert count caused no rebuild, since the ninth insert saw 8 * 4
  // = 32 < 39.
  EXPECT_EQ(t->occupied_count, 9u);
  EXPECT_EQ(t->deleted_count, 8u);
  EXPECT_EQ(htab_elements(t.get()), 1u);
  insert(t.get(), 10);  // home slot 10 is empty: occupied grows
  EXPECT_EQ(t->occupied_count, 10u);
  insert(t.get(), 11);  // 10 * 4 >= 13 * 3: rebuilt, same size, markers gone
  // Two entries are live at the rebuild. 13 is neither below 2 * 2 nor above 32, so the size stays
  // and only the markers go; the three occupied slots are 0, 10 and 11.
  EXPECT_EQ(htab_size(t.get()), 13u);
  EXPECT_EQ(t->deleted_count, 0u);
  EXPECT_EQ(t->occupied_count, 3u);
  for (std::uint32_t k : {0u, 10u, 11u}) EXPECT_EQ(htab_find(t.get(), entry_of(k)), entry_of(k));
  for (std::uint32_t k = 1; k < 9; ++k) EXPECT_EQ(htab_find(t.get(), entry_of(k)), nullptr);
}

TEST(Htab, InsertReusesFirstDeletedMarkerOnPath) {
  Table t(htab_create(7, constant_hash, key_eq, nullptr));
  void **a = insert(t.get(), 100);
  void **b = insert(t.get(), 200);
  // The constant hash 5 makes slot 5 the home slot for every key here, so the second entry has to
  // go elsewhere.
  ASSERT_EQ(a, t->slots + 5);
  ASSERT_NE(b, a);
  htab_remove_elt(t.get(), entry_of(100));
  EXPECT_EQ(*a, HTAB_DELETED_ENTRY);
  EXPECT_EQ(htab_find(t.get(), entry_of(200)), entry_of(200));  // found past the marker
  void **c = htab_find_slot(t.get(), entry_of(300), INSERT);
  // The marker's slot is handed out again, and it reads as empty so that the caller can tell a new
  // entry from one already present.
  EXPECT_EQ(c, a);
  EXPECT_EQ(*c, HTAB_EMPTY_ENTRY);
  *c = entry_of(300);
  EXPECT_EQ(t->deleted_count, 0u);
  // Reuse turns a marker into a live entry: the deleted count falls from 1 to 0 and the occupied
  // count stays at 2.
  EXPECT_EQ(t->occupied_count, 2u);
  // An equal entry beyond a marker is found, not shadowed by the marker.
  htab_remove_elt(t.get(), entry_of(300));
  EXPECT_EQ(htab_find_slot(t.get(), entry_of(200), INSERT), b);
}

TEST(Htab, RemovingAbsentElementChangesNothing) {
  std::multiset<std::uint32_t> deleted;
  g_deleted = &deleted;
  Table t(htab_create(7, identity_hash, key_eq, record_delete));
  insert(t.get(), 3);
  // This copies only the table's record, to compare its counts; the slot array is still the one
  // owned by t.
  const htab before = *t;
  htab_remove_elt(t.get(), entry_of(10));  // same home slot as 3
  EXPECT_EQ(t->occupied_count, before.occupied_count);
  EXPECT_EQ(t->deleted_count, before.deleted_count);
  EXPECT_TRUE(deleted.empty());
  htab_remove_elt(t.get(), entry_of(3));
  EXPECT_EQ(deleted, (std::multiset<std::uint32_t>{3}));
  // The table is destroyed while the set exists and g_deleted points to it, because deleting a
  // table passes its live entries to record_delete.
  t.reset();
  g_deleted = nullptr;
}

TEST(Htab, TraverseShrinksSparseTable) {
  Table t(htab_create(61, identity_hash, key_eq, nullptr));
  for (std::uint32_t k = 0; k < 7; ++k) insert(t.get(), k * 1000);
  ASSERT_EQ(htab_size(t.get()), 61u);
  std::vector<void **> visited;
  auto collect = [](void **slot, void *arg) {
    static_cast<std::vector<void **> *>(arg)->push_back(slot);
    return 1;
  };
  htab_traverse_noresize(t.get(), collect, &visited);
  // The table is sparse enough to shrink, as 7 * 8 = 56 < 61, but the noresize traversal must
  // leave it alone.
  EXPECT_EQ(htab_size(t.get()), 61u);
  EXPECT_EQ(visited.size(), 7u);
  visited.clear();
  htab_traverse(t.get(), collect, &visited);
  // The ordinary traversal rebuilds first: twice 7 entries is 14, and the next listed size is 31.
  // The old slot pointers are out of date after this, hence the cleared list.
  EXPECT_EQ(htab_size(t.get()), 31u);
  ASSERT_EQ(visited.size(), 7u);
  EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));  // slot order
  std::set<std::uint32_t> keys;
  for (void **s : visited) keys.insert(key_of(*s));
  EXPECT_EQ(keys, (std::set<std::uint32_t>{0, 1000, 2000, 3000, 4000, 5000, 6000}));

  int calls = 0;
  htab_traverse_noresize(
      t.get(), [](void **, void *arg) { return ++*static_cast<int *>(arg) < 3 ? 1 : 0; }, &calls);
  // A callback result of 0 stops the walk, here at the third of seven entries.
  EXPECT_EQ(calls, 3);
}

// An allocator that can be told to fail, and that logs what it does.
struct Ledger {
  int fail_after = -1;  // allocations left before failing; -1 never fails
  std::vector<std::pair<char, void *>> log;
  int live = 0;
};
Ledger g_ledger;

// A fail_after of N lets N allocations through and refuses those after it. A refused call is
// neither logged nor counted in live.
void *ledger_alloc(std::size_t count, std::size_t size) {
  if (g_ledger.fail_after == 0) return nullptr;
  if (g_ledger.fail_after > 0) --g_ledger.fail_after;
  // The block comes zeroed, so a slot array made from it starts out as null pointers.
  void *p = std::calloc(count, size);
  g_ledger.log.push_back({'a', p});
  ++g_ledger.live;
  return p;
}

void ledger_free(void *p) {
  g_ledger.log.push_back({'f', p});
  --g_ledger.live;
  std::free(p);
}

void *ledger_alloc_arg(void *arg, std::size_t count, std::size_t size) {
  // The argument given at creation must reach each call unchanged.
  EXPECT_EQ(arg, &g_ledger);
  return ledger_alloc(count, size);
}

void ledger_free_arg(void *arg, void *p) {
  EXPECT_EQ(arg, &g_ledger);
  ledger_free(p);
}

// Tables held in local variables are destroyed when the test body ends, before TearDown runs, so a
// live count other than 0 there means a block was lost or freed twice.
class HtabAlloc : public ::testing::Test {
 protected:
  void SetUp() override { g_ledger = Ledger{}; }
  void TearDown() override { EXPECT_EQ(g_ledger.live, 0); }
};

TEST_F(HtabAlloc, EmptyingLargeTableLeavesSmallOne) {
  std::multiset<std::uint32_t> deleted;
  g_deleted = &deleted;
  Table t(htab_create_alloc(131073, identity_hash, key_eq, record_delete, ledger_alloc, ledger_free));
  // 131073 is just above the listed 131071, so the next size is taken.
  ASSERT_EQ(htab_size(t.get()), 262139u);
  for (std::uint32_t k = 0; k < 100; ++k) insert(t.get(), k * 31);
  void **old_slots = t->slots;
  // The log is cleared so that it holds only what htab_empty allocates and frees.
  g_ledger.log.clear();
  htab_empty(t.get());
  EXPECT_EQ(htab_size(t.get()), 251u);
  EXPECT_EQ(htab_elements(t.get()), 0u);
  EXPECT_EQ(t->occupied_count, 0u);
  EXPECT_EQ(deleted.size(), 100u);
  // The new array is had before the old one goes.
  ASSERT_EQ(g_ledger.log.size(), 2u);
  EXPECT_EQ(g_ledger.log[0].first, 'a');
  EXPECT_EQ(g_ledger.log[1], std::make_pair('f', static_cast<void *>(old_slots)));
  insert(t.get(), 5);
  EXPECT_EQ(htab_find(t.get(), entry_of(5)), entry_of(5));
  // Entry 5 is still in the table and goes to record_delete here, so g_deleted must still be
  // valid.
  t.reset();
  g_deleted = nullptr;
}

TEST_F(HtabAlloc, EmptyingSurvivesFailedAllocation) {
  Table t(htab_create_alloc(131073, identity_hash, key_eq, nullptr, ledger_alloc, ledger_free));
  for (std::uint32_t k = 0; k < 100; ++k) insert(t.get(), k);
  g_ledger.fail_after = 0;
  htab_empty(t.get());
  // When no smaller array can be had, the old one is cleared and kept at its full size, and the
  // table remains usable.
  EXPECT_EQ(htab_size(t.get()), 262139u);
  EXPECT_EQ(htab_elements(t.get()), 0u);
  EXPECT_TRUE(std::all_of(t->slots, t->slots + htab_size(t.get()),
                          [](void *s) { return s == HTAB_EMPTY_ENTRY; }));
  EXPECT_EQ(htab_find(t.get(), entry_of(3)), nullptr);
  g_ledger.fail_after = -1;
  insert(t.get(), 3);
  EXPECT_EQ(htab_find(t.get(), entry_of(3)), entry_of(3));
}

TEST_F(HtabAlloc, SmallTableIsZeroedInPlace) {
  Table t(htab_create_alloc(100, identity_hash, key_eq, nullptr, ledger_alloc, ledger_free));
  for (std::uint32_t k = 0; k < 50; ++k) insert(t.get(), k);
  void **slots = t->slots;
  const std::size_t size = htab_size(t.get());
  htab_empty(t.get());
  // 100 asks for 127 slots, and 50 entries cause no rebuild. Emptying a table of this size keeps
  // the same array.
  EXPECT_EQ(t->slots, slots);
  EXPECT_EQ(htab_size(t.get()), size);
  EXPECT_EQ(htab_find(t.get(), entry_of(3)), nullptr);
}

TEST_F(HtabAlloc, FailedExpansionLeavesTableUnchanged) {
  Table t(htab_create_alloc(0, identity_hash, key_eq, nullptr, ledger_alloc, ledger_free));
  for (std::uint32_t k = 0; k < 6; ++k) insert(t.get(), k);
  g_ledger.fail_after = 0;
  const htab before = *t;
  // Six entries in 7 slots make the next insert expand first. When that allocation fails the
  // result is null, and the array, the counts and the entries must be as before, so the insert can
  // be tried again later.
  EXPECT_EQ(htab_find_slot(t.get(), entry_of(6), INSERT), nullptr);
  EXPECT_EQ(t->slots, before.slots);
  EXPECT_EQ(t->slot_count, 7u);
  EXPECT_EQ(t->occupied_count, before.occupied_count);
  for (std::uint32_t k = 0; k < 6; ++k) EXPECT_EQ(htab_find(t.get(), entry_of(k)), entry_of(k));
  // Without insert, no expansion is needed.
  EXPECT_EQ(htab_find_slot(t.get(), entry_of(2), NO_INSERT), t->slots + 2);
  g_ledger.fail_after = -1;
  EXPECT_NE(insert(t.get(), 6), nullptr);
  EXPECT_EQ(htab_size(t.get()), 13u);
}

TEST_F(HtabAlloc, CreationFailures) {
  g_ledger.fail_after = 0;  // the record
  EXPECT_EQ(htab_create_alloc(10, identity_hash, key_eq, nullptr, ledger_alloc, ledger_free), nullptr);
  g_ledger.fail_after = 1;  // the slots: the record is released again
  // The first allocation succeeds and the second fails. That the first block was given back is
  // checked by the live count in TearDown.
  EXPECT_EQ(htab_create_typed_alloc(10, identity_hash, key_eq, nullptr, ledger_alloc, ledger_alloc,
                                    ledger_free),
            nullptr);
  // The previous call used up its one allowed allocation, so the allowance is set again.
  g_ledger.fail_after = 1;
  EXPECT_EQ(htab_create_alloc_ex(10, identity_hash, key_eq, nullptr, &g_ledger, ledger_alloc_arg,
                                 ledger_free_arg),
            nullptr);
}

TEST_F(HtabAlloc, ArgumentAllocatorServesRecordSlotsAndGrowth) {
  htab *t = htab_create_alloc_ex(0, identity_hash, key_eq, nullptr, &g_ledger, ledger_alloc_arg,
                                 ledger_free_arg);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->alloc_fn, nullptr);
  EXPECT_EQ(t->free_fn, nullptr);
  // The inserts carry the table through 7, 13, 31, 61, 127 and 251 slots, so the allocator with an
  // argument also has to serve each rebuild and release each old array.
  for (std::uint32_t k = 0; k < 100; ++k) insert(t, k);
  EXPECT_EQ(htab_elements(t), 100u);
  htab_delete(t);  // TearDown checks that everything went back
}

TEST(HtabDeathTest, ClearingBadSlotAborts) {
  Table t(htab_create(7, identity_hash, key_eq, nullptr));
  insert(t.get(), 1);
  htab_remove_elt(t.get(), entry_of(1));
  // Slot 1 is the home slot of key 1, which was just removed. The empty pattern accepts any
  // message, so only the abort itself is tested.
  EXPECT_DEATH(htab_clear_slot(t.get(), t->slots + 1), "");  // deleted marker
  EXPECT_DEATH(htab_clear_slot(t.get(), t->slots + 2), "");  // empty
  EXPECT_DEATH(htab_clear_slot(t.get(), t->slots + 7), "");  // past the end
  void *outside[1] = {entry_of(4)};
  // The value is a proper entry, but its address is not in the slot array, and that alone must be
  // refused.
  EXPECT_DEATH(htab_clear_slot(t.get(), outside), "");
}

TEST(Htab, Hashes) {
  EXPECT_EQ(htab_hash_string(""), 0u);
  // Each step computes hash * 67 + character - 113 in unsigned arithmetic: 0 + 97 - 113 = -16,
  // which wraps to 4294967280.
  EXPECT_EQ(htab_hash_string("a"), 4294967280u);
  EXPECT_EQ(htab_hash_string("ab"), static_cast<hashval_t>((97u - 113u) * 67u + 98u - 113u));

  int x, y;
  EXPECT_EQ(htab_hash_pointer(&x), htab_hash_pointer(&x));
  EXPECT_NE(htab_hash_pointer(&x), htab_hash_pointer(&y));
  EXPECT_TRUE(htab_eq_pointer(&x, &x));
  EXPECT_FALSE(htab_eq_pointer(&x, &y));

  // The block hash depends on every byte, on the length and on the initial
  // value, and not on the block's alignment.
  unsigned char buf[64];
  for (int i = 0; i < 64; ++i) buf[i] = static_cast<unsigned char>(i * 37 + 11);
  alignas(8) unsigned char shifted[72];
  std::set<hashval_t> by_length;
  for (std::size_t len = 0; len <= 40; ++len) {
    hashval_t h = iterative_hash(buf, len, 0);
    by_length.insert(h);
    // The buffer is aligned to 8, so offsets 1 to 7 cover every other alignment of the same bytes.
    for (std::size_t off = 1; off < 8; ++off) {
      std::memcpy(shifted + off, buf, len);
      ASSERT_EQ(iterative_hash(shifted + off, len, 0), h);
    }
    EXPECT_NE(iterative_hash(buf, len, 1), h);
    for (std::size_t bit = 0; bit < len * 8; ++bit) {
      buf[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      ASSERT_NE(iterative_hash(buf, len, 0), h) << len << " " << bit;
      // The same bit is flipped back, so that each round differs from the original block in one
      // bit only.
      buf[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    }
  }
  EXPECT_EQ(by_length.size(), 41u);
}

// Random operations against a reference set, with the size after every
// operation predicted from the counts before it.
TEST(Htab, RandomisedAgainstReference) {
  std::mt19937 rng(2024);
  for (int run = 0; run < 4; ++run) {
    std::multiset<std::uint32_t> deleted, expect_deleted;
    g_deleted = &deleted;
    // The requested sizes 0, 40, 80 and 120 give 7, 61, 127 and 127 slots, and odd runs use the
    // hash with many collisions.
    htab *t = htab_create(run * 40, run % 2 ? weak_hash : identity_hash, key_eq, record_delete);
    std::unordered_set<std::uint32_t> ref;
    const std::uint32_t key_range = run < 2 ? 3000 : 200000;
    std::vector<std::size_t> size_sequence;

    for (int op = 0; op < 60000; ++op) {
      // The counts are read before the operation because the prediction depends on them; the calls
      // below change them.
      const std::size_t s = htab_size(t), occ = t->occupied_count, del = t->deleted_count;
      const std::uint32_t key = static_cast<std::uint32_t>(rng() % key_range);
      const unsigned what = rng() % 1000;
      // Inserts dominate early, removals later, so the table grows and shrinks.
      const bool growing = (op / 15000) % 2 == 0;
      std::size_t expect_size = s;
      // The shares switch every 15000 operations: 60% inserts and 30% removals, then 30% and 60%.
      // The rest are lookups, a few traversals and a rare emptying.
      if (what < (growing ? 600u : 300u)) {
        // Markers count towards this limit, and the rebuild comes before the search, so it happens
        // even if the key turns out to be present.
        const bool rebuilt = occ * 4 >= s * 3;
        if (rebuilt) expect_size = rebuilt_size(s, occ - del);
        void **slot = htab_find_slot(t, entry_of(key), INSERT);
        ASSERT_NE(slot, nullptr);
        const bool present = ref.count(key) != 0;
        ASSERT_EQ(*slot == HTAB_EMPTY_ENTRY, !present);
        if (!present) {
          *slot = entry_of(key);
          ref.insert(key);
          // A rebuild drops the markers: with 24 occupied slots of which 4 are markers, the insert
          // starts from 20 occupied and none deleted.
          const std::size_t occ0 = rebuilt ? occ - del : occ;
          const std::size_t del0 = rebuilt ? 0 : del;
          // A new entry takes an empty slot or the first marker on its path.
          ASSERT_TRUE((t->occupied_count == occ0 + 1 && t->deleted_count == del0) ||
                      (t->occupied_count == occ0 && del0 > 0 && t->deleted_count == del0 - 1));
        } else {
          ASSERT_EQ(*slot, entry_of(key));
        }
      } else if (what < 900) {
        const bool present = ref.erase(key) != 0;
        // Both ways of removing are exercised, by key and by slot, and either must call the delete
        // function once.
        if (what % 2 == 0) {
          htab_remove_elt(t, entry_of(key));
        } else {
          void **slot = htab_find_slot(t, entry_of(key), NO_INSERT);
          ASSERT_EQ(slot != nullptr, present);
          if (slot != nullptr) htab_clear_slot(t, slot);
        }
        if (present) expect_deleted.insert(key);
      } else if (what < 995) {
        ASSERT_EQ(htab_find(t, entry_of(key)) != nullptr, ref.count(key) != 0);
      } else if (what < 999) {
        const std::size_t e = occ - del;
        // A traversal only shrinks a sparse table; unlike an insert it neither grows one nor
        // rebuilds it to clear markers.
        if (e * 8 < s && s > 32) expect_size = rebuilt_size(s, e);
        std::unordered_set<std::uint32_t> seen;
        htab_traverse(
            t,
            [](void **slot, void *arg) {
              static_cast<std::unordered_set<std::uint32_t> *>(arg)->insert(key_of(*slot));
              return 1;
            },
            &seen);
        ASSERT_EQ(seen, ref);
      } else {
        if (s > 131072) expect_size = 251;
        // Emptying passes every live entry to the delete function, so all of them are expected
        // before the reference set is cleared.
        for (std::uint32_t k : ref) expect_deleted.insert(k);
        ref.clear();
        htab_empty(t);
      }
      ASSERT_EQ(htab_size(t), expect_size) << "op " << op;
      ASSERT_EQ(htab_elements(t), ref.size());
      // At least one slot has to stay truly empty, neither entry nor marker, because a search for
      // an absent key stops there.
      ASSERT_LT(t->occupied_count, htab_size(t));
      if (size_sequence.empty() || size_sequence.back() != expect_size)
        size_sequence.push_back(expect_size);
    }
    for (std::uint32_t k : ref) expect_deleted.insert(k);
    htab_delete(t);
    EXPECT_EQ(deleted, expect_deleted);
    g_deleted = nullptr;
    // The table went both up and down the list of primes.
    EXPECT_GT(size_sequence.size(), 3u) << run;
    // With greater as the comparison, adjacent_find looks for a size followed by a smaller one,
    // which proves at least one shrink.
    EXPECT_TRUE(std::adjacent_find(size_sequence.begin(), size_sequence.end(),
                                   std::greater<>()) != size_sequence.end())
        << run;
  }
}

}  // namespace
