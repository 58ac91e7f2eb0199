// Sections: the standard sections, making and finding sections (also by
// duplicate names across a table growth), ids, renaming, list operations,
// unique names and contents.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

// A target that counts new-section hooks and writes nothing.
int hook_calls = 0;

// Counts the call, then leaves the real setup to the generic hook. The count is global, so a test
// zeroes it before relying on it.
bool counting_hook(kel *obj, kel_section *sec) {
  ++hook_calls;
  return _kel_generic_new_section_hook(obj, sec);
}

// Sets the error as well as returning false, because kel_make_section hands the hook's error on to
// its caller.
bool refusing_hook(kel *, kel_section *) {
  kel_set_error(kel_error_no_memory);
  return false;
}

// Other tests also write through this target, so the test that reads the count zeroes it first.
int contents_writes = 0;

// Reports success without looking at its arguments. A refused write in these tests therefore comes
// from the checks kel_set_section_contents makes itself, not from the target.
bool accept_contents(kel *, kel_section *, const void *, kel_file_ptr,
                     kel_size_type) {
  ++contents_writes;
  return true;
}

constexpr kel_target make_test_target() {
  kel_target t = kel_target_defaults();
  t.name = "section-test";
  t.new_section_hook = counting_hook;
  t.set_section_contents = accept_contents;
  return t;
}
// Built at compile time, which constinit enforces, so the table is ready before code that runs at
// startup.
constinit const kel_target test_target = make_test_target();

using object_ptr = std::unique_ptr<kel, object_deleter>;

// Writing is the default because most tests here build sections; the tests of reading and of
// refused writes pass kel_dir_read.
object_ptr object(kel_direction direction = kel_dir_write) {
  return object_ptr(new_object(&test_target, direction));
}

TEST(StandardSections, Records) {
  // The order matters: a name's position is both its index in _kel_std_section and its section id,
  // so *COM* is 0 and *IND* is 3.
  const char *names[] = {"*COM*", "*UND*", "*ABS*", "*IND*"};
  for (int i = 0; i < 4; ++i) {
    const kel_section &s = _kel_std_section[i];
    EXPECT_STREQ(s.name, names[i]);
    EXPECT_EQ(s.id, i);
    EXPECT_EQ(s.flags, i == 0 ? KEL_SEC_COMMON : 0u);
    // A standard section is its own output section and has no owner, since the one record is
    // shared between objects.
    EXPECT_EQ(s.output_section, &s);
    EXPECT_EQ(s.gc_mark, 1u);
    EXPECT_EQ(s.owner, nullptr);
    ASSERT_NE(s.symbol, nullptr);
    EXPECT_EQ(s.symbol_slot, &s.symbol);
    EXPECT_STREQ(s.symbol->name, names[i]);
    EXPECT_EQ(s.symbol->flags, KEL_SYM_SECTION);
    EXPECT_EQ(s.symbol->section, &s);
    EXPECT_EQ(s.symbol->owner, nullptr);
    EXPECT_EQ(s.symbol->value, 0u);
  }
  EXPECT_TRUE(kel_is_und_section(kel_und_section_ptr));
  EXPECT_TRUE(kel_is_com_section(kel_com_section_ptr));
}

TEST(StandardSections, OldWayReturnsThemUntouchedAndTheySurviveTheObject) {
  kel_section before[4];
  kel_symbol before_symbols[4];
  for (int i = 0; i < 4; ++i) {
    // Copies of the records and of their symbols, compared byte for byte at the end. A field
    // changed by a lookup or by deleting the object would show up there.
    before[i] = _kel_std_section[i];
    before_symbols[i] = *_kel_std_section[i].symbol;
  }
  {
    // The inner block deletes the object before the comparison, so its cleanup is covered too.
    object_ptr obj = object();
    hook_calls = 0;
    for (int i = 0; i < 4; ++i) {
      kel_section *s = kel_make_section_old_way(obj.get(), before[i].name);
      EXPECT_EQ(s, &_kel_std_section[i]);
    }
    // No hook ran on the shared records and the object counts nothing.
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(obj->section_count, 0u);
    EXPECT_EQ(obj->first_section, nullptr);
    kel_set_error(kel_error_none);
    // Unlike the old way, these two refuse a standard name. They return null and leave the error
    // alone, so a caller can't take a null result to mean that an error was set.
    EXPECT_EQ(kel_make_section(obj.get(), "*ABS*"), nullptr);
    EXPECT_EQ(kel_make_section_with_flags(obj.get(), "*UND*", 1), nullptr);
    EXPECT_EQ(kel_get_error(), kel_error_none);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(&before[i], &_kel_std_section[i], sizeof before[i]), 0);
    EXPECT_EQ(std::memcmp(&before_symbols[i], _kel_std_section[i].symbol,
                          sizeof before_symbols[i]),
              0);
  }
}

