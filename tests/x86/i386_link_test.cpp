// The i386 link table and its small hooks: the table and new entries,
// local IFUNC entries, the dynamic sections made for each output kind,
// indirect-symbol merging, dynamic-relocation classes by ".dynsym" type,
// ".gnu.hash" membership, GC marks of vtable relocations, the local-IFUNC
// walk, and the link hooks of the six back-end records.
#include <cstring>
#include <string>

#include "i386_link_support.h"
#include "kel/elf-x86.h"
#include "kel/targets.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"

using namespace i386_link_test;

namespace {

// Both input objects are assembled from this one text, so they carry the same symbols and
// sections, and a test that tells them apart can rest on the input alone. The text gives a local
// IFUNC symbol, a global function and a global 4-byte object in ".data", which the GC test looks
// up by name.
const char *const ifunc_src = R"(
  .text
  .type lf,@gnu_indirect_function
lf: ret
  .globl ext
  .type ext,@function
ext: ret
  .data
  .globl var
  .type var,@object
  .size var, 4
var: .long 0
)";

class I386Link : public ::testing::Test {
 protected:
  // GoogleTest runs this once for a test suite, before its first test. I386DynamicSections
  // inherits it, so its cases find the objects even when a filter runs that suite alone.
  // I386RelocClass does not derive from this fixture and adds no inputs.
  static void SetUpTestSuite() {
    assemble("i386-ifunc-a.o", ifunc_src);
    assemble("i386-ifunc-b.o", ifunc_src);
  }
};

// Checks the start values that the relocation scan counts up from. Zeroed memory would not be
// enough for a new entry: the PLT and TLS descriptor offsets start at elf_x86_no_offset and
// tls_get_addr starts at 2, while the reference counts and flags start at 0.
TEST_F(I386Link, TableAndNewEntriesStartEmpty) {
  i386_link link;
  ASSERT_NE(link.htab, nullptr);
  EXPECT_EQ(link.htab->elf.target_id, KEL_ELF_I386_ELF_DATA);
  EXPECT_NE(link.htab->local_ifunc_table, nullptr);
  EXPECT_NE(link.htab->local_ifunc_pool, nullptr);
  EXPECT_EQ(link.htab->elf.root.destroy, elf_i386_link_hash_table_free);
  EXPECT_EQ(elf_x86_refcount(link.htab->tls_ldm_got), 0);
  // No input has been added, so the lookup has to make the entry itself. What is read below is
  // therefore the work of the table's own entry constructor, with no symbol reading in between.
  auto *eh = i386_entry(
      kel_link_hash_lookup(link.info.link_hash, "sym", true, true, false));
  ASSERT_NE(eh, nullptr);
  EXPECT_EQ(eh->elf.got.refcount, 0);
  EXPECT_EQ(eh->elf.plt.refcount, 0);
  EXPECT_EQ(eh->dyn_relocs, nullptr);
  EXPECT_EQ(eh->tls_type, I386_GOT_UNKNOWN);
  EXPECT_EQ(eh->gotoff_ref, 0u);
  EXPECT_EQ(eh->has_got_reloc, 0u);
  EXPECT_EQ(eh->has_non_got_reloc, 0u);
  EXPECT_EQ(eh->tls_get_addr, 2u);
  EXPECT_EQ(eh->function_pointer_refs, 0);
  EXPECT_EQ(elf_x86_offset(eh->plt_got), elf_x86_no_offset);
  EXPECT_EQ(eh->tlsdesc_got, elf_x86_no_offset);
  // Another back end's table is not an i386 one.
  x86_link_test::x86_link other;
  // Checked first so that the null below can come from the lookup refusing a foreign table, not
  // from a link that has no table at all.
  ASSERT_NE(other.htab, nullptr);
  EXPECT_EQ(elf_i386_hash_table(&other.info), nullptr);
}

