// The link hash table: wrapped lookups, the undefined list, traversal and
// the cached symbols of an input.
#include <cstring>

#include "fixtures.h"

using namespace link_test;

namespace {

struct wrap_case {
  const char *label;
  const char *target;  // the object's target: its leading character
  char wrap_leading;
  const char *name;
  const char *found;
};

class WrappedLookup : public ::testing::TestWithParam<wrap_case> {};

TEST_P(WrappedLookup, FindsTheWrappedName) {
  const wrap_case &c = GetParam();
  link_context ctx;
  kel *obj = kel_openw(path("wrap.obj").c_str(), c.target);
  ASSERT_NE(obj, nullptr);
  kel_hash_table wraps{};
  ASSERT_TRUE(kel_hash_table_init(&wraps, kel_hash_newfunc, sizeof(kel_hash_entry)));
  ASSERT_NE(kel_hash_lookup(&wraps, "foo", true, true), nullptr);
  ctx.info.wrap_names = &wraps;
  ctx.info.wrap_leading_char = static_cast<uint8_t>(c.wrap_leading);
  kel_link_hash_entry *h =
      kel_wrapped_link_hash_lookup(obj, &ctx.info, c.name, true, true, false);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->root.string, c.found);
  // The unwrapped entry of a wrapped name is the plain name's, when there.
  if (strstr(c.found, "__wrap_") != nullptr) {
    kel_link_hash_entry *plain = kel_link_hash_lookup(
        ctx.info.link_hash, c.name, true, true, false);
    EXPECT_EQ(unwrap_hash_lookup(&ctx.info, obj, h), plain);
  } else {
    EXPECT_EQ(unwrap_hash_lookup(&ctx.info, obj, h), h);
  }
  kel_hash_table_free(&wraps);
  kel_close_all_done(obj);
}

INSTANTIATE_TEST_SUITE_P(
    Names, WrappedLookup,
    ::testing::Values(
        wrap_case{"wrapped", "binary", 0, "foo", "__wrap_foo"},
        wrap_case{"real", "binary", 0, "__real_foo", "foo"},
        wrap_case{"plain", "binary", 0, "bar", "bar"},
        wrap_case{"wrap_leading_char", "binary", '.', ".foo", ".__wrap_foo"},
        wrap_case{"underscore", "a.out-i386-linux", 0, "_foo", "___wrap_foo"},
        wrap_case{"underscore_real", "a.out-i386-linux", 0, "___real_foo", "_foo"}),
    [](const auto &i) { return std::string(i.param.label); });

TEST(LinkHash, RepairEmptiesAListOfNewEntries) {
  link_context ctx;
  kel_link_hash_table *t = ctx.info.link_hash;
  kel_link_hash_entry *a =
      kel_link_hash_lookup(t, "a", true, true, false);
  kel_link_hash_entry *b =
      kel_link_hash_lookup(t, "b", true, true, false);
  kel_link_add_undef(t, a);
  a->type = kel_link_hash_undefined;
  kel_link_add_undef(t, b);
  b->type = kel_link_hash_undefweak;
  kel_link_repair_undef_list(t);
  EXPECT_EQ(t->undefined_first, a);
  EXPECT_EQ(t->undefined_last, a);
  EXPECT_EQ(a->u.undef.next, nullptr);
  a->type = kel_link_hash_new;
  kel_link_repair_undef_list(t);
  EXPECT_EQ(t->undefined_first, nullptr);
  EXPECT_EQ(t->undefined_last, nullptr);
}

TEST(LinkHash, TraversalHandsTheWrappedEntryAndReferencesMark) {
  link_context ctx;
  as("tr", ".text\n.globl def\ndef: ret\n");
  kel *obj = ctx.open("tr.o");
  ASSERT_TRUE(ctx.add(obj, "def", KEL_SYM_GLOBAL, obj->first_section, 0));
  ASSERT_TRUE(ctx.add(obj, "def", KEL_SYM_WARNING, obj->first_section, 0, "w"));
  // A reference to a defined symbol marks it with a self link, once.
  kel_link_hash_entry *real =
      kel_link_hash_lookup(ctx.info.link_hash, "def", false, false, true);
  ASSERT_TRUE(ctx.add(obj, "def", 0, kel_und_section_ptr, 0));
  EXPECT_EQ(real->u.undef.next, real);
  ASSERT_TRUE(ctx.add(obj, "def", 0, kel_und_section_ptr, 0));
  EXPECT_EQ(real->u.undef.next, real);
  std::vector<kel_link_hash_entry *> seen;
  kel_link_hash_traverse(
      ctx.info.link_hash,
      [](kel_link_hash_entry *h, void *data) {
        static_cast<std::vector<kel_link_hash_entry *> *>(data)->push_back(h);
        return true;
      },
      &seen);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], real);
  EXPECT_EQ(seen[0]->type, kel_link_hash_defined);
}