TEST(Sections, MakeFindAndCount) {
  object_ptr obj = object();
  hook_calls = 0;
  kel_section *text = kel_make_section_with_flags(obj.get(), ".text",
                                                  KEL_SEC_CODE | KEL_SEC_ALLOC);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_STREQ(text->name, ".text");
  EXPECT_EQ(text->flags, KEL_SEC_CODE | KEL_SEC_ALLOC);
  EXPECT_EQ(text->index, 0);
  EXPECT_EQ(text->owner, obj.get());
  ASSERT_NE(text->symbol, nullptr);
  EXPECT_EQ(text->symbol->section, text);
  EXPECT_EQ(text->symbol->flags, KEL_SYM_SECTION);
  EXPECT_STREQ(text->symbol->name, ".text");
  EXPECT_EQ(text->symbol_slot, &text->symbol);

  // A taken name gives null with no error set, which sets it apart from a real failure. The old
  // way returns the existing section instead.
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_make_section(obj.get(), ".text"), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_none);
  EXPECT_EQ(kel_make_section_old_way(obj.get(), ".text"), text);

  kel_section *data = kel_make_section_old_way(obj.get(), ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->index, 1);
  // Ids rise by one with each section made, while the index counts within the object.
  EXPECT_EQ(data->id, text->id + 1);
  EXPECT_EQ(obj->section_count, 2u);
  EXPECT_EQ(obj->first_section, text);
  EXPECT_EQ(obj->last_section, data);
  EXPECT_EQ(text->next, data);
  EXPECT_EQ(data->prev, text);
  EXPECT_EQ(kel_get_section_by_name(obj.get(), ".data"), data);
  EXPECT_EQ(kel_get_section_by_name(obj.get(), ".bss"), nullptr);
  // Asking for the next id doesn't use it up.
  EXPECT_EQ(kel_get_next_section_id(), data->id + 1);
}

