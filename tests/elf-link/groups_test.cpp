// Duplicate groups and once-only sections: the COMDAT groups of inline C++
// functions kept once, as ld.lld's link map keeps them; once-only keys,
// single-member groups standing in for once-only sections and the other
// way round; the kept copy of a discarded section; the section of a
// relocation's symbol; the small policies.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "support.h"

using namespace elf_link_test;

namespace {

// The once-only table lives for one link.
struct once_only_table {
  once_only_table() { EXPECT_TRUE(kel_section_already_linked_table_init()); }
  ~once_only_table() { kel_section_already_linked_table_free(); }
};

bool discarded(const kel_section *s) {
  return s->output_section != nullptr && kel_is_abs_section(s->output_section);
}

// Offers every section of the inputs in link order; the sections
// discarded.
std::set<kel_section *> run_already_linked(elf_link &link) {
  std::set<kel_section *> gone;
  for (kel *in = link.info.inputs; in != nullptr; in = in->link.next_input)
    for (kel_section *s = in->first_section; s != nullptr; s = s->next)
      if (_kel_elf_section_already_linked(in, s, &link.info)) gone.insert(s);
  return gone;
}

const char *const inline_a = R"(
inline int twice(int x) { return 2 * x; }
struct S { virtual int f() { return 1; } };
template <class T> T id(T v) { return v; }
int use_a() { S s; return twice(3) + s.f() + id(4); }
)";
const char *const inline_b = R"(
inline int twice(int x) { return 2 * x; }
struct S { virtual int f() { return 1; } };
template <class T> T id(T v) { return v; }
int use_b() { S s; return twice(5) + s.f() + id(6L); }
)";

// "file:(section)" of every input section ld.lld's map lists.
std::set<std::string> lld_map_sections(const std::string &map) {
  std::set<std::string> out;
  std::istringstream in(map);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find(".o:(");
    if (open == std::string::npos) continue;
    size_t start = line.find_last_of(' ', open);
    start = start == std::string::npos ? 0 : start + 1;
    const size_t close = line.find(')', open);
    out.insert(line.substr(start, close + 1 - start));
  }
  return out;
}

TEST(DuplicateGroups, InlineFunctionsAreKeptOnceAsLldKeepsThem) {
  ASSERT_FALSE(kel_test::write_text("ga.cpp", inline_a).empty());
  ASSERT_FALSE(kel_test::write_text("gb.cpp", inline_b).empty());
  run_ok("clang++ -fPIC -c -O0 ga.cpp -o ga.o && clang++ -fPIC -c -O0 gb.cpp -o gb.o");
  run_ok("ld.lld -shared ga.o gb.o -Map ab.map -o ab.so");
  std::ifstream map_file(path("ab.map"));
  std::stringstream map_text;
  map_text << map_file.rdbuf();
  const std::set<std::string> lld = lld_map_sections(map_text.str());
  ASSERT_FALSE(lld.empty());

  elf_link link("elf64-x86-64", KEL_LINK_OUTPUT_SHARED);
  kel *a = link.add_input("ga.o");
  kel *b = link.add_input("gb.o");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  once_only_table table;
  const std::set<kel_section *> gone = run_already_linked(link);

  int groups_seen = 0, second_copies = 0;
  for (kel *in : {a, b}) {
    const std::string file = in == a ? "ga.o" : "gb.o";
    for (kel_section *s = in->first_section; s != nullptr; s = s->next) {
      SCOPED_TRACE(file + ":" + s->name);
      const kel_elf_section_data *d = kel_elf_section_data_of(s);
      if ((s->flags & KEL_SEC_GROUP) != 0) {
        ++groups_seen;
        EXPECT_EQ(gone.count(s) != 0, discarded(s));
        continue;
      }
      // Every member's fate is ld.lld's; the sections of no group stay.
      if (d->group_section == nullptr) {
        EXPECT_FALSE(discarded(s));
        continue;
      }
      if (s->size != 0)
        EXPECT_EQ(!discarded(s), lld.count(file + ":(" + s->name + ")") != 0);
      if (discarded(s)) {
        ++second_copies;
        // The kept copy of a member is the first group of its signature.
        ASSERT_NE(s->kept_copy, nullptr);
        EXPECT_EQ(s->kept_copy->owner, a);
        EXPECT_NE(s->kept_copy->flags & KEL_SEC_GROUP, 0u);
        EXPECT_TRUE(discarded(d->group_section));
        // References find the first copy's member of the same symbols.
        kel_section *kept = _kel_elf_check_kept_section(s, &link.info);
        ASSERT_NE(kept, nullptr);
        EXPECT_STREQ(kept->name, s->name);
        EXPECT_EQ(kept->owner, a);
        EXPECT_EQ(s->kept_copy, kept);
      }
    }
  }
  EXPECT_GT(groups_seen, 8);
  // twice, S's constructor, f, vtable, typeinfo and its name; id<int>
  // and id<long> are different functions.
  EXPECT_GE(second_copies, 6);
  kel_section *id_long = kel_get_section_by_name(b, ".text._Z2idIlET_S0_");
  ASSERT_NE(id_long, nullptr);
  EXPECT_FALSE(discarded(id_long));
}