// A local symbol has no name to look up in the global table, so its entry is found by the pair of
// input and symbol index. The test asks for the same index in two inputs and expects two entries,
// each returned again on later lookups.
TEST_F(I386Link, LocalIfuncEntriesAreKeyedByInputAndIndex) {
  i386_link link;
  ASSERT_NE(link.htab, nullptr);
  kel *a = link.add("i386-ifunc-a.o");
  kel *b = link.add("i386-ifunc-b.o");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  elf_rela rel{};
  // An ELF32 r_info holds the symbol index above the low 8 bits and the type in them: index 3 with
  // R_386_PC32 (2) gives 0x302. The lookup key uses the index; the same rel then serves both
  // inputs.
  rel.r_info = (3u << 8) | R_386_PC32;
  // The last argument allows creation. With false, an unknown key gives null and leaves the table
  // as it was; with true, the entry is made once, and both kinds of lookup then return that same
  // pointer.
  EXPECT_EQ(elf_i386_get_local_sym_hash(link.htab, a, &rel, false), nullptr);
  kel_elf_link_hash_entry *ha =
      elf_i386_get_local_sym_hash(link.htab, a, &rel, true);
  ASSERT_NE(ha, nullptr);
  EXPECT_EQ(elf_i386_get_local_sym_hash(link.htab, a, &rel, true), ha);
  EXPECT_EQ(elf_i386_get_local_sym_hash(link.htab, a, &rel, false), ha);
  kel_elf_link_hash_entry *hb =
      elf_i386_get_local_sym_hash(link.htab, b, &rel, true);
  ASSERT_NE(hb, nullptr);
  EXPECT_NE(ha, hb);
  // A local symbol has no place in ".dynsym", which the index -1 states. The two key fields read
  // next are the symbol index and the id of the input's first section, which stands for the input
  // as a whole.
  EXPECT_EQ(ha->dynamic_index, -1);
  EXPECT_EQ(elf_x86_local_key_symndx(ha), 3u);
  EXPECT_EQ(elf_x86_local_key_section(ha), a->first_section->id);
  EXPECT_EQ(elf_x86_offset(i386_entry(ha)->plt_got), elf_x86_no_offset);
  // Five lookups have been made by now, three of them allowed to create, yet the table holds two
  // elements: one for each input. A third element would mean that a repeated lookup had added a
  // duplicate.
  EXPECT_EQ(htab_elements(link.htab->local_ifunc_table), 2u);
  // The hash mixes both keys: the two inputs' entries differ in it.
  EXPECT_NE(elf_i386_local_htab_hash(ha), elf_i386_local_htab_hash(hb));
  EXPECT_FALSE(elf_i386_local_htab_eq(ha, hb));
}

// One row of the output-kind table. The fields kind, no_interpreter and no_unwind are settings of
// the link; interp and rel_bss are the sections expected from it. The unwind section needs no
// field of its own, since its presence is simply the opposite of no_unwind.
struct dynsec_case {
  const char *name;
  unsigned int kind;
  bool no_interpreter;
  bool no_unwind;
  bool interp;
  bool rel_bss;
};

// Deriving from I386Link brings in the assembled objects, and WithParamInterface adds the
// parameter without a second ::testing::Test base, which TestWithParam would bring.
class I386DynamicSections
    : public I386Link,
      public ::testing::WithParamInterface<dynsec_case> {};

