// The ELF link hash table: what a new entry holds by back end and phase,
// the checked test that tells an ELF table, copying to an indirect
// symbol's target, hiding, and ".gnu.hash" membership.
#include <cstring>

#include "support.h"

using namespace elf_link_test;

namespace {

// Each target gets a fresh link, and lookup with true creates the missing entry, so the fields
// read below are the starting values the table gives.
TEST(ElfLinkHashTable, NewEntriesByBackEndAndPhase) {
  struct row {
    const char *target;
    // One number serves both fields: 0 where references are counted from zero, -1 where nothing is
    // counted.
    int64_t first;  // got/plt of a new entry before sizing
  };
  // The x86-64 back end counts GOT/PLT references; the generic one does not.
  for (const row &r : {row{"elf64-x86-64", 0}, row{"elf64-little", -1},
                       row{"elf32-x86-64", 0}}) {
    SCOPED_TRACE(r.target);
    elf_link link(r.target);
    ASSERT_NE(link.htab, nullptr);
    EXPECT_EQ(link.htab->target_id, KEL_ELF_GENERIC_ELF_DATA);
    // The count starts at 1, not 0, because index 0 of an ELF dynamic symbol table is the reserved
    // null symbol.
    EXPECT_EQ(link.htab->dynamic_symbol_count, 1u);
    EXPECT_EQ(link.htab->init_got_offset.refcount, -1);
    EXPECT_EQ(link.info.link_hash->destroy, _kel_elf_link_hash_table_free);
    kel_elf_link_hash_entry *h = link.lookup("sym", true);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root.type, kel_link_hash_new);
    EXPECT_EQ(h->output_symbol_index, -1);
    EXPECT_EQ(h->dynamic_index, -1);
    EXPECT_EQ(h->got.refcount, r.first);
    EXPECT_EQ(h->plt.refcount, r.first);
    EXPECT_TRUE(h->non_elf);
    EXPECT_EQ(h->size, 0u);
    EXPECT_EQ(h->u.weakdef, nullptr);
    EXPECT_EQ(h->verinfo.version_node, nullptr);
    EXPECT_EQ(h->vtable, nullptr);
    // Once sizing has begun, new entries carry no offsets.
    link.htab->init_got_refcount = link.htab->init_got_offset;
    link.htab->init_plt_refcount = link.htab->init_plt_offset;
    // The switch affects entries made from now on. With elf64-x86-64 "sym" got 0 and "late" gets
    // -1; with elf64-little both read -1, so the x86-64 rows are the ones that prove the change.
    kel_elf_link_hash_entry *late = link.lookup("late", true);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->got.refcount, -1);
    EXPECT_EQ(late->plt.refcount, -1);
  }
}

TEST(ElfLinkHashTable, TellsAnElfTable) {
  // Value initialisation leaves link_hash null, which must give a null answer just as a null info
  // does.
  kel_link_info none{};
  EXPECT_EQ(kel_elf_hash_table(&none), nullptr);
  EXPECT_EQ(kel_elf_hash_table(nullptr), nullptr);
  object_ptr out(kel_openw(path("generic.out").c_str(), "elf64-x86-64"));
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(kel_set_format(out.get(), kel_format_object));
  kel_link_info info{};
  // The output is ELF but its table is the generic kind, so the answer has to come from the table
  // itself and not from the output's target.
  info.link_hash = _kel_generic_link_hash_table_create(out.get());
  ASSERT_NE(info.link_hash, nullptr);
  EXPECT_EQ(kel_elf_hash_table(&info), nullptr);
}

// The as-needed rollback copies whole entries out and back.
TEST(ElfLinkHashTable, EntriesSurviveACopyOutAndBack) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel_elf_link_hash_entry *h = link.lookup("copied", true);
  ASSERT_NE(h, nullptr);
  kel_elf_link_hash_entry saved;
  // A raw byte copy keeps pointers as they are: the saved entry shares the name text with the live
  // one. It also requires that no field needs a copy constructor of its own.
  memcpy(&saved, h, sizeof saved);
  // The three changes touch the nested root, a flag and a plain index, so a copy that missed one
  // of these parts would show up below.
  h->root.type = kel_link_hash_defined;
  h->defined_dynamic = 1;
  h->dynamic_index = 7;
  memcpy(h, &saved, sizeof saved);
  EXPECT_EQ(h->root.type, kel_link_hash_new);
  EXPECT_FALSE(h->defined_dynamic);
  EXPECT_EQ(h->dynamic_index, -1);
  EXPECT_STREQ(h->root.root.string, "copied");
}