TEST(Sections, DuplicateNamesInOrderAcrossTableGrowth) {
  object_ptr obj = object();
  kel_section *first = kel_make_section_anyway(obj.get(), ".text");
  kel_section *second = kel_make_section_anyway(obj.get(), ".text");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->index, 0);
  EXPECT_EQ(second->index, 1);
  EXPECT_EQ(obj->section_count, 2u);
  EXPECT_EQ(kel_get_section_by_name(obj.get(), ".text"), first);
  // The null object keeps the search within the section's own object.
  EXPECT_EQ(kel_get_next_section_by_name(nullptr, first), second);
  EXPECT_EQ(kel_get_next_section_by_name(nullptr, second), nullptr);

  // Enough other names to grow the 13-bucket table several times.
  uint32_t buckets = obj->section_table.bucket_count;
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back(".s" + std::to_string(i));
  for (const std::string &n : names) {
    kel_section *s = kel_make_section_anyway_with_flags(
        obj.get(), n.c_str(), KEL_SEC_DATA);
    ASSERT_NE(s, nullptr);
    // Adds a duplicate in the middle of the growth. The two .text sections have indexes 0 and 1
    // and .s0 to .s100 take 2 to 102, so this one gets 103, the number looked for below.
    if (n == ".s100") {
      kel_section *third = kel_make_section_anyway(obj.get(), ".text");
      ASSERT_NE(third, nullptr);
    }
  }
  // Without this check the test could pass with no growth at all, and the chain order after a
  // rehash would go untested.
  EXPECT_GT(obj->section_table.bucket_count, buckets);
  kel_section *fourth = kel_make_section_anyway(obj.get(), ".text");
  ASSERT_NE(fourth, nullptr);

  std::vector<kel_section *> found;
  for (kel_section *s = kel_get_section_by_name(obj.get(), ".text"); s;
       s = kel_get_next_section_by_name(nullptr, s))
    found.push_back(s);
  // The oldest first, then each later one chained directly behind it: the
  // newest comes next and the second made comes last.  Growth keeps the
  // chain order.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], first);
  EXPECT_EQ(found[1], fourth);
  EXPECT_EQ(found[2]->index, 103);
  EXPECT_EQ(found[3], second);

  // Every name still finds its own section; ids are unique.
  for (const std::string &n : names) {
    kel_section *s = kel_get_section_by_name(obj.get(), n.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(n, s->name);
  }
  std::vector<int> ids;
  uint32_t count = 0;
  for (kel_section *s = obj->first_section; s; s = s->next, ++count) {
    // Ids below 16 are kept from ordinary sections; the standard ones use 0 to 3.
    EXPECT_GE(s->id, 16);
    EXPECT_EQ(s->index, static_cast<int>(count));
    ids.push_back(s->id);
  }
  EXPECT_EQ(count, obj->section_count);
  // The list is in creation order, so the ids must strictly rise along it, which also proves them
  // unique.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);

  // Predicate searches by name see every duplicate.
  auto is_fourth = [](kel *, kel_section *s, void *arg) { return s == arg; };
  // The first section of the name fails the predicate, so the search has to go on along the chain
  // to reach this one.
  EXPECT_EQ(kel_get_section_by_name_if(obj.get(), ".text", is_fourth, fourth),
            fourth);
  EXPECT_EQ(kel_get_section_by_name_if(obj.get(), ".none", is_fourth, fourth),
            nullptr);
  // The flagged section is the last of the four, so the lookup must pass three others that lack
  // the flag. The section .s5 exists but isn't flagged, hence null.
  second->flags |= KEL_SEC_LINKER_CREATED;
  EXPECT_EQ(kel_get_linker_section(obj.get(), ".text"), second);
  EXPECT_EQ(kel_get_linker_section(obj.get(), ".s5"), nullptr);
}

// The sections of NAME in lookup order.
std::vector<kel_section *> sections_named(kel *obj, const char *name) {
  std::vector<kel_section *> found;
  // Starts at the first match and follows the duplicates until null. The null object stops the
  // walk from going on into other link inputs.
  for (kel_section *s = kel_get_section_by_name(obj, name); s;
       s = kel_get_next_section_by_name(nullptr, s))
    found.push_back(s);
  return found;
}

TEST(Sections, RenameAmongDuplicates) {
  object_ptr obj = object();
  kel_section *g[4];
  for (kel_section *&s : g) {
    s = kel_make_section_anyway(obj.get(), ".group");
    ASSERT_NE(s, nullptr);
  }
  kel_section *other = kel_make_section(obj.get(), ".other");
  ASSERT_NE(other, nullptr);
  using list = std::vector<kel_section *>;
  // Made as 0, 1, 2, 3 but found as 0, 3, 2, 1: the oldest stays in front and each new duplicate
  // is put directly behind it.
  ASSERT_EQ(sections_named(obj.get(), ".group"), (list{g[0], g[3], g[2], g[1]}));

  // A later one of its name leaves the others in their order.
  kel_rename_section(obj.get(), g[2], ".moved");
  EXPECT_EQ(sections_named(obj.get(), ".group"), (list{g[0], g[3], g[1]}));
  EXPECT_EQ(sections_named(obj.get(), ".moved"), (list{g[2]}));

  // The first of its name hands the name to the newest later one.
  kel_rename_section(obj.get(), g[0], ".first");
  EXPECT_EQ(sections_named(obj.get(), ".group"), (list{g[3], g[1]}));
  EXPECT_EQ(sections_named(obj.get(), ".first"), (list{g[0]}));

  // A section renamed to a taken name is found first.
  kel_rename_section(obj.get(), g[1], ".other");
  EXPECT_EQ(sections_named(obj.get(), ".other"), (list{g[1], other}));
  EXPECT_EQ(sections_named(obj.get(), ".group"), (list{g[3]}));
  // Making a duplicate differs from renaming to a taken name: the new section goes behind the
  // first holder, not in front of it.
  kel_section *again = kel_make_section_anyway(obj.get(), ".group");
  EXPECT_EQ(sections_named(obj.get(), ".group"), (list{g[3], again}));

  // The only later one, and then the first left alone.
  kel_rename_section(obj.get(), again, ".again");
  EXPECT_EQ(sections_named(obj.get(), ".group"), (list{g[3]}));
  kel_section *last = kel_make_section_anyway(obj.get(), ".group");
  // The chain is g[3], last at this point, so moving its head leaves last as the sole holder of
  // the name.
  kel_rename_section(obj.get(), g[3], ".last");
  EXPECT_EQ(sections_named(obj.get(), ".group"), (list{last}));
  EXPECT_EQ(sections_named(obj.get(), ".again"), (list{again}));
  EXPECT_EQ(sections_named(obj.get(), ".last"), (list{g[3]}));
}