TEST_P(I386DynamicSections, FollowTheOutputKind) {
  const dynsec_case &c = GetParam();
  i386_link link(c.kind);
  ASSERT_NE(link.htab, nullptr);
  // Both settings have to be in place before the dynamic sections are created below, because that
  // call decides from them which sections to make.
  link.info.no_interpreter = c.no_interpreter;
  link.info.no_generated_unwind_info = c.no_unwind;
  kel *in = link.add("i386-ifunc-a.o");
  ASSERT_NE(in, nullptr);
  // The generic creator is called rather than the i386 hook, so the test also covers the way
  // through the back-end record. The sections are made in the input passed here, which is why the
  // lookups below search that input and not the output.
  ASSERT_TRUE(_kel_elf_link_create_dynamic_sections(in, &link.info));
  elf_i386_link_hash_table *htab = link.htab;
  EXPECT_EQ(htab->dynbss_section, kel_get_linker_section(in, ".dynbss"));
  ASSERT_NE(htab->dynbss_section, nullptr);
  if (c.interp) {
    ASSERT_NE(htab->interp, nullptr);
    EXPECT_EQ(htab->interp, kel_get_linker_section(in, ".interp"));
    // The path has 18 characters and the section also stores the terminating NUL, hence 19. Both
    // strings below are built with an explicit length so that the comparison includes that last
    // byte.
    ASSERT_EQ(htab->interp->size, 19u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(htab->interp->contents),
                          19),
              std::string("/usr/lib/libc.so.1\0", 19));
  } else {
    EXPECT_EQ(htab->interp, nullptr);
  }
  // Copy relocations belong to executables, position-independent ones included, so the shared case
  // must have neither the table's pointer nor a section named ".rel.bss".
  if (c.rel_bss) {
    ASSERT_NE(htab->bss_reloc_section, nullptr);
    EXPECT_STREQ(htab->bss_reloc_section->name, ".rel.bss");
    // The alignment is a power of two: 2 means 4 bytes, the size of an i386 word.
    EXPECT_EQ(htab->bss_reloc_section->alignment_power, 2u);
    EXPECT_EQ(htab->bss_reloc_section->flags,
              elf32_i386_bed.dynamic_section_flags | KEL_SEC_READONLY);
  } else {
    EXPECT_EQ(htab->bss_reloc_section, nullptr);
    EXPECT_EQ(kel_get_linker_section(in, ".rel.bss"), nullptr);
  }
  if (c.no_unwind) {
    EXPECT_EQ(htab->plt_unwind_section, nullptr);
  } else {
    ASSERT_NE(htab->plt_unwind_section, nullptr);
    EXPECT_STREQ(htab->plt_unwind_section->name, ".eh_frame");
    EXPECT_EQ(htab->plt_unwind_section->alignment_power, 2u);
    // This value differs by the single bit 0x8 from 0x104103, the dynamic_section_flags value that
    // the record test below expects of the i386 targets.
    EXPECT_EQ(htab->plt_unwind_section->flags, 0x10410bu);
  }
  EXPECT_EQ(htab->unloaded_plt_reloc_section, nullptr);
}

// The second and third settings are each switched on alone against the plain "pde" row, so a
// failure points to one of them. Leaving out the interpreter still keeps ".rel.bss", while the
// shared row loses both.
INSTANTIATE_TEST_SUITE_P(
    Kinds, I386DynamicSections,
    ::testing::Values(
        dynsec_case{"pde", KEL_LINK_OUTPUT_PDE, false, false, true, true},
        dynsec_case{"pie", KEL_LINK_OUTPUT_PIE, false, false, true, true},
        dynsec_case{"pde_no_interpreter", KEL_LINK_OUTPUT_PDE, true, false,
                    false, true},
        dynsec_case{"pde_no_unwind", KEL_LINK_OUTPUT_PDE, false, true, true,
                    true},
        dynsec_case{"shared", KEL_LINK_OUTPUT_SHARED, false, false, false,
                    false}),
    [](const ::testing::TestParamInfo<dynsec_case> &info) {
      // The row's name becomes part of the test name, so it must be unique in the table and made
      // of letters, digits and underscores.
      return std::string(info.param.name);
    });