// One row describes the target (dir) and the symbol copied from (ind) before the call, and the GOT
// counts wanted in both after it.
struct indirect_case {
  const char *name;
  unsigned int dir_version_kind;
  // The type decides how much moves: an indirect symbol hands over flags, counts and dynamic
  // index, a weak definition its flags alone.
  kel_link_hash_type ind_type;
  int64_t dir_got, ind_got;
  bool ind_dynamic, dir_dynamic;
  // False for the hidden-versioned target, whose own three flags must then stay clear.
  bool flags_copied;
  int64_t want_dir_got, want_ind_got;
};

class CopyIndirect : public ::testing::TestWithParam<indirect_case> {};

TEST_P(CopyIndirect, MovesFlagsCountsAndIndex) {
  const indirect_case &c = GetParam();
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  // Pins the "nothing counted" value to -1 whatever the back end starts with. A target at -1 is
  // raised to 0 before adding, so -1 and 3 give 3, not 2.
  link.htab->init_got_refcount.refcount = -1;
  // The string table must exist before names are added, and the copy later drops a reference in
  // it.
  link.htab->dynstr = _kel_elf_strtab_init();
  ASSERT_NE(link.htab->dynstr, nullptr);
  kel_elf_link_hash_entry *dir = link.lookup("dir", true);
  kel_elf_link_hash_entry *ind = link.lookup("ind", true);
  ASSERT_TRUE(dir != nullptr && ind != nullptr);
  dir->version_kind = c.dir_version_kind;
  ind->root.type = c.ind_type;
  // Set on the source alone; the target starts without them, so finding them there proves the
  // copy.
  ind->referenced_regular = ind->needs_plt = ind->pointer_equality = 1;
  dir->got.refcount = c.dir_got;
  ind->got.refcount = c.ind_got;
  // Both names are added in every row, each holding one reference, even when the row leaves the
  // symbol out of the dynamic table.
  const uint64_t ind_str = _kel_elf_strtab_add(link.htab->dynstr, "ind", false);
  const uint64_t dir_str = _kel_elf_strtab_add(link.htab->dynstr, "dir", false);
  // The indexes 5 and 4 differ so that a moved index can be told from one that stayed.
  if (c.ind_dynamic) {
    ind->dynamic_index = 5;
    ind->dynstr_index = ind_str;
  }
  if (c.dir_dynamic) {
    dir->dynamic_index = 4;
    dir->dynstr_index = dir_str;
  }
  _kel_elf_link_hash_copy_indirect(&link.info, dir, ind);
  EXPECT_EQ(dir->referenced_regular, c.flags_copied);
  EXPECT_EQ(dir->needs_plt, c.flags_copied);
  EXPECT_EQ(dir->pointer_equality, c.flags_copied);
  EXPECT_EQ(dir->got.refcount, c.want_dir_got);
  EXPECT_EQ(ind->got.refcount, c.want_ind_got);
  // The index moves when the source has one and is truly indirect. The weak_alias row has index 5
  // but keeps it.
  const bool moves = c.ind_dynamic && c.ind_type == kel_link_hash_indirect;
  // In the "indirect" row dir goes from 4 to 5 and ind from 5 to -1, so two entries never claim
  // the same dynamic index.
  EXPECT_EQ(dir->dynamic_index, moves ? 5 : c.dir_dynamic ? 4 : -1);
  EXPECT_EQ(ind->dynamic_index, moves ? -1 : c.ind_dynamic ? 5 : -1);
  if (moves) EXPECT_EQ(dir->dynstr_index, ind_str);
  // The target's own name loses the reference it held.
  if (moves && c.dir_dynamic)
    EXPECT_EQ(_kel_elf_strtab_refcount(link.htab->dynstr, dir_str), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyIndirect,
    ::testing::Values(
        indirect_case{"indirect", KEL_ELF_UNVERSIONED, kel_link_hash_indirect,
                      -1, 3, true, true, true, 3, -1},
        indirect_case{"adds_counts", KEL_ELF_VERSION_UNKNOWN,
                      kel_link_hash_indirect, 2, 3, false, false, true, 5,
                      -1},
        // A hidden-versioned target takes no flags but still the counts.
        indirect_case{"hidden_target", KEL_ELF_VERSIONED_HIDDEN,
                      kel_link_hash_indirect, -1, 2, true, false, false, 2,
                      -1},
        // A count at the initial value moves nothing: -1 stays -1.
        indirect_case{"initial_count", KEL_ELF_UNVERSIONED,
                      kel_link_hash_indirect, -1, -1, false, false, true, -1,
                      -1},
        // A weak alias: flags only.
        indirect_case{"weak_alias", KEL_ELF_UNVERSIONED, kel_link_hash_defweak,
                      -1, 3, true, false, true, -1, 3}),
    [](const ::testing::TestParamInfo<indirect_case> &i) {
      // The name becomes part of the test's name, so it has to be unique and made of letters,
      // digits and underscores.
      return std::string(i.param.name);
    });

// Three symbols separate the rules: an indirect function hidden without forcing, a dynamic
// function forced local, and a symbol that was never dynamic.
TEST(ElfLinkHashTable, HidingKeepsIfuncPltAndDropsTheDynamicName) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  link.htab->dynstr = _kel_elf_strtab_init();
  ASSERT_NE(link.htab->dynstr, nullptr);
  kel_elf_link_hash_entry *ifunc = link.lookup("ifunc", true);
  kel_elf_link_hash_entry *func = link.lookup("func", true);
  kel_elf_link_hash_entry *plain = link.lookup("plain", true);
  ASSERT_TRUE(ifunc != nullptr && func != nullptr && plain != nullptr);
  ifunc->elf_type = STT_GNU_IFUNC;
  ifunc->needs_plt = func->needs_plt = 1;
  // A count of 2 tells an untouched field from one reset to -1.
  ifunc->plt.refcount = func->plt.refcount = 2;
  func->dynamic_index = 1;
  func->dynstr_index = _kel_elf_strtab_add(link.htab->dynstr, "func", false);
  // With false the symbol is not made local, and its type alone protects the PLT request:
  // needs_plt and the count of 2 survive.
  _kel_elf_link_hash_hide_symbol(&link.info, ifunc, false);
  EXPECT_TRUE(ifunc->needs_plt);
  EXPECT_EQ(ifunc->plt.refcount, 2);
  EXPECT_FALSE(ifunc->forced_local);
  _kel_elf_link_hash_hide_symbol(&link.info, func, true);
  EXPECT_FALSE(func->needs_plt);
  EXPECT_EQ(func->plt.refcount, -1);
  EXPECT_TRUE(func->forced_local);
  EXPECT_EQ(func->dynamic_index, -1);
  // Adding "func" took one reference, so giving it up leaves 0. The index is still read from the
  // entry, which therefore has to keep it after hiding.
  EXPECT_EQ(_kel_elf_strtab_refcount(link.htab->dynstr, func->dynstr_index),
            0u);
  // With index -1 there is no dynamic name to release; hiding must still mark the symbol local.
  _kel_elf_link_hash_hide_symbol(&link.info, plain, true);
  EXPECT_TRUE(plain->forced_local);
  EXPECT_EQ(plain->dynamic_index, -1);
}