TEST(Sections, NextByNameContinuesInFollowingLinkInputs) {
  object_ptr a = object(), b = object(), c = object();
  // Links the inputs as a, b, c. The middle one has no .data, so the search must go through it to
  // reach c.
  a->link.next_input = b.get();
  b->link.next_input = c.get();
  kel_section *in_a = kel_make_section(a.get(), ".data");
  kel_section *in_c = kel_make_section(c.get(), ".data");
  kel_make_section(b.get(), ".bss");
  EXPECT_EQ(kel_get_next_section_by_name(a.get(), in_a), in_c);
  // Without an object the search ends with the section's own object, even though a has link inputs
  // behind it.
  EXPECT_EQ(kel_get_next_section_by_name(nullptr, in_a), nullptr);
  EXPECT_EQ(kel_get_next_section_by_name(c.get(), in_c), nullptr);
  // The starting section need not belong to the object; no input here holds a section of this
  // name, so the answer is null.
  EXPECT_EQ(kel_get_next_section_by_name(a.get(), kel_abs_section_ptr), nullptr);
}

TEST(Sections, FailingHookCountsNothing) {
  kel_target t = kel_target_defaults();
  t.new_section_hook = refusing_hook;
  object_ptr obj(new_object(&t));
  // Taken before the attempt, because a refused section must not use up an id. It must also stay
  // out of the count and the list.
  int id = kel_get_next_section_id();
  EXPECT_EQ(kel_make_section(obj.get(), ".text"), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_no_memory);
  EXPECT_EQ(obj->section_count, 0u);
  EXPECT_EQ(obj->first_section, nullptr);
  EXPECT_EQ(kel_get_next_section_id(), id);
}

TEST(Sections, RenameWalkAndClear) {
  object_ptr obj = object();
  kel_section *a = kel_make_section(obj.get(), ".a");
  kel_section *b = kel_make_section(obj.get(), ".b");
  kel_rename_section(obj.get(), a, ".renamed");
  EXPECT_STREQ(a->name, ".renamed");
  EXPECT_EQ(kel_get_section_by_name(obj.get(), ".renamed"), a);
  EXPECT_EQ(kel_get_section_by_name(obj.get(), ".a"), nullptr);

  std::vector<kel_section *> seen;
  // The callback is a plain function pointer and can't capture, so the vector travels through the
  // void pointer argument. Sections arrive in list order.
  kel_map_over_sections(
      obj.get(),
      [](kel *, kel_section *s, void *arg) {
        static_cast<std::vector<kel_section *> *>(arg)->push_back(s);
      },
      &seen);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], a);
  EXPECT_EQ(seen[1], b);
  auto named_b = [](kel *, kel_section *s, void *) {
    return std::strcmp(s->name, ".b") == 0;
  };
  EXPECT_EQ(kel_sections_find_if(obj.get(), named_b, nullptr), b);

  kel_set_section_flags(obj.get(), b, KEL_SEC_DATA);
  EXPECT_EQ(b->flags, KEL_SEC_DATA);
  kel_reloc_entry *relocs[1] = {};
  kel_set_reloc(obj.get(), b, relocs, 0);
  // The section keeps the caller's pointer and makes no copy, so the array has to live as long as
  // the section uses it.
  EXPECT_EQ(b->output_relocs, relocs);

  // Clearing must empty the count, both list ends and the name table together. If the table kept
  // its entries, a lookup of .b would still find a section that is no longer in the list.
  kel_section_list_clear(obj.get());
  EXPECT_EQ(obj->section_count, 0u);
  EXPECT_EQ(obj->first_section, nullptr);
  EXPECT_EQ(obj->last_section, nullptr);
  EXPECT_EQ(obj->section_table.entry_count, 0u);
  EXPECT_EQ(kel_get_section_by_name(obj.get(), ".b"), nullptr);
  kel_section *again = kel_make_section(obj.get(), ".b");
  ASSERT_NE(again, nullptr);
  // The name is free again, but it gets a new record, and indexes restart at 0.
  EXPECT_NE(again, b);
  EXPECT_EQ(again->index, 0);
}