// Merges an indirect symbol into its target. Counts for a section that both know are added up, a
// section known to one side moves over, and the indirect entry is left empty so that nothing is
// counted twice.
TEST_F(I386Link, IndirectSymbolsMergeTheirBookkeeping) {
  i386_link link(KEL_LINK_OUTPUT_SHARED);
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add("i386-ifunc-a.o");
  ASSERT_NE(in, nullptr);
  kel_section *text = section_named(in, ".text");
  kel_section *data = section_named(in, ".data");
  auto *dir = i386_entry(
      kel_link_hash_lookup(link.info.link_hash, "dir", true, true, false));
  auto *ind = i386_entry(
      kel_link_hash_lookup(link.info.link_hash, "ind", true, true, false));
  // The fields are next, section, count and pc_count. For ".text", 2 and 3 give 5 relocations, of
  // which 1 and 2 give 3 PC-relative ones. The ".data" node has no partner in the target's list
  // and arrives unchanged with 4 and 0.
  kel_elf_dyn_relocs d1{nullptr, text, 2, 1};
  kel_elf_dyn_relocs i2{nullptr, data, 4, 0};
  kel_elf_dyn_relocs i1{&i2, text, 3, 2};
  dir->dyn_relocs = &d1;
  ind->dyn_relocs = &i1;
  // The type must be set before the copy: it is what separates a true indirect symbol, whose
  // bookkeeping moves, from the weak alias of the next test, which keeps its own.
  ind->elf.root.type = kel_link_hash_indirect;
  ind->elf.root.u.i.link = &dir->elf.root;
  ind->tls_type = I386_GOT_TLS_IE_NEG;
  ind->gotoff_ref = 1;
  ind->has_non_got_reloc = 1;
  ind->function_pointer_refs = 2;
  elf_i386_copy_indirect_symbol(&link.info, &dir->elf, &ind->elf);
  EXPECT_EQ(ind->dyn_relocs, nullptr);
  const dyn_count t = dyn_relocs_for(dir->dyn_relocs, ".text");
  const dyn_count d = dyn_relocs_for(dir->dyn_relocs, ".data");
  EXPECT_EQ(t.nodes, 1);
  EXPECT_EQ(t.count, 5u);
  EXPECT_EQ(t.pc_count, 3u);
  EXPECT_EQ(d.nodes, 1);
  EXPECT_EQ(d.count, 4u);
  // The target is new and has no GOT kind yet, so it takes the one of the indirect symbol, which
  // goes back to unknown. The function pointer count moves in the same way.
  EXPECT_EQ(dir->tls_type, I386_GOT_TLS_IE_NEG);
  EXPECT_EQ(ind->tls_type, I386_GOT_UNKNOWN);
  EXPECT_EQ(dir->gotoff_ref, 1u);
  EXPECT_EQ(dir->has_non_got_reloc, 1u);
  // Neither symbol had this flag set, so the merge must not turn it on along with its neighbour
  // has_non_got_reloc.
  EXPECT_EQ(dir->has_got_reloc, 0u);
  EXPECT_EQ(dir->function_pointer_refs, 2);
  EXPECT_EQ(ind->function_pointer_refs, 0);
}

// A weak alias of a symbol already adjusted passes on its reference flags
// and nothing else.
TEST_F(I386Link, WeakAliasOfAnAdjustedSymbolPassesReferencesOnly) {
  i386_link link(KEL_LINK_OUTPUT_PDE);
  ASSERT_NE(link.htab, nullptr);
  auto *dir = i386_entry(
      kel_link_hash_lookup(link.info.link_hash, "dir", true, true, false));
  auto *ind = i386_entry(
      kel_link_hash_lookup(link.info.link_hash, "alias", true, true, false));
  // These settings choose the limited copy: the target has already been through dynamic
  // adjustment, and the alias is a weak definition instead of an indirect link.
  dir->elf.root.type = kel_link_hash_defined;
  dir->elf.dynamic_adjusted = 1;
  ind->elf.root.type = kel_link_hash_defweak;
  ind->elf.referenced_dynamic = 1;
  ind->elf.needs_plt = 1;
  ind->elf.pointer_equality = 1;
  ind->tls_type = I386_GOT_NORMAL;
  ind->has_got_reloc = 1;
  ind->function_pointer_refs = 3;
  // Raises the alias's GOT count from 0 to 1, so that the last two checks can tell a count left in
  // place from one that was moved to the target.
  elf_x86_add_ref(ind->elf.got);
  elf_i386_copy_indirect_symbol(&link.info, &dir->elf, &ind->elf);
  EXPECT_EQ(dir->elf.referenced_dynamic, 1u);
  EXPECT_EQ(dir->elf.needs_plt, 1u);
  EXPECT_EQ(dir->elf.pointer_equality, 1u);
  EXPECT_EQ(dir->has_got_reloc, 1u);
  // Not an indirect link: the GOT kind stays, and so do the counts.
  EXPECT_EQ(dir->tls_type, I386_GOT_UNKNOWN);
  EXPECT_EQ(ind->tls_type, I386_GOT_NORMAL);
  EXPECT_EQ(dir->function_pointer_refs, 0);
  EXPECT_EQ(ind->function_pointer_refs, 3);
  EXPECT_EQ(dir->elf.got.refcount, 0);
  EXPECT_EQ(ind->elf.got.refcount, 1);
}