// Once-only sections, and single-member groups that stand in for them.
TEST(DuplicateGroups, OnceOnlyKeysAndSingleMemberGroups) {
  assemble("lo1.o", R"(
  .section .gnu.linkonce.t.foo,"ax",@progbits
  .globl foo
foo: ret
  .section .gnu.linkonce.r.foo,"a",@progbits
  .byte 1
  .section .gnu.linkonce.tnodot,"ax",@progbits
  ret
  .section .gnu.linkonce.t.bar,"ax",@progbits
  .globl bar
bar: ret
)");
  assemble("lo2.o", R"(
  .section .gnu.linkonce.t.foo,"ax",@progbits
  .globl foo
foo: ret
  .section .gnu.linkonce.r.foo,"a",@progbits
  .byte 2
  .section .gnu.linkonce.r.bar,"a",@progbits
  .byte 3
)");
  // A group and a once-only section defining the same symbol, and one
  // whose symbol differs in binding.
  assemble("sg.o", R"(
  .section .text.sg,"axG",@progbits,sg,comdat
  .globl sg
sg: ret
  .section .text.wk,"axG",@progbits,wk,comdat
  .weak wk
wk: ret
)");
  assemble("sl.o", R"(
  .section .gnu.linkonce.t.sg,"ax",@progbits
  .globl sg
sg: ret
  .section .gnu.linkonce.t.wk,"ax",@progbits
  .globl wk
wk: ret
)");

  elf_link link;
  kel *lo1 = link.add_input("lo1.o");
  kel *lo2 = link.add_input("lo2.o");
  kel *sg = link.add_input("sg.o");
  kel *sl = link.add_input("sl.o");
  ASSERT_TRUE(lo1 && lo2 && sg && sl);
  once_only_table table;
  run_already_linked(link);
  const auto sec = [](kel *o, const char *name) {
    kel_section *s = kel_get_section_by_name(o, name);
    EXPECT_NE(s, nullptr) << name;
    return s;
  };
  struct row {
    kel *obj;
    const char *name;
    bool discarded;
    kel_section *kept;
  };
  const row rows[] = {
      {lo1, ".gnu.linkonce.t.foo", false, nullptr},
      {lo1, ".gnu.linkonce.r.foo", false, nullptr},
      {lo2, ".gnu.linkonce.t.foo", true, sec(lo1, ".gnu.linkonce.t.foo")},
      {lo2, ".gnu.linkonce.r.foo", true, sec(lo1, ".gnu.linkonce.r.foo")},
      // Read-only data of a function another object defines goes too.
      {lo2, ".gnu.linkonce.r.bar", true, nullptr},
      {lo1, ".gnu.linkonce.tnodot", false, nullptr},
      // The once-only section defines what the single member defines.
      {sg, ".text.sg", false, nullptr},
      {sl, ".gnu.linkonce.t.sg", true, sec(sg, ".text.sg")},
      // A weak and a global definition are not the same code.
      {sl, ".gnu.linkonce.t.wk", false, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    kel_section *s = sec(r.obj, r.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(discarded(s), r.discarded);
    if (r.kept != nullptr) EXPECT_EQ(s->kept_copy, r.kept);
  }
  // A name without a dot after the prefix is its own key.
  kel_section_already_linked_hash_entry *e =
      kel_section_already_linked_table_lookup(".gnu.linkonce.tnodot");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->first, nullptr);
  EXPECT_EQ(e->first->section, sec(lo1, ".gnu.linkonce.tnodot"));
}

TEST(DuplicateGroups, AGroupAfterItsOnceOnlySectionAndAKeptCopyOfAnotherSize) {
  assemble("ol.o", R"(
  .section .gnu.linkonce.t.one,"ax",@progbits
  .globl one
one: ret
)");
  assemble("og.o", R"(
  .section .text.one,"axG",@progbits,one,comdat
  .globl one
one: ret
  .section .text.big,"axG",@progbits,big,comdat
  .globl big
big: ret
)");
  assemble("og2.o", R"(
  .section .text.big,"axG",@progbits,big,comdat
  .globl big
big: nop
  ret
)");
  elf_link link;
  kel *ol = link.add_input("ol.o");
  kel *og = link.add_input("og.o");
  kel *og2 = link.add_input("og2.o");
  ASSERT_TRUE(ol && og && og2);
  once_only_table table;
  run_already_linked(link);
  kel_section *member = kel_get_section_by_name(og, ".text.one");
  ASSERT_NE(member, nullptr);
  EXPECT_TRUE(discarded(member));
  EXPECT_EQ(member->kept_copy, kel_get_section_by_name(ol, ".gnu.linkonce.t.one"));
  EXPECT_TRUE(discarded(kel_elf_section_data_of(member)->group_section));

  // The second "big" is discarded, but its kept copy differs in size.
  kel_section *big2 = kel_get_section_by_name(og2, ".text.big");
  ASSERT_NE(big2, nullptr);
  EXPECT_TRUE(discarded(big2));
  ASSERT_NE(big2->kept_copy, nullptr);
  EXPECT_EQ(_kel_elf_check_kept_section(big2, &link.info), nullptr);
  EXPECT_EQ(big2->kept_copy, nullptr);
}

TEST(DiscardedSections, TheSectionOfARelocationSymbol) {
  assemble("rs.o", R"(
  .text
  .globl g
local_fn: ret
g: ret
  .section .text.gone,"ax",@progbits
  .globl in_gone
in_gone: ret
gone_local: ret
)");
  elf_link link;
  kel *in = link.add_input("rs.o");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(kel_elf_link::add_object_symbols(in, &link.info));
  kel_section *text = kel_get_section_by_name(in, ".text");
  kel_section *gone = kel_get_section_by_name(in, ".text.gone");
  gone->output_section = kel_abs_section_ptr;

  kel_elf_object_data *t = kel_elf_tdata(in);
  const uint64_t count = t->symtab_header.sh_size / 24;
  std::unique_ptr<elf_sym, decltype(&free)> syms(
      kel_elf_get_elf_syms(in, &t->symtab_header, count, 0, nullptr, nullptr,
                           nullptr),
      &free);
  ASSERT_NE(syms.get(), nullptr);
  kel_elf_reloc_cookie cookie{};
  cookie.obj = in;
  cookie.local_syms = syms.get();
  cookie.local_count = t->symtab_header.sh_info;
  cookie.first_global = t->symtab_header.sh_info;
  cookie.sym_hashes = t->link_sym_hashes;
  cookie.r_sym_shift = 32;
  // Index of a symbol by name.
  const auto index_of = [&](const char *name) -> unsigned long {
    for (uint64_t i = 0; i < count; ++i) {
      const char *n = kel_elf_string_from_elf_section(
          in, t->symtab_header.sh_link,
          syms.get()[i].st_name);
      if (n != nullptr && strcmp(n, name) == 0) return i;
    }
    return ~0ul;
  };
  // The global's entry is defined in the section, as if it had been kept.
  kel_elf_link_hash_entry *h = link.lookup("in_gone");
  ASSERT_NE(h, nullptr);
  h->root.type = kel_link_hash_defined;
  h->root.u.def.section = gone;
  struct row {
    const char *name;
    bool discard;
    kel_section *want;
  };
  const row rows[] = {
      {"local_fn", false, text},  {"local_fn", true, nullptr},
      {"gone_local", true, gone}, {"g", false, nullptr},
      {"in_gone", false, gone},   {"in_gone", true, gone},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::Message() << r.name << " " << r.discard);
    const unsigned long i = index_of(r.name);
    ASSERT_NE(i, ~0ul);
    EXPECT_EQ(_kel_elf_section_for_symbol(&cookie, i, r.discard), r.want);
  }
  // Beyond the table: nothing.
  EXPECT_EQ(_kel_elf_section_for_symbol(&cookie, count + 5, false), nullptr);
}