TEST(Sections, MapOverSectionsChecksTheCount) {
  object_ptr obj = object();
  kel_make_section(obj.get(), ".a");
  // Makes the count disagree with the list, which holds one section. The walk treats that as an
  // internal error and exits with status 1, so it runs in a child process.
  obj->section_count = 2;
  EXPECT_EXIT(kel_map_over_sections(
                  obj.get(), [](kel *, kel_section *, void *) {}, nullptr),
              ::testing::ExitedWithCode(1), "internal error");
  // The child's exit leaves this process running, so the true count is put back before the object
  // is deleted.
  obj->section_count = 1;
}

TEST(Sections, UniqueNames) {
  object_ptr obj = object();
  // Numbering starts at 1 when no counter is given, even though no section is named .text here.
  // The caller owns the returned string and frees it.
  char *n = kel_get_unique_section_name(obj.get(), ".text", nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, ".text.1");
  std::free(n);
  ASSERT_NE(kel_make_section(obj.get(), ".text.1"), nullptr);
  ASSERT_NE(kel_make_section(obj.get(), ".text.3"), nullptr);
  // With 1 and 3 taken, the first free number is 2; the search doesn't just go on from the
  // highest.
  n = kel_get_unique_section_name(obj.get(), ".text", nullptr);
  EXPECT_STREQ(n, ".text.2");
  std::free(n);

  int counter = 3;
  // Starts at the counter's value: .text.3 is taken, so .text.4 is returned and the counter moves
  // to 5, the next number to try. Passing the same counter again avoids retesting earlier numbers.
  n = kel_get_unique_section_name(obj.get(), ".text", &counter);
  EXPECT_STREQ(n, ".text.4");
  EXPECT_EQ(counter, 5);
  std::free(n);

  // Past the last number the caller is told, not stopped.
  counter = 999999;
  // 999999 is the last number accepted. The call moves the counter past it, and the next one
  // returns null with kel_error_bad_value.
  n = kel_get_unique_section_name(obj.get(), ".x", &counter);
  EXPECT_STREQ(n, ".x.999999");
  std::free(n);
  kel_set_error(kel_error_none);
  EXPECT_EQ(kel_get_unique_section_name(obj.get(), ".x", &counter), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
  // Written as a subtraction because 2147483648 doesn't fit in an int. The smallest int gives the
  // longest suffix, a dot and 11 characters, which the allocated name must have room for.
  counter = -2147483647 - 1;
  n = kel_get_unique_section_name(obj.get(), ".y", &counter);
  EXPECT_STREQ(n, ".y.-2147483648");
  std::free(n);
}

TEST(Sections, OutputStartedBlocksNewSectionsAndSizes) {
  object_ptr obj = object();
  kel_section *s = kel_make_section_with_flags(obj.get(), ".data",
                                               KEL_SEC_HAS_CONTENTS);
  // The size has to be set before the first contents are written; the same call fails at the end
  // of this test.
  ASSERT_TRUE(kel_set_section_size(obj.get(), s, 8));
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  contents_writes = 0;
  ASSERT_TRUE(kel_set_section_contents(obj.get(), s, data, 0, 8));
  EXPECT_EQ(contents_writes, 1);
  // The first successful write sets this mark. From then on new sections and size changes are
  // refused, as they could move data that is already written.
  EXPECT_EQ(obj->output_started, 1u);

  using maker = kel_section *(*)(kel *, const char *);
  // The error is cleared in each round so that each maker must set it itself. Here null comes with
  // kel_error_invalid_operation, unlike the null for a taken name.
  for (maker m : {kel_make_section, kel_make_section_old_way,
                  kel_make_section_anyway}) {
    kel_set_error(kel_error_none);
    EXPECT_EQ(m(obj.get(), ".new"), nullptr);
    EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  }
  kel_set_error(kel_error_none);
  // The check for started output comes before the lookup of standard names, so even a shared
  // record is refused.
  EXPECT_EQ(kel_make_section_old_way(obj.get(), "*UND*"), nullptr);
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_FALSE(kel_set_section_size(obj.get(), s, 16));
  EXPECT_EQ(s->size, 8u);
}

// One request against a section of 8 bytes and whether it should succeed. The tests for setting
// and for getting contents share the table.
struct bounds_case {
  int64_t offset;
  uint64_t count;
  bool ok;
};

// An empty request at the very end, 8+0, is allowed, but 9+0 is not. In the last case offset plus
// count wraps around to 3, which would look in range, so the bounds check must not rely on that
// sum.
const bounds_case bounds[] = {
    {0, 8, true},  {8, 0, true},  {4, 4, true},  {8, 4, false},
    {0, 9, false}, {9, 0, false}, {-1, 1, false}, {4, UINT64_MAX, false},
};

TEST(SectionContents, SetBoundsAndRules) {
  object_ptr obj = object();
  kel_section *s = kel_make_section_with_flags(obj.get(), ".data",
                                               KEL_SEC_HAS_CONTENTS);
  s->size = 8;
  uint8_t data[16] = {};
  for (const bounds_case &c : bounds) {
    // Names the failing case in the output, such as "8+4".
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    kel_set_error(kel_error_none);
    EXPECT_EQ(kel_set_section_contents(obj.get(), s, data, c.offset, c.count),
              c.ok);
    EXPECT_EQ(kel_get_error(), c.ok ? kel_error_none : kel_error_bad_value);
  }

  // Contents held in memory get the bytes too.
  uint8_t held[8] = {};
  s->contents = held;
  const uint8_t bytes[3] = {7, 8, 9};
  // Bytes 7, 8 and 9 land at offsets 5 to 7, ending exactly at the section's size.
  ASSERT_TRUE(kel_set_section_contents(obj.get(), s, bytes, 5, 3));
  EXPECT_EQ(held[5], 7);
  EXPECT_EQ(held[7], 9);

  // Output has started in OBJ; the other rules use fresh objects.
  object_ptr other = object();
  // Made without flags, so it lacks KEL_SEC_HAS_CONTENTS. The one-byte request is within its size
  // of 8, so the refusal must come from the missing flag.
  kel_section *bss = kel_make_section(other.get(), ".bss");
  bss->size = 8;
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_set_section_contents(other.get(), bss, data, 0, 1));
  EXPECT_EQ(kel_get_error(), kel_error_no_contents);

  // The section has contents and the request is in range, which leaves the read direction as the
  // reason for the refusal.
  object_ptr reader = object(kel_dir_read);
  kel_section *r = kel_make_section_with_flags(reader.get(), ".data",
                                               KEL_SEC_HAS_CONTENTS);
  r->size = 8;
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_set_section_contents(reader.get(), r, data, 0, 1));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
}