// The field sym is an index into the three-entry ".dynsym" that the test builds, where 0 has no
// type, 1 is a function and 2 is an IFUNC. The field want is the class expected while that section
// is present.
struct class_case {
  const char *name;
  uint64_t sym;
  uint32_t type;
  kel_elf_reloc_type_class want;
};

class I386RelocClass : public ::testing::TestWithParam<class_case> {};

// The relocation's ".dynsym" symbol decides IFUNC; the type decides the
// rest, also for indexes outside ".dynsym".
TEST_P(I386RelocClass, ByDynsymTypeThenByType) {
  const class_case &c = GetParam();
  // Each case opens an output file under its own name, so cases that run side by side do not write
  // over one another.
  i386_link link(KEL_LINK_OUTPUT_SHARED, "elf32-i386",
                 std::string("class-") + c.name);
  ASSERT_NE(link.htab, nullptr);
  kel *out = link.out.get();
  kel_section *dynsym = kel_make_section_anyway_with_flags(
      out, ".dynsym", KEL_SEC_ALLOC | KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY);
  ASSERT_NE(dynsym, nullptr);
  const kel_elf_size_info *si = kel_elf_get_backend_data(out)->size_info;
  // An ELF32 symbol takes 16 bytes, so the table is 48 bytes long and index 2 starts at byte 32.
  // Index 7 of the last row would start at byte 112, past the end.
  dynsym->size = 3 * si->sizeof_sym;
  dynsym->contents = static_cast<uint8_t *>(kel_zalloc(out, dynsym->size));
  ASSERT_NE(dynsym->contents, nullptr);
  const uint8_t types[3] = {STT_NOTYPE, STT_FUNC, STT_GNU_IFUNC};
  for (int i = 0; i < 3; ++i) {
    elf_sym sym{};
    // The binding goes in the high four bits and the type in the low four: a global IFUNC is 1 <<
    // 4 | 10, or 0x1a. Entry 0 stays all zeros, as ELF requires of the null symbol.
    sym.st_info =
        static_cast<uint8_t>((i != 0 ? STB_GLOBAL << 4 : 0) | types[i]);
    // The symbols are stored in the target's file layout, because the class hook reads the raw
    // section contents and not elf_sym records.
    si->swap_symbol_out(out, &sym, dynsym->contents + i * si->sizeof_sym,
                        nullptr);
  }
  // The hook finds ".dynsym" through the link table, so making a section of that name is not
  // enough. Clearing the same pointer further down takes the symbols away again.
  link.htab->elf.dynsym_section = dynsym;
  elf_rela rela{};
  rela.r_info = c.sym << 8 | c.type;
  EXPECT_EQ(elf_i386_reloc_type_class(&link.info, nullptr, &rela), c.want);
  // Without ".dynsym" contents only the type counts.
  link.htab->elf.dynsym_section = nullptr;
  EXPECT_EQ(elf_i386_reloc_type_class(&link.info, nullptr, &rela),
            elf_i386_reloc_class_of_type(c.type));
}

