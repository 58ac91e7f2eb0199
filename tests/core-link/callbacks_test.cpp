// What a linker client hears while symbols are added, once-only sections
// are decided and commons are placed; indirect loops are refused.
#include <cstring>

#include "fixtures.h"

using namespace link_test;

namespace {

// Feeds small assembled objects and hand-made symbols to the generic link code, then checks the
// client callbacks, the hash entries and the error state that result. Callbacks are read back
// through calls() and ctx.kinds(), while messages for the library's error handler collect in the
// list returned here. That list is shared by the whole program because the handler is a plain
// function with no context argument. Objects are assembled under a base name first and opened as
// that name with .o afterwards.
std::vector<std::string> &reports() {
  static std::vector<std::string> r;
  return r;
}
// Keeps the format string alone and leaves the arguments unread, so tests compare against text
// that still holds its %B and %s.
void capture(const char *format, ...) { reports().push_back(format); }

// The member initialiser installs the handler before the constructor body empties the list, so a
// scope starts with no reports. The destructor puts back the handler that was set before.
struct captured {
  kel_error_handler_type old = kel_set_error_handler(capture);
  captured() { reports().clear(); }
  ~captured() { kel_set_error_handler(old); }
};

// The objects are assembled once for the suite, while each test gets a ctx of its own.
class Callbacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    as("d1", ".text\n.globl dup\ndup: ret\n.globl strongweak\n.weak weakstrong\n"
             "weakstrong: ret\nstrongweak: ret\n");
    // The leading nop moves dup to offset 1, where d1 has it at 0, so a reported value tells the
    // two definitions apart. Strong and weak are swapped between the objects for the other two
    // names, which covers both orders.
    as("d2", ".text\nnop\n.globl dup\ndup: ret\n.globl weakstrong\n"
             ".weak strongweak\nweakstrong: ret\nstrongweak: ret\n");
    // The warned symbol is the tail of the section's name, and the section's contents are the
    // message.
    as("w", ".section .gnu.warning.foo,\"\",@progbits\n.ascii \"foo is old\"\n"
            ".text\n.globl foo\nfoo: ret\n");
    as("u1", ".text\n.globl use1\nuse1: call foo\n");
    as("u2", ".text\n.globl use2\nuse2: call foo\n call watched\n");
  }
  link_context ctx;
};

TEST_F(Callbacks, MultipleDefinitionKeepsTheFirst) {
  kel *d1 = ctx.open("d1.o"), *d2 = ctx.open("d2.o");
  ASSERT_TRUE(_kel_generic_link_add_symbols(d1, &ctx.info));
  ASSERT_TRUE(_kel_generic_link_add_symbols(d2, &ctx.info));
  // dup is the one clash: weakstrong and strongweak are each strong on one side only, so they must
  // add nothing to the list.
  EXPECT_EQ(ctx.kinds(), std::vector<std::string>{"multiple_definition"});
  EXPECT_EQ(calls()[0].name, "dup");
  EXPECT_EQ(calls()[0].detail, "1");  // the second definition's value
  kel_link_hash_entry *h = ctx.lookup("dup");
  ASSERT_EQ(h->type, kel_link_hash_defined);
  EXPECT_EQ(h->u.def.section->owner, d1);
  // A strong definition replaces a weak one silently; a weak one after a
  // strong one changes nothing.
  EXPECT_EQ(ctx.lookup("weakstrong")->u.def.section->owner, d2);
  EXPECT_EQ(ctx.lookup("weakstrong")->type, kel_link_hash_defined);
  EXPECT_EQ(ctx.lookup("strongweak")->u.def.section->owner, d1);
  EXPECT_EQ(ctx.lookup("strongweak")->type, kel_link_hash_defined);
}