TEST(LinkHash, SymbolsAreReadOnce) {
  as("once", ".text\n.globl f\nf: ret\n");
  kel *obj = kel_openr(path("once.o").c_str(), nullptr);
  ASSERT_TRUE(obj != nullptr && kel_check_format(obj, kel_format_object));
  ASSERT_TRUE(kel_generic_link_read_symbols(obj));
  kel_symbol **first = obj->output_symbols;
  const uint32_t count = obj->symbol_count;
  ASSERT_TRUE(kel_generic_link_read_symbols(obj));
  EXPECT_EQ(obj->output_symbols, first);
  EXPECT_EQ(obj->symbol_count, count);
  kel_close(obj);
}

TEST(LinkHash, LinkOrdersAndGenericFillers) {
  link_context ctx;
  kel_section *sec = kel_make_section_with_flags(
      ctx.out, ".x", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  kel_link_order *a = kel_new_link_order(ctx.out, sec);
  kel_link_order *b = kel_new_link_order(ctx.out, sec);
  EXPECT_EQ(sec->link_orders_first, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->type, kel_link_order_undefined);
  a->type = kel_link_order_section_reloc;
  EXPECT_EQ(_kel_count_link_order_relocs(a), 1u);
  bool again = true;
  EXPECT_TRUE(ctx.out->target->relax_section(ctx.out, sec, &ctx.info, &again));
  EXPECT_FALSE(again);
  EXPECT_TRUE(ctx.out->target->link_check_relocs(ctx.out, &ctx.info));
  kel_set_error(kel_error_none);
  EXPECT_FALSE(ctx.out->target->link_split_section(ctx.out, sec));
  EXPECT_EQ(kel_get_error(), kel_error_none);
}

// A data link order repeats its pattern; a 3-byte pattern over 8 bytes
// writes it twice and its first two bytes once more.
TEST(LinkHash, DataLinkOrderRepeatsItsPattern) {
  link_context ctx;
  kel_section *sec = kel_make_section_with_flags(
      ctx.out, ".fill", KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_HAS_CONTENTS);
  ASSERT_TRUE(kel_set_section_size(ctx.out, sec, 9));
  uint8_t pattern[3] = {'a', 'b', 'c'};
  kel_link_order *lo = kel_new_link_order(ctx.out, sec);
  lo->type = kel_link_order_data;
  lo->offset = 1;
  lo->size = 8;
  lo->u.data.fill_size = 3;
  lo->u.data.fill = pattern;
  ASSERT_TRUE(_kel_generic_final_link(ctx.out, &ctx.info));
  EXPECT_EQ(ctx.out->symbol_count, 0u);
  ASSERT_TRUE(kel_close(ctx.out));
  ctx.out = nullptr;
  EXPECT_EQ(read_file("ctx.out"), std::string("\0abcabcab", 9));
}

}  // namespace

// Repeated walks of a link table see every change made before or during
// them, visiting what a plain walk of the buckets visits, in its order.
struct walk_case {
  const char *label;
  // Done to the table before the walk under test (after one full walk).
  enum { none, insert, inserts, rename, replace, grow, stopped } before;
  const char *trigger;  // the visitor adds NEW when it meets this name
  const char *added;
};

class RepeatedWalk : public ::testing::TestWithParam<walk_case> {};

struct walk_visit {
  kel_link_hash_table *table;
  const char *trigger;
  const char *added;
  std::vector<std::string> seen;
};

// An added name of "(walk)": the visitor walks the whole table again
// there, and the names that walk meets are seen too.
bool visit_name(walk_visit *v, const char *name) {
  v->seen.push_back(name);
  if (v->trigger == nullptr || std::strcmp(name, v->trigger) != 0) return true;
  if (std::strcmp(v->added, "(walk)") != 0)
    return kel_link_hash_lookup(v->table, v->added, true, false, false) != nullptr;
  kel_link_hash_traverse(
      v->table,
      [](kel_link_hash_entry *h, void *data) {
        static_cast<walk_visit *>(data)->seen.push_back(std::string("inner ") +
                                                         h->root.string);
        return true;
      },
      v);
  return true;
}