// Rows that share a type show which rule wins: JUMP_SLOT is IFUNC class with symbol 2 but PLT
// class with symbol 1, and GLOB_DAT falls back to normal when index 7 lies outside the table.
// IRELATIVE is IFUNC class by its type alone, with symbol 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, I386RelocClass,
    ::testing::Values(
        class_case{"ifunc_glob_dat", 2, R_386_GLOB_DAT, reloc_class_ifunc},
        class_case{"ifunc_jump_slot", 2, R_386_JUMP_SLOT, reloc_class_ifunc},
        class_case{"func_jump_slot", 1, R_386_JUMP_SLOT, reloc_class_plt},
        class_case{"irelative", 0, R_386_IRELATIVE, reloc_class_ifunc},
        class_case{"relative", 0, R_386_RELATIVE, reloc_class_relative},
        class_case{"copy", 1, R_386_COPY, reloc_class_copy},
        class_case{"normal", 1, R_386_32, reloc_class_normal},
        class_case{"outside_dynsym", 7, R_386_GLOB_DAT, reloc_class_normal}),
    [](const ::testing::TestParamInfo<class_case> &info) {
      return std::string(info.param.name);
    });

// A symbol is left out when it has a PLT entry, no regular definition and no need for pointer
// equality. The three other rows each change one of these conditions, and each change alone brings
// the symbol back.
TEST_F(I386Link, PltOnlySymbolsStayOutOfTheGnuHash) {
  i386_link link;
  ASSERT_NE(link.htab, nullptr);
  struct row {
    const char *name;
    bool plt;
    bool defined_regular;
    bool pointer_equality;
    bool left_out;
  };
  const row rows[] = {
      {"plt_only", true, false, false, true},
      {"plt_defined", true, true, false, false},
      {"plt_compared", true, false, true, false},
      {"no_plt", false, false, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    kel_elf_link_hash_entry *h = kel_elf_link::elf_entry(
        kel_link_hash_lookup(link.info.link_hash, r.name, true, true, false));
    ASSERT_NE(h, nullptr);
    h->root.type = kel_link_hash_defined;
    h->dynamic_index = 1;
    // Any offset other than elf_x86_no_offset counts as having a PLT entry; 16 is just such a
    // value.
    h->plt.offset = r.plt ? 16 : elf_x86_no_offset;
    h->defined_regular = r.defined_regular;
    h->pointer_equality = r.pointer_equality;
    if (r.left_out)
      EXPECT_FALSE(elf_i386_hash_symbol(h));
    else
      EXPECT_EQ(elf_i386_hash_symbol(h), _kel_elf_hash_symbol(h));
  }
}

TEST_F(I386Link, VtableRelocationsOfGlobalsMarkNothing) {
  i386_link link;
  ASSERT_NE(link.htab, nullptr);
  kel *in = link.add("i386-ifunc-a.o");
  ASSERT_NE(in, nullptr);
  kel_section *text = section_named(in, ".text");
  kel_elf_link_hash_entry *h = &link.entry("var")->elf;
  ASSERT_NE(h, nullptr);
  for (uint32_t type : {R_386_GNU_VTINHERIT, R_386_GNU_VTENTRY, R_386_32}) {
    SCOPED_TRACE(type);
    elf_rela rel{};
    rel.r_info = (5u << 8) | type;
    // Plain relocations must get the same answer as from the generic hook, so the expected section
    // is asked of it instead of being written down here. For the two vtable types the answer is
    // null.
    kel_section *want = type == R_386_32
                            ? _kel_elf_gc_mark_hook(text, &link.info, &rel, h,
                                                    nullptr)
                            : nullptr;
    if (type == R_386_32) {
      // Without this check, two null results would compare equal and the loop would prove nothing
      // about ordinary relocations.
      EXPECT_NE(want, nullptr);
    }
    EXPECT_EQ(elf_i386_gc_mark_hook(text, &link.info, &rel, h, nullptr), want);
  }
  // A local symbol's vtable relocation goes to the generic rule.
  elf_sym sym{};
  // With a null hash entry the section is found through the symbol's st_shndx, so the made-up
  // local symbol is given the index of ".text".
  sym.st_shndx = static_cast<uint16_t>(kel_elf_section_data_of(text)->this_idx);
  elf_rela rel{};
  rel.r_info = (1u << 8) | R_386_GNU_VTENTRY;
  EXPECT_EQ(elf_i386_gc_mark_hook(text, &link.info, &rel, nullptr, &sym),
            _kel_elf_gc_mark_hook(text, &link.info, &rel, nullptr, &sym));
}

TEST_F(I386Link, LocalIfuncWalkNeedsTheI386Table) {
  x86_link_test::x86_link other;
  ASSERT_NE(other.htab, nullptr);
  // The table is of another back end, so the i386 lookup yields null and the walk reports failure
  // before it can treat foreign entries as its own.
  EXPECT_FALSE(elf_i386_output_arch_local_syms(other.out.get(), &other.info,
                                               nullptr, nullptr));
  // Without local IFUNC entries there is nothing to finish.
  i386_link link;
  ASSERT_NE(link.htab, nullptr);
  // The output data and the callback are both null, which works because an empty local table gives
  // the walk no entry to pass on. The result is still true, so a link without such symbols goes
  // on.
  EXPECT_TRUE(elf_i386_output_arch_local_syms(link.out.get(), &link.info,
                                              nullptr, nullptr));
}

// ---- The six back-end records ----

TEST(I386Records, HoldTheLinkHooksAndTheirVariants) {
  // One row for each back-end record, holding the values that differ between targets; what all six
  // share is checked directly in the loop. The field plt_alignment is a power of two, so 4 means
  // 16 bytes and 5 means 32.
  struct row {
    const char *name;
    const kel_elf_backend_data *bed;
    const elf_i386_arch_data *arch_data;
    uint64_t page;
    unsigned plt_alignment;
    bool plt_symbol;
    int osabi;
    bool vxworks_hooks;
    bool nacl_hooks;
  };
  const row rows[] = {
      {"i386", &elf32_i386_bed, &elf_i386_arch_bed, 0x1000, 4, false, 0, false,
       false},
      {"freebsd", &elf32_i386_fbsd_bed, &elf_i386_arch_bed, 0x1000, 4, false,
       ELFOSABI_FREEBSD, false, false},
      {"sol2", &elf32_i386_sol2_bed, &elf_i386_arch_bed, 0x1000, 4, true, 0,
       false, false},
      {"nacl", &elf32_i386_nacl_bed, &elf_i386_nacl_arch_bed, 0x10000, 5, false,
       0, false, true},
      {"vxworks", &elf32_i386_vxworks_bed, &elf_i386_vxworks_arch_bed, 0x10000,
       4, true, 0, true, false},
      {"iamcu", &elf32_iamcu_bed, &elf_i386_arch_bed, 0x1000, 4, false, 0,
       false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const kel_elf_backend_data &b = *r.bed;
    EXPECT_EQ(b.target_id, KEL_ELF_I386_ELF_DATA);
    EXPECT_EQ(b.arch_data, r.arch_data);
    EXPECT_EQ(b.maxpagesize, r.page);
    EXPECT_EQ(b.minpagesize, r.page);
    EXPECT_EQ(b.commonpagesize, r.page);
    EXPECT_EQ(b.plt_alignment, r.plt_alignment);
    EXPECT_EQ(b.define_plt_symbol, r.plt_symbol ? 1u : 0u);
    EXPECT_EQ(b.ei_osabi, r.osabi);
    // The header is three 4-byte words. The second and third, at offsets 4 and 8, are the ones
    // that the PLT0 templates push and jump through.
    EXPECT_EQ(b.got_header_size, 12u);
    EXPECT_EQ(b.dynamic_section_flags, 0x104103u);
    // The link steps.
    EXPECT_EQ(b.create_dynamic_sections, elf_i386_create_dynamic_sections);
    EXPECT_EQ(b.copy_indirect_symbol, elf_i386_copy_indirect_symbol);
    EXPECT_EQ(b.check_relocs, elf_i386_check_relocs);
    EXPECT_EQ(b.adjust_dynamic_symbol, elf_i386_adjust_dynamic_symbol);
    EXPECT_EQ(b.always_size_sections, elf_i386_always_size_sections);
    EXPECT_EQ(b.size_dynamic_sections, elf_i386_size_dynamic_sections);
    EXPECT_EQ(b.relocate_section, elf_i386_relocate_section);
    EXPECT_EQ(b.finish_dynamic_symbol, elf_i386_finish_dynamic_symbol);
    EXPECT_EQ(b.finish_dynamic_sections, elf_i386_finish_dynamic_sections);
    EXPECT_EQ(b.output_arch_local_syms, elf_i386_output_arch_local_syms);
    EXPECT_EQ(b.hash_symbol, elf_i386_hash_symbol);
    EXPECT_EQ(b.gc_mark_hook, elf_i386_gc_mark_hook);
    EXPECT_EQ(b.fixup_symbol, elf_i386_fixup_symbol);
    EXPECT_EQ(b.reloc_type_class, elf_i386_reloc_type_class);
    EXPECT_EQ(b.gc_keep, _kel_elf_gc_keep);
    EXPECT_EQ(b.gc_mark_extra_sections, _kel_elf_gc_mark_extra_sections);
    EXPECT_EQ(b.hide_symbol, _kel_elf_link_hash_hide_symbol);
    EXPECT_EQ(b.notice_as_needed, _kel_elf_notice_as_needed);
    EXPECT_EQ(b.archive_symbol_lookup, _kel_elf_archive_symbol_lookup);
    // Variants.
    EXPECT_EQ(b.add_symbol_hook,
              r.vxworks_hooks ? elf_vxworks_add_symbol_hook : nullptr);
    EXPECT_EQ(b.link_output_symbol_hook,
              r.vxworks_hooks ? elf_vxworks_link_output_symbol_hook : nullptr);
    // Here VxWorks replaces a generic function, whereas its two symbol hooks above fill slots that
    // are null in the other records.
    EXPECT_EQ(b.emit_relocs, r.vxworks_hooks ? elf_vxworks_emit_relocs
                                             : _kel_elf_link_output_relocs);
    using fwp = decltype(kel_elf_backend_data::final_write_processing);
    // The casts give both functions the field's own type, so that the nested conditional has one
    // common type with the null case.
    EXPECT_EQ(b.final_write_processing,
              r.vxworks_hooks ? static_cast<fwp>(elf_vxworks_final_write_processing)
              : r.nacl_hooks  ? static_cast<fwp>(nacl_final_write_processing)
                              : nullptr);
    EXPECT_EQ(b.modify_segment_map,
              r.nacl_hooks ? nacl_modify_segment_map : nullptr);
    EXPECT_EQ(b.modify_program_headers,
              r.nacl_hooks ? nacl_modify_program_headers : nullptr);
    EXPECT_EQ(b.relocs_compatible, r.vxworks_hooks
                                       ? _kel_elf_default_relocs_compatible
                                       : _kel_elf_relocs_compatible);
  }
}

// The vectors name the i386 table maker only once the ELF linker serves
// them; their synthetic symbols are the i386 ones already.
TEST(I386Vectors, PointAtTheI386Operations) {
  for (const kel_target *t :
       {&i386_elf32_vec, &i386_elf32_fbsd_vec, &i386_elf32_sol2_vec,
        &i386_elf32_nacl_vec, &i386_elf32_vxworks_vec, &iamcu_elf32_vec}) {
    SCOPED_TRACE(t->name);
    EXPECT_EQ(t->get_synthetic_symtab, elf_i386_get_synthetic_symtab);
    EXPECT_EQ(t->reloc_type_lookup, elf_i386_reloc_type_lookup);
    EXPECT_EQ(t->link_add_symbols, kel_elf_link_add_symbols);
    // A vector that names the i386 table maker must also use the ELF final link and section GC,
    // which expect such a table. A vector with another maker skips these two checks.
    if (t->link_hash_table_create == elf_i386_link_hash_table_create) {
      EXPECT_EQ(t->final_link, kel_elf_final_link);
      EXPECT_EQ(t->gc_sections, kel_elf_gc_sections);
    }
  }
}

}  // namespace