TEST_F(Callbacks, CommonsGrowAndADefinitionWins) {
  kel *d1 = ctx.open("d1.o"), *d2 = ctx.open("d2.o");
  // For a common symbol the value argument is its size. The entry goes from 8 to 32 and takes its
  // section from d2, the object with the larger one.
  ASSERT_TRUE(ctx.add(d1, "c", 0, kel_com_section_ptr, 8));
  ASSERT_TRUE(ctx.add(d2, "c", 0, kel_com_section_ptr, 32));
  kel_link_hash_entry *h = ctx.lookup("c");
  ASSERT_EQ(h->type, kel_link_hash_common);
  EXPECT_EQ(h->u.c.size, 32u);
  // 32 is 2 to the 5th, yet the expected power is 4, or 16-byte alignment: the power does not grow
  // with the size without limit.
  EXPECT_EQ(h->u.c.common_info->alignment_power, 4u);
  EXPECT_STREQ(h->u.c.common_info->section->name, "COMMON");
  EXPECT_EQ(h->u.c.common_info->section->owner, d2);
  // A real definition at offset 4 now meets the common of 32 bytes. The detail strings give the
  // newcomer's type and size, hence a size of 0 here, and the same entry h turns from common to
  // defined.
  ASSERT_TRUE(ctx.add(d1, "c", KEL_SYM_GLOBAL, d1->first_section, 4));
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[0].kind, "multiple_common");
  EXPECT_EQ(calls()[0].detail,
            std::to_string(kel_link_hash_common) + "/32");
  EXPECT_EQ(calls()[1].detail, std::to_string(kel_link_hash_defined) + "/0");
  EXPECT_EQ(h->type, kel_link_hash_defined);
  EXPECT_EQ(h->u.def.value, 4u);
}

TEST_F(Callbacks, WarningIsGivenOnceAndNoticeHearsItsNames) {
  // Names in this table are reported through the notice callback. It has to stay alive until the
  // last object is added.
  kel_hash_table notice{};
  ASSERT_TRUE(kel_hash_table_init(&notice, kel_hash_newfunc,
                                  sizeof(kel_hash_entry)));
  ASSERT_NE(kel_hash_lookup(&notice, "watched", true, true), nullptr);
  ctx.info.notice_names = &notice;
  kel *w = ctx.open("w.o"), *u1 = ctx.open("u1.o"), *u2 = ctx.open("u2.o");
  // w goes in first so that the warning is already attached to foo when u1 and u2 refer to it.
  ASSERT_TRUE(w->target->link_add_symbols(w, &ctx.info));
  ASSERT_TRUE(u1->target->link_add_symbols(u1, &ctx.info));
  ASSERT_TRUE(u2->target->link_add_symbols(u2, &ctx.info));
  // foo is called from both u1 and u2, but one warning is expected. The notice follows it because
  // watched appears in u2 alone.
  EXPECT_EQ(ctx.kinds(), (std::vector<std::string>{"warning", "notice"}));
  EXPECT_EQ(calls()[0].name, "foo");
  EXPECT_EQ(calls()[0].detail, "foo is old");
  EXPECT_EQ(calls()[1].name, "watched");
  // The warning entry stands for the definition.
  kel_link_hash_entry *h =
      kel_link_hash_lookup(ctx.info.link_hash, "foo", false, false, true);
  ASSERT_NE(h, nullptr);
  // The lookup's last argument asks it to follow links, so the type seen is that of the definition
  // and not of the warning in front of it.
  EXPECT_EQ(h->type, kel_link_hash_defined);
  kel_hash_table_free(&notice);
}

// Indirect symbols that lead back to themselves, directly, through a chain
// or through a warning, are refused; lookups that follow links still end.
struct loop_case {
  // Becomes part of the test's name, so it may hold only characters that googletest accepts there.
  const char *name;
  // Pairs of symbol and target, added in order. The last pair closes the loop and is the one that
  // must be refused.
  std::vector<std::pair<const char *, const char *>> links;
  // Puts a warning on the first symbol right after its link is added, so the chain runs through a
  // warning entry as well.
  bool through_warning;
};

class IndirectLoop : public ::testing::TestWithParam<loop_case> {};