TEST(ElfLinkHashTable, GnuHashMembership) {
  elf_link link;
  ASSERT_NE(link.htab, nullptr);
  kel_section placed{}, unplaced{};
  // The section acts as its own output section, which is enough to count as placed; unplaced keeps
  // a null one.
  placed.output_section = &placed;
  struct row {
    kel_link_hash_type type;
    kel_section *sec;
    bool forced_local;
    bool hashed;
  };
  // The two rows with a placed definition differ only in forced_local, which alone turns the
  // answer from true to false.
  const row rows[] = {
      {kel_link_hash_common, nullptr, false, true},
      {kel_link_hash_defined, &placed, false, true},
      {kel_link_hash_defweak, &unplaced, false, false},
      {kel_link_hash_undefined, nullptr, false, false},
      {kel_link_hash_undefweak, nullptr, false, false},
      {kel_link_hash_new, nullptr, false, true},
      {kel_link_hash_defined, &placed, true, false},
  };
  // Numbers the names s0, s1 and so on, so every row gets a new entry and no state carries over
  // from the row before.
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(n);
    kel_elf_link_hash_entry *h =
        link.lookup(("s" + std::to_string(n++)).c_str(), true);
    ASSERT_NE(h, nullptr);
    h->root.type = r.type;
    // Rows without a section leave the field alone, since their type does not call for one.
    if (r.sec != nullptr) h->root.u.def.section = r.sec;
    h->forced_local = r.forced_local;
    EXPECT_EQ(_kel_elf_hash_symbol(h), r.hashed);
  }
}

}  // namespace