TEST_P(RepeatedWalk, SeesWhatThePlainWalkSees) {
  const walk_case &c = GetParam();
  link_context walked, plain;
  // Names spread over the buckets, a few sharing chains.
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) names.push_back("sym" + std::to_string(i));
  kel_link_hash_table *tables[] = {walked.info.link_hash, plain.info.link_hash};
  for (kel_link_hash_table *t : tables)
    for (const auto &n : names)
      ASSERT_NE(kel_link_hash_lookup(t, n.c_str(), true, false, false), nullptr);

  // The first walk of the table under test makes its list, unless it is
  // stopped early; a later walk stopped early keeps the list.
  struct counted {
    int calls, limit;
  };
  auto count = [](kel_link_hash_entry *, void *data) {
    auto *n = static_cast<counted *>(data);
    return ++n->calls != n->limit;
  };
  counted first{0, c.before == walk_case::stopped ? 5 : 0};
  kel_link_hash_traverse(walked.info.link_hash, count, &first);
  EXPECT_EQ(first.calls, c.before == walk_case::stopped ? 5 : 2000);
  counted second{0, 7};
  kel_link_hash_traverse(walked.info.link_hash, count, &second);
  EXPECT_EQ(second.calls, 7);

  for (kel_link_hash_table *t : tables) {
    switch (c.before) {
      case walk_case::insert:
        ASSERT_NE(kel_link_hash_lookup(t, "inserted", true, false, false), nullptr);
        break;
      case walk_case::inserts:
        // A few taken into the list one by one, then more than it takes.
        for (int i = 0; i < 100; ++i) {
          ASSERT_NE(kel_link_hash_lookup(t, ("new" + std::to_string(i)).c_str(), true,
                                         true, false),
                    nullptr);
          if (i == 9 && t == walked.info.link_hash) {
            walk_visit some{t, nullptr, nullptr, {}};
            kel_link_hash_traverse(
                t,
                [](kel_link_hash_entry *h, void *data) {
                  return visit_name(static_cast<walk_visit *>(data), h->root.string);
                },
                &some);
            walk_visit plain_some{t, nullptr, nullptr, {}};
            kel_hash_traverse(
                &t->table,
                [](kel_hash_entry *e, void *data) {
                  return visit_name(static_cast<walk_visit *>(data), e->string);
                },
                &plain_some);
            EXPECT_EQ(some.seen, plain_some.seen);
          }
        }
        break;
      case walk_case::rename:
        kel_hash_rename(&t->table, "renamed",
                        &kel_link_hash_lookup(t, "sym17", false, false, false)->root);
        break;
      case walk_case::replace: {
        kel_link_hash_entry *old = kel_link_hash_lookup(t, "sym42", false, false, false);
        auto *twin = static_cast<kel_link_hash_entry *>(
            kel_hash_allocate(&t->table, sizeof(kel_link_hash_entry)));
        ASSERT_NE(twin, nullptr);
        *twin = *old;
        twin->root.string = "sym42";
        kel_hash_replace(&t->table, &old->root, &twin->root);
        break;
      }
      case walk_case::grow:
        for (int i = 0; i < 1000; ++i)
          ASSERT_NE(kel_link_hash_lookup(t, ("more" + std::to_string(i)).c_str(), true,
                                         true, false),
                    nullptr);
        break;
      default:
        break;
    }
  }

  // The same visitor under both walks: twice under the list (the second
  // walk sees the first one's additions), once under the plain bucket walk
  // and again.
  // A null trigger with a name to add: the head of a chain of two or more
  // past the table's middle, so that the walk goes on along that chain.
  const char *trigger = c.trigger;
  if (trigger == nullptr && c.added != nullptr) {
    const kel_hash_table &t = walked.info.link_hash->table;
    for (uint32_t b = t.bucket_count / 2; b < t.bucket_count && trigger == nullptr; ++b)
      if (t.buckets[b] != nullptr && t.buckets[b]->next != nullptr)
        trigger = t.buckets[b]->string;
    ASSERT_NE(trigger, nullptr);
  }
  walk_visit got{walked.info.link_hash, trigger, c.added, {}};
  walk_visit want{plain.info.link_hash, trigger, c.added, {}};
  for (int round = 0; round < 2; ++round) {
    kel_link_hash_traverse(
        walked.info.link_hash,
        [](kel_link_hash_entry *h, void *data) {
          return visit_name(static_cast<walk_visit *>(data), h->root.string);
        },
        &got);
    kel_hash_traverse(
        &plain.info.link_hash->table,
        [](kel_hash_entry *e, void *data) {
          return visit_name(static_cast<walk_visit *>(data), e->string);
        },
        &want);
    got.trigger = want.trigger = nullptr;
  }
  EXPECT_EQ(got.seen, want.seen);
  EXPECT_GE(got.seen.size(), 2 * names.size());
  if (c.added != nullptr && std::strcmp(c.added, "(walk)") != 0)
    EXPECT_NE(kel_link_hash_lookup(walked.info.link_hash, c.added, false, false, false),
              nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RepeatedWalk,
    ::testing::Values(
        walk_case{"unchanged", walk_case::none, nullptr, nullptr},
        walk_case{"inserted_between", walk_case::insert, nullptr, nullptr},
        walk_case{"many_inserted_between", walk_case::inserts, nullptr, nullptr},
        walk_case{"renamed_between", walk_case::rename, nullptr, nullptr},
        walk_case{"replaced_between", walk_case::replace, nullptr, nullptr},
        walk_case{"regrown_between", walk_case::grow, nullptr, nullptr},
        walk_case{"after_a_stopped_walk", walk_case::stopped, nullptr, nullptr},
        // Names added while walking: each lands in a bucket before or after
        // the one being walked, or in the walked bucket's chain head.
        walk_case{"added_early", walk_case::none, "sym5", "added_a"},
        walk_case{"added_late", walk_case::none, "sym250", "added_b"},
        walk_case{"added_to_own_chain", walk_case::none, "sym100", "sym100x"},
        walk_case{"added_in_a_chain", walk_case::none, nullptr, "added_d"},
        walk_case{"added_after_insert", walk_case::insert, "sym7", "added_c"},
        walk_case{"walked_within_the_walk", walk_case::none, "sym300", "(walk)"},
        walk_case{"walked_within_a_first_walk", walk_case::grow, "sym300", "(walk)"}),
    [](const auto &i) { return std::string(i.param.label); });
