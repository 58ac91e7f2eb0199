// The string hash table (hash values, growth, traversal order, rename and
// replace) and the string table built on it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "kel/bytes.h"
#include "kel/error.h"
#include "kel/hash.h"
#include "kel/target.h"

namespace {

// Checks the chained string hash table and the string table built on it, mostly by comparing
// buckets, chains, offsets and emitted bytes with a result the test works out by itself. Guards
// create a table and free it when the test leaves scope. Cases that change the process-wide
// default size or expect an abort run in a child, since the string table tests count on the
// initial 4051 buckets. Emitted output goes through a small set of I/O operations that append to a
// vector and can be told to stop short.
struct table_guard {
  kel_hash_table table{};
  explicit table_guard(unsigned int buckets) {
    // A non-fatal check, because the fatal kind returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(kel_hash_table_init_n(&table, kel_hash_newfunc, sizeof(kel_hash_entry),
                                      buckets));
  }
  ~table_guard() { kel_hash_table_free(&table); }
};

// The values are spelled out because the bucket, and with it the traversal order, is the hash
// modulo the bucket count: another hash function would reorder every walk of a table.
TEST(Hash, KnownValues) {
  const struct {
    const char *key;
    uint64_t hash;
  } cases[] = {{"", 0},
               {"a", 0xc9a064},
               {"main", 0x3200710},
               {"_start", 0x63c1d06},
               {".text", 0x47fcbff},
               {"hello world", 0x5c49845}};
  for (const auto &c : cases) {
    size_t len = 99;
    EXPECT_EQ(kel_hash_hash(c.key, &len), c.hash) << c.key;
    EXPECT_EQ(len, std::strlen(c.key));
  }
}

TEST(Hash, LookupCreateAndCopy) {
  table_guard g(31);
  // A marker value: a lookup that finds nothing and may not create is no error and must leave it
  // alone.
  kel_set_error(kel_error_bad_value);
  EXPECT_EQ(kel_hash_lookup(&g.table, "absent", false, false), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);  // unchanged

  char key[] = "symbol";
  kel_hash_entry *e = kel_hash_lookup(&g.table, key, true, true);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->string, key);  // copied into the pool
  EXPECT_EQ(e->hash, kel_hash_hash("symbol", nullptr));
  // Changing the caller's buffer after the insertion shows that the entry keeps its own text.
  key[0] = 'S';
  EXPECT_EQ(kel_hash_lookup(&g.table, "symbol", false, false), e);
  // Asking to create a key that exists returns the old entry and does not raise the count.
  EXPECT_EQ(kel_hash_lookup(&g.table, "symbol", true, false), e);
  EXPECT_EQ(g.table.entry_count, 1u);

  // Without copying, the table keeps this pointer, so the text has to outlive the table.
  static const char kept[] = "kept";
  kel_hash_entry *k = kel_hash_lookup(&g.table, kept, true, false);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->string, kept);  // stored unchanged
}

TEST(Hash, DefaultSizeAndGrowthPoint) {
  // Run in a child: the default size is process-wide.
  child_result r = run_in_child([] {
    kel_hash_table t;
    if (!kel_hash_table_init(&t, kel_hash_newfunc, sizeof(kel_hash_entry))) return;
    std::vector<std::string> keys;
    for (int i = 0; i < 3039; ++i) keys.push_back("k" + std::to_string(i));
    std::fprintf(stderr, "%u", t.bucket_count);
    // A table grows once its count exceeds three quarters of its buckets: 4051 * 3 / 4 = 3038 in
    // integers, so 3038 entries still fit.
    for (int i = 0; i < 3038; ++i) kel_hash_lookup(&t, keys[i].c_str(), true, true);
    std::fprintf(stderr, " %u", t.bucket_count);
    // The 3039th entry crosses the limit and takes the table to 4093 buckets.
    kel_hash_lookup(&t, keys[3038].c_str(), true, true);
    std::fprintf(stderr, " %u", t.bucket_count);
    // Every key is still found after growth.
    int found = 0;
    for (const auto &k : keys) found += kel_hash_lookup(&t, k.c_str(), false, false) != nullptr;
    std::fprintf(stderr, " %d", found);
    kel_hash_table_free(&t);
  });
  EXPECT_EQ(r.err, "4051 4051 4093 3039");
}