TEST(SectionContents, GetBoundsAndSources) {
  object_ptr obj = object(kel_dir_read);
  // KEL_SEC_IN_MEMORY makes reads come from the contents pointer, so this object needs no file
  // behind it.
  kel_section *s = kel_make_section_with_flags(
      obj.get(), ".data", KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY);
  uint8_t held[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  s->size = 8;
  s->contents = held;
  uint8_t buf[16];
  for (const bounds_case &c : bounds) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    kel_set_error(kel_error_none);
    EXPECT_EQ(kel_get_section_contents(obj.get(), s, buf, c.offset, c.count),
              c.ok);
    EXPECT_EQ(kel_get_error(), c.ok ? kel_error_none : kel_error_bad_value);
  }
  // Offset 2 with count 3 copies the values 3, 4 and 5 to the start of buf.
  ASSERT_TRUE(kel_get_section_contents(obj.get(), s, buf, 2, 3));
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[2], 5);

  // A read object measures against the raw size when one is set.
  s->raw_size = 4;
  // The size is still 8, so a limit of 4 can only come from the raw size.
  EXPECT_FALSE(kel_get_section_contents(obj.get(), s, buf, 0, 5));
  EXPECT_TRUE(kel_get_section_contents(obj.get(), s, buf, 0, 4));
  // An object being written ignores the raw size, so the full 8 bytes can be read again.
  obj->direction = kel_dir_write;
  EXPECT_TRUE(kel_get_section_contents(obj.get(), s, buf, 0, 8));
  obj->direction = kel_dir_read;
  s->raw_size = 0;

  // Contents promised in memory but missing.
  s->contents = nullptr;
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_get_section_contents(obj.get(), s, buf, 0, 1));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  // The failed read also drops the flag, so the section no longer claims to have contents in
  // memory.
  EXPECT_EQ(s->flags & KEL_SEC_IN_MEMORY, 0u);

  // No contents in the file: zeros.
  kel_section *bss = kel_make_section(obj.get(), ".bss");
  bss->size = 8;
  // A fill pattern other than zero shows which bytes the call writes: the first 8 become 0 and
  // buf[8] keeps 0xaa.
  std::memset(buf, 0xaa, sizeof buf);
  ASSERT_TRUE(kel_get_section_contents(obj.get(), bss, buf, 0, 8));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(buf[8], 0xaa);

  // Constructor sections read as zeros whatever the bounds.
  kel_section *ctor = kel_make_section_with_flags(
      obj.get(), ".ctors", KEL_SEC_CONSTRUCTOR | KEL_SEC_HAS_CONTENTS);
  std::memset(buf, 0xaa, sizeof buf);
  // The size of this section is never set, so 4 bytes would fail an ordinary bounds check.
  ASSERT_TRUE(kel_get_section_contents(obj.get(), ctor, buf, 0, 4));
  EXPECT_EQ(buf[0] | buf[3], 0);
}