TEST(DiscardedSections, ActionsTypesAndNothingToDiscard) {
  assemble("act.o", R"(
  .text
  ret
  .section .eh_frame,"a",@progbits
  .long 0
  .section .gcc_except_table,"a",@progbits
  .byte 0
  .section .debug_info,"",@progbits
  .byte 0
  .section .note.x,"a",@note
  .long 0
)");
  elf_link link;
  kel *in = link.add_input("act.o");
  ASSERT_NE(in, nullptr);
  struct row {
    const char *name;
    unsigned int action;
  };
  const row rows[] = {{".text", KEL_ELF_COMPLAIN | KEL_ELF_PRETEND},
                      {".eh_frame", 0},
                      {".gcc_except_table", 0},
                      {".debug_info", KEL_ELF_PRETEND}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    kel_section *s = kel_get_section_by_name(in, r.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(_kel_elf_default_action_discarded(s), r.action);
  }
  kel_section *text = kel_get_section_by_name(in, ".text");
  kel_section *note = kel_get_section_by_name(in, ".note.x");
  EXPECT_TRUE(_kel_elf_match_sections_by_type(in, text, in, text));
  EXPECT_FALSE(_kel_elf_match_sections_by_type(in, text, in, note));
  EXPECT_TRUE(_kel_elf_match_sections_by_type(in, text, in, nullptr));

  // No stabs, no exception frames in the output and no back-end hook:
  // nothing removed; a traditional link or another table: nothing looked at.
  EXPECT_EQ(kel_elf_discard_info(link.out.get(), &link.info), 0);
  link.info.traditional_format = 1;
  EXPECT_EQ(kel_elf_discard_info(link.out.get(), &link.info), 0);
}

}  // namespace