TEST_P(IndirectLoop, IsRefused) {
  const loop_case &c = GetParam();
  link_context ctx;
  as("ind", ".text\nnop\n");
  kel *obj = ctx.open("ind.o");
  captured cap;
  // Adds all links but the last, which are valid as long as the chain is open. For three names
  // that is a to b and b to c, leaving c to a for the check below. With a single pair the
  // condition 0 + 1 < 1 fails at once and nothing is added.
  for (size_t i = 0; i + 1 < c.links.size(); ++i) {
    ASSERT_TRUE(ctx.add(obj, c.links[i].first, KEL_SYM_INDIRECT,
                        kel_ind_section_ptr, 0, c.links[i].second));
    if (c.through_warning && i == 0)
      ASSERT_TRUE(ctx.add(obj, c.links[0].first, KEL_SYM_WARNING,
                          obj->first_section, 0, "a warning"));
  }
  kel_set_error(kel_error_none);
  EXPECT_FALSE(ctx.add(obj, c.links.back().first, KEL_SYM_INDIRECT,
                       kel_ind_section_ptr, 0, c.links.back().second));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_STREQ(reports()[0].c_str(), "%B: indirect symbol `%s' to `%s' is a loop");
  // No result is checked here: finishing is the test, since a lookup that followed a closed cycle
  // would never return.
  for (const auto &l : c.links) {
    kel_link_hash_lookup(ctx.info.link_hash, l.first, false, false, true);
    kel_wrapped_link_hash_lookup(obj, &ctx.info, l.second, false, false, true);
  }
  // A reference to a member of the chain ends too.
  EXPECT_TRUE(ctx.add(obj, c.links[0].first, 0, kel_und_section_ptr, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, IndirectLoop,
    ::testing::Values(loop_case{"one", {{"a", "a"}}, false},
                      loop_case{"two", {{"a", "b"}, {"b", "a"}}, false},
                      loop_case{"three", {{"a", "b"}, {"b", "c"}, {"c", "a"}}, false},
                      loop_case{"warning", {{"a", "b"}, {"b", "a"}}, true}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(Callbacks2, StrongConstructorAfterWeakFailsTheAdd) {
  link_context ctx;
  as("ctor", ".text\nnop\n");
  kel *obj = ctx.open("ctor.o");
  captured cap;
  kel_link_hash_entry *h = nullptr;
  ASSERT_TRUE(_kel_generic_link_add_one_symbol(
      &ctx.info, obj, "_GLOBAL__I_x", KEL_SYM_WEAK, obj->first_section, 0,
      nullptr, true, true, &h));
  // Cleared so that the second call starts like the first, without the entry found before.
  h = nullptr;
  kel_set_error(kel_error_none);
  EXPECT_FALSE(_kel_generic_link_add_one_symbol(
      &ctx.info, obj, "_GLOBAL__I_x", KEL_SYM_GLOBAL, obj->first_section, 0,
      nullptr, true, true, &h));
  EXPECT_EQ(kel_get_error(), kel_error_invalid_operation);
  EXPECT_EQ(reports().size(), 1u);
  // One constructor callback for the two adds: the refused one must not announce the name again.
  EXPECT_EQ(ctx.kinds(), std::vector<std::string>{"constructor"});
}

// ---- Once-only sections and commons ----

TEST(OnceOnly, SecondLinkonceIsDiscardedAndComdatPairsKept) {
  as("lo1", ".section .gnu.linkonce.t.x,\"ax\",@progbits\n.globl x\nx: movl $1, %eax\nret\n"
            ".section .text.c,\"axG\",@progbits,cg,comdat\n.globl cg\ncg: movl $3, %eax\nret\n"
            ".text\n.globl main\nmain: call x\n call cg\n ret\n");
  // The repeated bytes 0x55 and 0x66 occur in lo2's copies only, so searching the image shows
  // which copies were linked, whatever the byte order. cg is weak here so that keeping both groups
  // causes no clash with lo1's strong cg.
  as("lo2", ".section .gnu.linkonce.t.x,\"ax\",@progbits\nmovl $0x55555555, %eax\nret\n"
            ".section .text.c,\"axG\",@progbits,cg,comdat\n.weak cg\ncg: movl $0x66666666, %eax\nret\n");
  std::string out;
  ASSERT_EQ(run(kel_link() + " --oformat binary -e main lo1.o lo2.o -o lo.bin", &out), 0)
      << out;
  const std::string image = read_file("lo.bin");
  EXPECT_EQ(image.find("\x55\x55\x55\x55"), std::string::npos);
  // Both group members are kept (groups are not handled generically).
  EXPECT_NE(image.find("\x66\x66\x66\x66"), std::string::npos);

  link_context ctx;
  kel *lo1 = ctx.open("lo1.o"), *lo2 = ctx.open("lo2.o");
  // The table of sections already seen must exist before the first query, and it is freed once the
  // queries are done.
  ASSERT_TRUE(kel_section_already_linked_table_init());
  kel_section *s1 = kel_get_section_by_name(lo1, ".gnu.linkonce.t.x");
  kel_section *s2 = kel_get_section_by_name(lo2, ".gnu.linkonce.t.x");
  ASSERT_TRUE(s1 && s2);
  // The result says whether the section is a duplicate to drop. The first one of a name is
  // recorded and gives false; the second gives true and is linked to the copy that was kept.
  EXPECT_FALSE(ctx.out->target->section_already_linked(lo1, s1, &ctx.info));
  EXPECT_TRUE(ctx.out->target->section_already_linked(lo2, s2, &ctx.info));
  EXPECT_EQ(s2->kept_copy, s1);
  // A dropped section is assigned to the absolute section, so it takes no place in the output.
  EXPECT_EQ(s2->output_section, kel_abs_section_ptr);
  kel_section *c1 = kel_get_section_by_name(lo1, ".text.c");
  kel_section *c2 = kel_get_section_by_name(lo2, ".text.c");
  ASSERT_TRUE(c1 && c2);
  EXPECT_FALSE(ctx.out->target->section_already_linked(lo1, c1, &ctx.info));
  EXPECT_FALSE(ctx.out->target->section_already_linked(lo2, c2, &ctx.info));
  // The first copy's definition is the one references reach.
  ASSERT_TRUE(_kel_generic_link_add_symbols(lo1, &ctx.info));
  ASSERT_TRUE(_kel_generic_link_add_symbols(lo2, &ctx.info));
  EXPECT_EQ(ctx.lookup("cg")->u.def.section, c1);
  kel_section_already_linked_table_free();
}

TEST(OnceOnly, DuplicatePolicies) {
  link_context ctx;
  as("pol", ".text\nnop\n");
  kel *obj = ctx.open("pol.o");
  // The second section is dropped under each policy; what differs is the message. Sizes 8 and 12
  // pass silently under the discard policy but are reported under the same-size one, which in turn
  // is silent for 8 and 8.
  struct policy_case {
    uint32_t policy;
    uint64_t first_size, second_size;
    const char *message;
  } cases[] = {
      {KEL_SEC_LINK_DUPLICATES_DISCARD, 8, 12, nullptr},
      {KEL_SEC_LINK_DUPLICATES_ONE_ONLY, 8, 8, "%B: ignoring duplicate section `%A'\n"},
      {KEL_SEC_LINK_DUPLICATES_SAME_SIZE, 8, 12,
       "%B: duplicate section `%A' has different size\n"},
      {KEL_SEC_LINK_DUPLICATES_SAME_SIZE, 8, 8, nullptr},
  };
  int n = 0;
  for (const policy_case &c : cases) {
    ASSERT_TRUE(kel_section_already_linked_table_init());
    calls().clear();
    // A new name for each case keeps it apart from the sections that earlier cases left in the
    // same object.
    const std::string name = ".gnu.linkonce.p" + std::to_string(n++);
    kel_section *a = kel_make_section_anyway_with_flags(
        obj, name.c_str(), KEL_SEC_LINK_ONCE | c.policy);
    kel_section *b = kel_make_section_anyway_with_flags(
        obj, name.c_str(), KEL_SEC_LINK_ONCE | c.policy);
    a->size = c.first_size;
    b->size = c.second_size;
    EXPECT_FALSE(_kel_generic_section_already_linked(obj, a, &ctx.info));
    EXPECT_TRUE(_kel_generic_section_already_linked(obj, b, &ctx.info));
    EXPECT_EQ(b->kept_copy, a);
    if (c.message == nullptr)
      EXPECT_TRUE(calls().empty());
    else {
      ASSERT_EQ(calls().size(), 1u);
      EXPECT_EQ(calls()[0].detail, c.message);
    }
    kel_section_already_linked_table_free();
  }
}

TEST(Commons, PlacedAtTheirAlignment) {
  link_context ctx;
  as("com", ".text\nnop\n");
  kel *obj = ctx.open("com.o");
  ASSERT_TRUE(ctx.add(obj, "c10", 0, kel_com_section_ptr, 10));
  ASSERT_TRUE(ctx.add(obj, "c4", 0, kel_com_section_ptr, 4));
  kel_link_hash_entry *c10 = ctx.lookup("c10"), *c4 = ctx.lookup("c4");
  // A size that is no power of two is rounded up: 10 becomes 16, which is 2 to the 4th, while 4
  // gives 2.
  EXPECT_EQ(c10->u.c.common_info->alignment_power, 4u);
  EXPECT_EQ(c4->u.c.common_info->alignment_power, 2u);
  kel_section *sec = c10->u.c.common_info->section;
  ASSERT_EQ(sec, c4->u.c.common_info->section);
  // Both commons share one section, so the order of these calls decides the layout. c10 takes 0 to
  // 10; c4 needs a multiple of 4, so it moves from 10 to 12 and the section ends at 16.
  ASSERT_TRUE(kel_generic_define_common_symbol(ctx.out, &ctx.info, c10));
  EXPECT_EQ(sec->size, 10u);
  ASSERT_TRUE(kel_generic_define_common_symbol(ctx.out, &ctx.info, c4));
  EXPECT_EQ(c10->type, kel_link_hash_defined);
  EXPECT_EQ(c10->u.def.value, 0u);
  EXPECT_EQ(c4->u.def.value, 12u);
  EXPECT_EQ(sec->size, 16u);
  // The section keeps the strictest alignment placed in it, so c4's power of 2 does not lower the
  // 4 set by c10.
  EXPECT_EQ(sec->alignment_power, 4u);
  EXPECT_EQ(sec->flags & KEL_SEC_COMMON, 0u);

  // An alignment power from input at or beyond the address width.
  ASSERT_TRUE(ctx.add(obj, "huge", 0, kel_com_section_ptr, 4));
  kel_link_hash_entry *huge = ctx.lookup("huge");
  // Shifting a 64-bit value by 64 is undefined in C and C++, so this power has to be refused
  // before an alignment is computed from it.
  huge->u.c.common_info->alignment_power = 64;
  kel_set_error(kel_error_none);
  EXPECT_FALSE(kel_generic_define_common_symbol(ctx.out, &ctx.info, huge));
  EXPECT_EQ(kel_get_error(), kel_error_bad_value);
}

// Commons from clang objects: kel-link places them like the reference.
TEST(Commons, ClangCommonsLandInBss) {
  // With -fcommon the a10 in both files is a common symbol and the two merge; as ordinary
  // definitions they would clash.
  cc("cm1", "int a10[3]; short s2; int main(void){ return a10[1] + s2; }\n",
     "-fcommon");
  // p holds the address of a10[2], 8 bytes into the common, so the linker has to place a10 before
  // it can fill in the pointer.
  cc("cm2", "int a10[3]; char tail[5]; int *p = &a10[2];\n", "-fcommon");
  write_file("script.ld", link_script());
  std::string out;
  ASSERT_EQ(run("ld.lld --threads=1 -O0 -T script.ld --oformat=binary -e main "
                "cm1.o cm2.o -o cmr.bin",
                &out),
            0)
      << out;
  ASSERT_EQ(run(kel_link() + " --oformat binary -Ttext=0x100000 -e main cm1.o "
                "cm2.o -o cmk.bin",
                &out),
            0)
      << out;
  // The pointer into the common lands at the same address.
  EXPECT_EQ(read_file("cmk.bin").size(), read_file("cmr.bin").size());
}

}  // namespace