TEST(SectionHashEntries, NewfuncZeroFillsTheSection) {
  object_ptr obj = object();
  kel_hash_entry *e =
      kel_section_hash_newfunc(nullptr, &obj->section_table, "x");
  ASSERT_NE(e, nullptr);
  auto *sh = reinterpret_cast<kel_section_hash_entry *>(e);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&sh->section);
  // A new section must start with zero flags, size and pointers, because the code that makes it
  // sets just some of the fields.
  for (size_t i = 0; i < sizeof sh->section; ++i) ASSERT_EQ(p[i], 0);
  // Gets from the embedded section back to the table entry around it, which works only for
  // sections that live inside such an entry.
  EXPECT_EQ(kel_section_hash_entry_of(&sh->section), sh);
}

class SectionIdsInChild : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child, so sections made by earlier
  // tests have not moved the id counter. A plain fork would inherit the counter as it stands.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SectionIdsInChild, FirstSectionOfTheProcessHasId16) {
  auto child = [] {
    kel *a = new_object(&test_target, kel_dir_write);
    kel *b = new_object(&test_target, kel_dir_write);
    // Making objects must not use up ids. The status tells the failures apart: 1 for a counter
    // that has already moved, 2 for wrong section ids.
    if (kel_get_next_section_id() != 16) return 1;
    kel_section *s = kel_make_section(a, ".text");
    // A second object continues with 17, so the counter belongs to the process and not to the
    // object.
    kel_section *t = kel_make_section(b, ".text");
    bool ok = s != nullptr && s->id == 16 && t != nullptr && t->id == 17;
    _kel_delete_kel(a);
    _kel_delete_kel(b);
    return ok ? 0 : 2;
  };
  EXPECT_EXIT(std::exit(child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
