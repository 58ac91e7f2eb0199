// The ELF string-table builder: indexes, reference counts, snapshots,
// suffix sharing on finalize, offsets and the emitted bytes.

#include <map>
#include <set>

#include "support.h"
#include "tests/common/param-name.h"

using namespace strtabtest;

namespace {

struct table_ptr {
  kel_elf_strtab *t = _kel_elf_strtab_init();
  ~table_ptr() { _kel_elf_strtab_free(t); }
  kel_elf_strtab *operator->() const { return t; }
  operator kel_elf_strtab *() const { return t; }
};

// The bytes the table emits.
std::string emit(kel_elf_strtab *t) {
  static int serial = 0;
  const std::string path = scratch() + "/strtab" + std::to_string(serial++);
  kel *out = kel_openw(path.c_str(), nullptr);
  if (out == nullptr) return "<open failed>";
  const bool ok = _kel_elf_strtab_emit(out, t);
  kel_close_all_done(out);
  return ok ? read_file(path) : "<emit failed>";
}

// The string stored at OFFSET of the section bytes.
std::string at(const std::string &bytes, uint64_t offset) {
  if (offset >= bytes.size()) return "<out of range>";
  return std::string(bytes.c_str() + offset);
}

TEST(ElfStrtab, EmptyStringIsIndexZeroWithoutEntry) {
  table_ptr t;
  ASSERT_NE(t.t, nullptr);
  EXPECT_EQ(_kel_elf_strtab_add(t, "", true), 0u);
  EXPECT_EQ(_kel_elf_strtab_size(t), 1u);  // no slot taken
  _kel_elf_strtab_finalize(t);
  EXPECT_EQ(_kel_elf_strtab_offset(t, 0), 0u);
  EXPECT_EQ(_kel_elf_strtab_size(t), 1u);
  EXPECT_EQ(emit(t), std::string(1, '\0'));
}

TEST(ElfStrtab, RepeatedStringSharesIndexAndCounts) {
  capture c;
  table_ptr t;
  const kel_size_type x = _kel_elf_strtab_add(t, "x", true);
  EXPECT_EQ(x, 1u);
  EXPECT_EQ(_kel_elf_strtab_add(t, "x", true), x);
  EXPECT_EQ(_kel_elf_strtab_refcount(t, x), 2u);
  _kel_elf_strtab_finalize(t);
  EXPECT_EQ(_kel_elf_strtab_offset(t, x), 1u);
  EXPECT_EQ(_kel_elf_strtab_offset(t, x), 1u);
  EXPECT_EQ(_kel_elf_strtab_refcount(t, x), 0u);
  EXPECT_EQ(emit(t), std::string("\0x\0", 3));
  EXPECT_TRUE(c.asserts().empty());
}

// Suffix sharing: which strings end up inside which, and the bytes.
struct sharing_case {
  std::vector<std::string> strings;  // in the order added
  std::string bytes;                 // the whole section
  std::vector<uint64_t> offsets;     // of each string
};

class ElfStrtabSharing : public ::testing::TestWithParam<sharing_case> {};

TEST_P(ElfStrtabSharing, LayoutAndBytes) {
  capture c;
  const sharing_case &k = GetParam();
  table_ptr t;
  std::vector<kel_size_type> idx;
  for (const auto &s : k.strings) idx.push_back(_kel_elf_strtab_add(t, s.c_str(), true));
  _kel_elf_strtab_finalize(t);
  EXPECT_EQ(_kel_elf_strtab_size(t), k.bytes.size());
  for (size_t i = 0; i < idx.size(); ++i)
    EXPECT_EQ(_kel_elf_strtab_offset(t, idx[i]), k.offsets[i]) << k.strings[i];
  EXPECT_EQ(emit(t), k.bytes);
  EXPECT_TRUE(c.asserts().empty());
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Cases, ElfStrtabSharing,
    ::testing::Values(
        // The tail of a longer string lives inside it, whatever the order.
        sharing_case{{"bar", "foobar"}, "\0foobar\0"s, {4, 1}},
        sharing_case{{"foobar", "bar"}, "\0foobar\0"s, {1, 4}},
        // A head is not a tail: both are stored.
        sharing_case{{"foo", "foobar"}, "\0foo\0foobar\0"s, {1, 5}},
        // A chain of tails goes into the longest.
        sharing_case{{"d", "bcd", "abcd"}, "\0abcd\0"s, {4, 2, 1}},
        // Two containers with different tails; "ar" fits both, takes one.
        sharing_case{{"foobar", "ar", "quux", "ux"}, "\0foobar\0quux\0"s,
                     {1, 5, 8, 10}},
        // Equal tails but the shorter string is not a tail.
        sharing_case{{"xbar", "ybar"}, "\0xbar\0ybar\0"s, {1, 6}},
        // Bytes above 0x7f compare as unsigned.
        sharing_case{{"a\xe9", "\xe9", "b"}, "\0a\xe9\0b\0"s, {1, 2, 4}},
        // Strings that agree in their last eight bytes and more: the tail
        // of eight and the one of nine still go inside the first container
        // in tail order.
        sharing_case{{"12345678", "012345678"}, "\0" "012345678\0"s, {2, 1}},
        sharing_case{{"yabcdefghi", "abcdefghi", "xabcdefghi"},
                     "\0yabcdefghi\0xabcdefghi\0"s, {1, 13, 12}}),
    [](const auto &info) {
      std::string strings;
      for (const std::string &s : info.param.strings) strings += s + " ";
      return kel_test::test_name(info.index, strings);
    });

TEST(ElfStrtab, ReleasedStringIsDroppedAndSectionShrinks) {
  capture c;
  table_ptr t;
  const kel_size_type a = _kel_elf_strtab_add(t, "alpha", true);
  const kel_size_type b = _kel_elf_strtab_add(t, "beta", true);
  const kel_size_type g = _kel_elf_strtab_add(t, "gamma", true);
  _kel_elf_strtab_delref(t, b);
  EXPECT_EQ(_kel_elf_strtab_refcount(t, b), 0u);
  _kel_elf_strtab_finalize(t);
  EXPECT_EQ(_kel_elf_strtab_size(t), 1u + 6 + 6);
  EXPECT_EQ(_kel_elf_strtab_offset(t, a), 1u);
  EXPECT_EQ(_kel_elf_strtab_offset(t, g), 7u);
  EXPECT_EQ(emit(t), "\0alpha\0gamma\0"s);
  EXPECT_TRUE(c.asserts().empty());
}

TEST(ElfStrtab, DroppedStringDoesNotHoldItsTails) {
  table_ptr t;
  const kel_size_type f = _kel_elf_strtab_add(t, "foobar", true);
  const kel_size_type b = _kel_elf_strtab_add(t, "bar", true);
  _kel_elf_strtab_delref(t, f);
  _kel_elf_strtab_finalize(t);
  EXPECT_EQ(_kel_elf_strtab_offset(t, b), 1u);
  EXPECT_EQ(emit(t), "\0bar\0"s);
}

TEST(ElfStrtab, NothingReferencedGivesOneNul) {
  table_ptr t;
  _kel_elf_strtab_add(t, "one", true);
  _kel_elf_strtab_add(t, "two", true);
  _kel_elf_strtab_clear_all_refs(t);
  _kel_elf_strtab_finalize(t);
  EXPECT_EQ(_kel_elf_strtab_size(t), 1u);
  EXPECT_EQ(emit(t), std::string(1, '\0'));
}

TEST(ElfStrtab, RestoreUndoesLaterStrings) {
  capture c;
  table_ptr t;
  const kel_size_type keep = _kel_elf_strtab_add(t, "keep", true);
  kel_elf_strtab_snapshot *snap = _kel_elf_strtab_save(t);
  ASSERT_NE(snap, nullptr);
  _kel_elf_strtab_addref(t, keep);
  _kel_elf_strtab_add(t, "one", true);
  _kel_elf_strtab_add(t, "two", true);
  _kel_elf_strtab_add(t, "three", true);
  EXPECT_EQ(_kel_elf_strtab_size(t), 5u);
  _kel_elf_strtab_restore(t, snap);
  free(snap);
  EXPECT_EQ(_kel_elf_strtab_size(t), 2u);
  EXPECT_EQ(_kel_elf_strtab_refcount(t, keep), 1u);
  // Re-adding a removed string gives it the next free index.
  EXPECT_EQ(_kel_elf_strtab_add(t, "two", true), 2u);
  EXPECT_EQ(_kel_elf_strtab_refcount(t, 2), 1u);
  _kel_elf_strtab_finalize(t);
  EXPECT_EQ(_kel_elf_strtab_offset(t, keep), 1u);
  EXPECT_EQ(_kel_elf_strtab_offset(t, 2), 6u);
  EXPECT_EQ(emit(t), "\0keep\0two\0"s);
  EXPECT_TRUE(c.asserts().empty());
}

TEST(ElfStrtab, UncopiedStringsAreUsedInPlace) {
  static const char name[] = "static_name";
  table_ptr t;
  const kel_size_type i = _kel_elf_strtab_add(t, name, false);
  _kel_elf_strtab_finalize(t);
  EXPECT_EQ(_kel_elf_strtab_offset(t, i), 1u);
  EXPECT_EQ(emit(t), "\0static_name\0"s);
}

// Misuse is reported and never touches memory outside the table.
TEST(ElfStrtab, MisuseIsReported) {
  capture c;
  table_ptr t;
  const kel_size_type a = _kel_elf_strtab_add(t, "a", true);
  _kel_elf_strtab_addref(t, 0);            // ignored
  _kel_elf_strtab_delref(t, ~kel_size_type{0});  // ignored
  EXPECT_TRUE(c.asserts().empty());
  _kel_elf_strtab_addref(t, 99);
  _kel_elf_strtab_delref(t, 99);
  EXPECT_EQ(_kel_elf_strtab_refcount(t, 99), 0u);
  _kel_elf_strtab_delref(t, a);
  _kel_elf_strtab_delref(t, a);  // below zero
  EXPECT_EQ(_kel_elf_strtab_refcount(t, a), 0u);
  EXPECT_EQ(c.asserts(), (std::vector<std::string>{
                             "elf-strtab:188", "elf-strtab:198",
                             "elf-strtab:199"}));
  c.asserts().clear();
  _kel_elf_strtab_addref(t, a);
  _kel_elf_strtab_offset(t, a);  // before finalizing
  EXPECT_EQ(c.asserts(), (std::vector<std::string>{"elf-strtab:281"}));
  c.asserts().clear();
  _kel_elf_strtab_addref(t, a);
  _kel_elf_strtab_finalize(t);
  _kel_elf_strtab_add(t, "late", true);
  _kel_elf_strtab_addref(t, a);
  EXPECT_EQ(_kel_elf_strtab_offset(t, 42), 0u);
  EXPECT_EQ(c.asserts(), (std::vector<std::string>{
                             "elf-strtab:153", "elf-strtab:187",
                             "elf-strtab:280"}));
  c.asserts().clear();
  // Unbalanced counts at emit time.
  emit(t);
  EXPECT_FALSE(c.asserts().empty());
  EXPECT_EQ(c.asserts().front(), "elf-strtab:302");
}

TEST(ElfStrtab, RestoreOfLargerSnapshotIsClamped) {
  capture c;
  table_ptr big;
  table_ptr small;
  for (const char *s : {"a", "b", "c", "d"}) _kel_elf_strtab_add(big, s, true);
  _kel_elf_strtab_add(small, "z", true);
  kel_elf_strtab_snapshot *snap = _kel_elf_strtab_save(big);
  _kel_elf_strtab_restore(small, snap);
  free(snap);
  EXPECT_EQ(c.asserts(), (std::vector<std::string>{"elf-strtab:252"}));
  EXPECT_EQ(_kel_elf_strtab_size(small), 2u);
}

// Many strings with shared tails: every offset points at its string, every
// tail shares, and the index array grows past its first capacity.
TEST(ElfStrtab, LargeTableKeepsEveryStringAtItsOffset) {
  capture c;
  table_ptr t;
  std::vector<std::string> strings;
  std::map<std::string, kel_size_type> index;
  for (int i = 0; i < 20000; ++i) {
    const std::string base = "sym" + std::to_string(i * 7919 % 20011);
    for (const std::string &s : {base, base.substr(1), "_" + base, base + "_x"}) {
      const kel_size_type k = _kel_elf_strtab_add(t, s.c_str(), true);
      ASSERT_NE(k, ~kel_size_type{0});
      if (index.emplace(s, k).second) strings.push_back(s);
    }
  }
  // Drop one in ten.
  std::set<std::string> dropped;
  for (size_t i = 0; i < strings.size(); i += 10) {
    const kel_size_type k = index[strings[i]];
    while (_kel_elf_strtab_refcount(t, k) != 0) _kel_elf_strtab_delref(t, k);
    dropped.insert(strings[i]);
  }
  _kel_elf_strtab_finalize(t);
  std::map<kel_size_type, uint64_t> offsets;
  for (const auto &s : strings) {
    if (dropped.count(s) != 0) continue;
    const kel_size_type k = index[s];
    uint64_t off = 0;
    for (unsigned n = _kel_elf_strtab_refcount(t, k), j = 0; j < n; ++j)
      off = _kel_elf_strtab_offset(t, k);
    offsets[k] = off;
  }
  const std::string bytes = emit(t);
  ASSERT_EQ(bytes.size(), _kel_elf_strtab_size(t));
  for (const auto &s : strings) {
    if (dropped.count(s) != 0) continue;
    EXPECT_EQ(at(bytes, offsets[index[s]]), s);
  }
  // No kept string is stored twice, and no stored string is the tail of
  // another stored one.
  std::set<std::string> stored;
  for (size_t p = 1; p < bytes.size(); p += at(bytes, p).size() + 1)
    EXPECT_TRUE(stored.insert(at(bytes, p)).second);
  for (const auto &s : stored) {
    for (size_t cut = 1; cut < s.size(); ++cut)
      EXPECT_EQ(stored.count(s.substr(cut)), 0u) << s;
  }
  EXPECT_TRUE(c.asserts().empty());
}

// Strings with a very long common tail: the shared tail and every shorter
// variant end up inside the strings that hold them.
TEST(ElfStrtab, LongCommonTailsShare) {
  capture c;
  table_ptr t;
  const std::string tail(20000, 'z');
  std::vector<std::pair<std::string, kel_size_type>> added;
  for (int i = 0; i < 300; ++i) {
    const std::string s = "p" + std::to_string(i) + tail;
    added.emplace_back(s, _kel_elf_strtab_add(t, s.c_str(), true));
  }
  for (const std::string &s : {tail, "0" + tail, tail.substr(1)})
    added.emplace_back(s, _kel_elf_strtab_add(t, s.c_str(), true));
  _kel_elf_strtab_finalize(t);
  // "0zzz..." is the tail of "p10zzz..."; only the 300 long strings stay.
  EXPECT_EQ(_kel_elf_strtab_size(t), 1 + 300 * (tail.size() + 2) + 10 * 1 + 90 * 2 + 200 * 3);
  std::vector<uint64_t> offsets;
  for (const auto &a : added) offsets.push_back(_kel_elf_strtab_offset(t, a.second));
  const std::string bytes = emit(t);
  for (size_t i = 0; i < added.size(); ++i)
    EXPECT_EQ(at(bytes, offsets[i]), added[i].first) << i;
  EXPECT_TRUE(c.asserts().empty());
}

}  // namespace