TEST(Hash, SetDefaultSize) {
  child_result r = run_in_child([] {
    // A request is rounded up to a size from a fixed list: 32 gives 61, 4092 gives 8191, and 0
    // gives 31. The values sit on and just past the steps. The initial 4051 is not on the list, so
    // asking for it gives 4091.
    for (uint64_t req : {0ull, 31ull, 32ull, 4051ull, 4091ull, 4092ull, 32749ull, 32750ull,
                         40000ull})
      std::fprintf(stderr, "%llu ",
                   static_cast<unsigned long long>(kel_hash_set_default_size(req)));
    kel_hash_table t;
    // The return value is covered by the loop above; this checks that the new default reaches the
    // next table, where 100 becomes 127.
    kel_hash_set_default_size(100);
    if (kel_hash_table_init(&t, kel_hash_newfunc, sizeof(kel_hash_entry)))
      std::fprintf(stderr, "%u", t.bucket_count);
    kel_hash_table_free(&t);
  });
  EXPECT_EQ(r.err, "31 31 61 4091 4091 8191 32749 65537 65537 127");
}

// A traversal visitor: info is the vector to append to, and returning true asks for the next
// entry.
bool collect(kel_hash_entry *e, void *info) {
  static_cast<std::vector<std::string> *>(info)->push_back(e->string);
  return true;
}

TEST(Hash, TraversalOrderIsBucketThenChainHead) {
  table_guard g(31);
  const char *keys[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  for (const char *k : keys) ASSERT_NE(kel_hash_lookup(&g.table, k, true, false), nullptr);
  // Expected: bucket index ascending; within a bucket the latest insertion
  // first.
  std::vector<std::string> expected;
  // Eight keys stay below the growth limit of 23 for 31 buckets, so the modulus holds throughout.
  // Counting i down puts the latest insertion first, as new entries go to the head of a chain.
  for (uint32_t b = 0; b < 31; ++b)
    for (int i = static_cast<int>(std::size(keys)) - 1; i >= 0; --i)
      if (kel_hash_hash(keys[i], nullptr) % 31 == b) expected.push_back(keys[i]);
  std::vector<std::string> seen;
  kel_hash_traverse(&g.table, collect, &seen);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(g.table.frozen, 0u);

  // Stopping early.
  int calls = 0;
  // The visitor returns false on its third call, and that call must be the last.
  kel_hash_traverse(
      &g.table, [](kel_hash_entry *, void *n) { return ++*static_cast<int *>(n) < 3; }, &calls);
  EXPECT_EQ(calls, 3);
}

TEST(Hash, TraversalClearsFrozen) {
  table_guard g(31);
  g.table.frozen = 1;  // as after a failed growth
  std::vector<std::string> seen;
  kel_hash_traverse(&g.table, collect, &seen);
  EXPECT_EQ(g.table.frozen, 0u);
}

TEST(Hash, FrozenTableDoesNotGrow) {
  table_guard g(31);
  // A frozen table still accepts entries; the chains just get longer. Unfrozen, 31 buckets would
  // have grown at the 24th entry.
  g.table.frozen = 1;
  for (int i = 0; i < 100; ++i) {
    std::string k = "f" + std::to_string(i);
    ASSERT_NE(kel_hash_lookup(&g.table, k.c_str(), true, true), nullptr);
  }
  EXPECT_EQ(g.table.bucket_count, 31u);
  EXPECT_EQ(g.table.entry_count, 100u);
}

// Growth moves runs of equal hashes as one piece, keeping their order, and
// takes the old buckets in index order, pushing each run at the head of its
// new bucket.
TEST(Hash, GrowthKeepsRunsOfEqualHashes) {
  table_guard g(31);
  // Three entries forced to one hash, inserted so the chain is c, b, a.
  static const char *same[] = {"a", "b", "c"};
  // The insert call takes the hash as given, so three different strings can share 1000 and land in
  // bucket 1000 % 31 = 8 as one unbroken run.
  for (const char *k : same) ASSERT_NE(kel_hash_insert(&g.table, k, 1000), nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("g" + std::to_string(i));
  for (const auto &k : names) ASSERT_NE(kel_hash_lookup(&g.table, k.c_str(), true, true), nullptr);
  ASSERT_EQ(g.table.bucket_count, 31u);
  ASSERT_EQ(g.table.entry_count, 23u);  // 23 is not above 31 * 3 / 4

  // The chains as they will be when the next insertion grows the table.
  const uint64_t last_hash = kel_hash_hash("last", nullptr);
  std::vector<std::vector<kel_hash_entry *>> old_chains(31);
  // A snapshot of every chain from head to tail, taken before the growth relinks the entries.
  for (uint32_t b = 0; b < 31; ++b)
    for (kel_hash_entry *e = g.table.buckets[b]; e; e = e->next) old_chains[b].push_back(e);

  kel_hash_entry *last = kel_hash_lookup(&g.table, "last", true, false);
  ASSERT_NE(last, nullptr);
  // The new entry is put at the head of its old chain before the table is enlarged, so it takes
  // part in the move like the others. It is the 24th, one over the limit.
  old_chains[last_hash % 31].insert(old_chains[last_hash % 31].begin(), last);
  EXPECT_EQ(g.table.bucket_count, 61u);

  std::vector<std::vector<kel_hash_entry *>> expected(61);
  for (const auto &chain : old_chains) {
    // A model of the move: i marks the start of a run of equal hashes and j the entry after its
    // end.
    for (size_t i = 0; i < chain.size();) {
      size_t j = i + 1;
      while (j < chain.size() && chain[j]->hash == chain[i]->hash) ++j;
      auto &dest = expected[chain[i]->hash % 61];
      // The run goes in front of whatever the new bucket already holds, with its own order
      // unchanged. Runs within one old chain that meet in the same new bucket therefore end up
      // reversed relative to each other.
      dest.insert(dest.begin(), chain.begin() + static_cast<long>(i),
                  chain.begin() + static_cast<long>(j));
      i = j;
    }
  }
  for (uint32_t b = 0; b < 61; ++b) {
    std::vector<kel_hash_entry *> got;
    for (kel_hash_entry *e = g.table.buckets[b]; e; e = e->next) got.push_back(e);
    EXPECT_EQ(got, expected[b]) << "bucket " << b;
  }
  std::vector<std::string> run;
  // Bucket 1000 % 61 = 24 may hold other entries too, so only those with the forced hash are
  // picked out.
  for (kel_hash_entry *e = g.table.buckets[1000 % 61]; e; e = e->next)
    if (e->hash == 1000) run.push_back(e->string);
  EXPECT_EQ(run, (std::vector<std::string>{"c", "b", "a"}));
}

TEST(Hash, RenameAndReplace) {
  table_guard g(31);
  kel_hash_entry *e = kel_hash_lookup(&g.table, "old", true, false);
  ASSERT_NE(e, nullptr);
  // The same entry object moves to the bucket of its new name with its hash recomputed. Pointers
  // to it stay valid and the count does not change.
  kel_hash_rename(&g.table, "new", e);
  EXPECT_EQ(kel_hash_lookup(&g.table, "old", false, false), nullptr);
  EXPECT_EQ(kel_hash_lookup(&g.table, "new", false, false), e);
  EXPECT_EQ(e->hash, kel_hash_hash("new", nullptr));
  EXPECT_EQ(g.table.entry_count, 1u);

  // Taken from the table's own pool, so it is released with the table. Copying the whole entry
  // also copies its chain link, so it can stand in the old entry's place.
  auto *copy = static_cast<kel_hash_entry *>(kel_hash_allocate(&g.table, sizeof(kel_hash_entry)));
  ASSERT_NE(copy, nullptr);
  *copy = *e;
  kel_hash_replace(&g.table, e, copy);
  EXPECT_EQ(kel_hash_lookup(&g.table, "new", false, false), copy);
}

TEST(Hash, RenameOfForeignEntryIsAnInternalError) {
  child_result r = run_in_child([] {
    kel_hash_table t;
    kel_hash_table_init_n(&t, kel_hash_newfunc, sizeof(kel_hash_entry), 31);
    // The hash is right but the entry was never linked in, so the rename cannot find it in its
    // chain and gives up instead of altering the table.
    kel_hash_entry stray{nullptr, "stray", kel_hash_hash("stray", nullptr)};
    kel_hash_rename(&t, "other", &stray);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("aborting at hash:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("in kel_hash_rename"), std::string::npos) << r.err;
}

// A derived table: its constructor runs the parent's first.
struct counted_entry {
  // Must come first: the table hands out pointers to this part, and the casts below treat them as
  // pointers to the whole entry.
  kel_hash_entry root;
  int serial;
};
static_assert(offsetof(counted_entry, root) == 0);

// A null entry means this is the outermost constructor and has to allocate its full size.
// Otherwise a type derived from this one has already done so, and only the fields are filled in.
kel_hash_entry *counted_newfunc(kel_hash_entry *entry, kel_hash_table *table, const char *key) {
  static int serial = 0;
  if (entry == nullptr) {
    entry = static_cast<kel_hash_entry *>(kel_hash_allocate(table, sizeof(counted_entry)));
    if (entry == nullptr) return nullptr;
  }
  // The parent must run before the fields of this type are set, and its null result is passed on
  // as failure.
  entry = kel_hash_newfunc(entry, table, key);
  if (entry != nullptr) reinterpret_cast<counted_entry *>(entry)->serial = ++serial;
  return entry;
}

TEST(Hash, DerivedEntries) {
  kel_hash_table t;
  ASSERT_TRUE(kel_hash_table_init_n(&t, counted_newfunc, sizeof(counted_entry), 7));
  auto *a = reinterpret_cast<counted_entry *>(kel_hash_lookup(&t, "a", true, false));
  auto *b = reinterpret_cast<counted_entry *>(kel_hash_lookup(&t, "b", true, false));
  ASSERT_TRUE(a && b);
  // Compared relative to each other, because the counter is shared by the whole process and may
  // not start at 1.
  EXPECT_EQ(b->serial, a->serial + 1);
  EXPECT_EQ(t.entry_size, sizeof(counted_entry));
  kel_hash_table_free(&t);
  // Freeing also clears the pool pointer; the entries a and b are gone from here on.
  EXPECT_EQ(t.pool, nullptr);
}

// ---- String tables ----

struct strtab_guard {
  // Null if creation failed, which tests check before using it.
  kel_stringtab *tab;
  explicit strtab_guard(bool xcoff)
      : tab(xcoff ? _kel_xcoff_stringtab_init() : _kel_stringtab_init()) {}
  ~strtab_guard() { _kel_stringtab_free(tab); }
};

TEST(StringTable, SharingOnlyWhenHashed) {
  strtab_guard g(false);
  ASSERT_NE(g.tab, nullptr);
  EXPECT_EQ(g.tab->table.bucket_count, 4051u);
  // Offsets count the terminating NUL: "main" takes 5 bytes and "printf" 7, so the next new string
  // starts at 12. An unhashed string is stored again each time, and even the empty string takes
  // one byte, from 22 to 23.
  EXPECT_EQ(_kel_stringtab_add(g.tab, "main", true, true), 0u);
  EXPECT_EQ(_kel_stringtab_add(g.tab, "printf", true, false), 5u);
  EXPECT_EQ(_kel_stringtab_add(g.tab, "main", true, true), 0u);   // shared
  EXPECT_EQ(_kel_stringtab_add(g.tab, "main", false, true), 12u);  // not shared
  EXPECT_EQ(_kel_stringtab_add(g.tab, "main", false, false), 17u);
  EXPECT_EQ(_kel_stringtab_add(g.tab, "main", true, false), 0u);  // unhashed ones unseen
  EXPECT_EQ(_kel_stringtab_add(g.tab, "", true, false), 22u);
  EXPECT_EQ(_kel_stringtab_size(g.tab), 23u);
}

// Writes into a byte vector through the object's I/O operations.
struct sink {
  std::vector<uint8_t> bytes;
  // The most bytes the sink will hold; lowering it makes a write come up short.
  int64_t limit = INT64_MAX;
};

const kel_iovec kSinkIovec = {
    nullptr,
    [](kel *obj, const void *buf, int64_t n) -> int64_t {
      auto *s = static_cast<sink *>(obj->stream);
      const int64_t room = s->limit - static_cast<int64_t>(s->bytes.size());
      // Takes what still fits and returns that count, so the caller sees a result smaller than it
      // asked for.
      const int64_t put = std::min(n, room);
      auto *p = static_cast<const uint8_t *>(buf);
      s->bytes.insert(s->bytes.end(), p, p + put);
      return put;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// An XCOFF table puts a two-byte length in front of each string, counting its NUL, so "ab" is
// preceded by 3. The offset returned points at the text, not the prefix, hence 2 for the first
// string and a size of 5 after it.
TEST(StringTable, EmitPlainAndXcoff) {
  const struct {
    bool xcoff;
    kel_endian order;
    std::vector<uint8_t> expected;
    uint64_t size;
  } cases[] = {
      {false, kel_endian_little, {'a', 'b', 0, 'c', 0}, 5},
      {true, kel_endian_big, {0, 3, 'a', 'b', 0, 0, 2, 'c', 0}, 9},
      {true, kel_endian_little, {3, 0, 'a', 'b', 0, 2, 0, 'c', 0}, 9},
  };
  for (const auto &c : cases) {
    strtab_guard g(c.xcoff);
    ASSERT_NE(g.tab, nullptr);
    const uint64_t first = _kel_stringtab_add(g.tab, "ab", true, true);
    EXPECT_EQ(first, c.xcoff ? 2u : 0u);
    if (c.xcoff) EXPECT_EQ(_kel_stringtab_size(g.tab), 5u);
    _kel_stringtab_add(g.tab, "c", false, true);
    // Shared with the first string, so it adds nothing to the size or the output.
    _kel_stringtab_add(g.tab, "ab", true, true);
    EXPECT_EQ(_kel_stringtab_size(g.tab), c.size);

    kel_target target{};
    target.data_byte_order = c.order;
    // The length prefix goes out through this slot, so it has to agree with the byte order set
    // above.
    target.put_16 = c.order == kel_endian_big ? kel_putb16 : kel_putl16;
    sink out;
    kel obj{};
    obj.target = &target;
    obj.iovec = &kSinkIovec;
    obj.stream = &out;
    EXPECT_TRUE(_kel_stringtab_emit(&obj, g.tab));
    EXPECT_EQ(out.bytes, c.expected);
    EXPECT_EQ(out.bytes.size(), c.size);

    sink short_out;
    // Less than either table's size, so emission must report the short write. The same table is
    // emitted a second time here.
    short_out.limit = 4;
    obj.stream = &short_out;
    EXPECT_FALSE(_kel_stringtab_emit(&obj, g.tab));
  }
}

// Names given with their hash share the entries of names hashed by the
// table, and the other way round.
TEST(StringTable, AddingWithAKnownHashShares) {
  strtab_guard g(false);
  ASSERT_NE(g.tab, nullptr);
  // Computes hash and length outside the table and passes both in, always with sharing on.
  auto hashed = [&](const char *s) {
    size_t len;
    const uint64_t h = kel_hash_hash(s, &len);
    return _kel_stringtab_add_hashed(g.tab, s, h, len, true);
  };
  EXPECT_EQ(_kel_stringtab_add(g.tab, "main", true, true), 0u);
  EXPECT_EQ(hashed("main"), 0u);
  // First seen through the known-hash path, and then found at the same offset by the ordinary one.
  EXPECT_EQ(hashed("printf"), 5u);
  EXPECT_EQ(_kel_stringtab_add(g.tab, "printf", true, true), 5u);
  EXPECT_EQ(hashed("printf"), 5u);
  EXPECT_EQ(_kel_stringtab_size(g.tab), 12u);
}

// Strings beyond one block of output, one of them longer than a block,
// come out whole and in order.
TEST(StringTable, EmitAcrossBlocks) {
  strtab_guard g(false);
  ASSERT_NE(g.tab, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("symbol_name_" + std::to_string(i));
  // Placed in the middle, so ordinary strings have to come out correctly both before and after the
  // long one.
  names.insert(names.begin() + 2500, std::string(70000, 'y'));
  std::vector<uint8_t> expected;
  for (const std::string &n : names) {
    // All the names differ, so each is stored once in the order added. Their number passes the
    // 3038 entries a 4051-bucket table holds before growing, and the order of output must not
    // depend on the buckets.
    _kel_stringtab_add(g.tab, n.c_str(), true, true);
    expected.insert(expected.end(), n.begin(), n.end());
    expected.push_back(0);
  }
  kel_target target{};
  sink out;
  kel obj{};
  obj.target = &target;
  obj.iovec = &kSinkIovec;
  obj.stream = &out;
  EXPECT_TRUE(_kel_stringtab_emit(&obj, g.tab));
  EXPECT_EQ(out.bytes, expected);
  sink short_out;
  // The full output is 153891 bytes, so this limit is reached partway, after at least one complete
  // block.
  short_out.limit = 100000;
  obj.stream = &short_out;
  EXPECT_FALSE(_kel_stringtab_emit(&obj, g.tab));
}

TEST(StringTable, XcoffRefusesStringsLongerThanItsPrefix) {
  strtab_guard g(true);
  std::string huge(70000, 'x');
  // With its NUL the string needs 70001, more than the 65535 a two-byte prefix can express. It is
  // refused with an all-ones result, and the table stays empty.
  EXPECT_EQ(_kel_stringtab_add(g.tab, huge.c_str(), true, false), ~0ull);
  EXPECT_EQ(_kel_stringtab_size(g.tab), 0u);
}

}  // namespace
