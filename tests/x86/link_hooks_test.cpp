// The small link hooks of the x86-64 records: dynamic-relocation classes
// by ".dynsym" type, large common symbols added and merged, ".gnu.hash"
// membership, undefined weak symbols dropped from ".dynsym", GC marks of
// vtable relocations, and the walks over local IFUNC entries and PIE
// undefined weak symbols that must report their failures.

#include "finish_support.h"
#include "kel/elf-x86.h"
#include "kel/targets.h"
#include "kel/support-objalloc.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"

namespace x86_finish_test {
namespace {

struct class_case {
  const char *name;
  const char *target;
  uint64_t sym;
  uint32_t type;
  kel_elf_reloc_type_class want;
};

class RelocClass : public ::testing::TestWithParam<class_case> {};

// The relocation's ".dynsym" symbol decides IFUNC; the type decides the
// rest, also for indexes outside ".dynsym".
TEST_P(RelocClass, ByDynsymTypeThenByType) {
  const class_case &c = GetParam();
  finish_state s(c.target, KEL_LINK_OUTPUT_SHARED, std::string("class-") + c.name);
  ASSERT_NE(s.htab, nullptr);
  const kel_elf_size_info *si =
      kel_elf_get_backend_data(s.out.get())->size_info;
  kel_section *dynsym = s.section(".dynsym", 0x300, 3 * si->sizeof_sym);
  const uint8_t types[3] = {STT_NOTYPE, STT_FUNC, STT_GNU_IFUNC};
  for (int i = 0; i < 3; ++i) {
    elf_sym sym{};
    sym.st_info = static_cast<uint8_t>((i != 0 ? STB_GLOBAL << 4 : 0) | types[i]);
    si->swap_symbol_out(s.out.get(), &sym, dynsym->contents + i * si->sizeof_sym,
                        nullptr);
  }
  s.htab->elf.dynsym_section = dynsym;
  elf_rela rela{};
  rela.r_info = s.htab->r_info(c.sym, c.type);
  EXPECT_EQ(elf_x86_64_reloc_type_class(&s.info, nullptr, &rela), c.want);
  // Without ".dynsym" contents only the type counts.
  s.htab->elf.dynsym_section = nullptr;
  EXPECT_EQ(elf_x86_64_reloc_type_class(&s.info, nullptr, &rela),
            elf_x86_64_reloc_class_of_type(c.type));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RelocClass,
    ::testing::Values(
        class_case{"jump_slot", "elf64-x86-64", 1, R_X86_64_JUMP_SLOT, reloc_class_plt},
        class_case{"jump_slot_ifunc", "elf64-x86-64", 2, R_X86_64_JUMP_SLOT,
                   reloc_class_ifunc},
        class_case{"glob_dat_ifunc", "elf64-x86-64", 2, R_X86_64_GLOB_DAT,
                   reloc_class_ifunc},
        class_case{"glob_dat", "elf64-x86-64", 1, R_X86_64_GLOB_DAT, reloc_class_normal},
        class_case{"relative", "elf64-x86-64", 0, R_X86_64_RELATIVE, reloc_class_relative},
        class_case{"irelative", "elf64-x86-64", 0, R_X86_64_IRELATIVE, reloc_class_ifunc},
        class_case{"copy", "elf64-x86-64", 1, R_X86_64_COPY, reloc_class_copy},
        class_case{"outside_dynsym", "elf64-x86-64", 9, R_X86_64_JUMP_SLOT,
                   reloc_class_plt},
        class_case{"x32_jump_slot_ifunc", "elf32-x86-64", 2, R_X86_64_JUMP_SLOT,
                   reloc_class_ifunc},
        class_case{"x32_relative64", "elf32-x86-64", 0, R_X86_64_RELATIVE64,
                   reloc_class_relative}),
    [](const ::testing::TestParamInfo<class_case> &info) {
      return std::string(info.param.name);
    });

bool is_large_section(const kel_section *s) {
  const kel_elf_section_data *d = kel_elf_section_data_of(s);
  return d != nullptr && (d->this_hdr.sh_flags & SHF_X86_64_LARGE) != 0;
}

// A large common symbol goes into its input's "LARGE_COMMON" section with
// its size as value; other symbols pass unchanged.
TEST(LargeCommon, AddedToTheInputsLargeCommonSection) {
  finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_PDE, "lcomm-add");
  ASSERT_NE(s.htab, nullptr);
  kel *in = s.dynobj.get();
  elf_sym sym{};
  sym.st_shndx = SHN_X86_64_LCOMMON;
  sym.st_size = 0x40;
  const char *name = "big";
  uint32_t flags = 0;
  kel_section *sec = kel_com_section_ptr;
  kel_vma value = 0;
  ASSERT_TRUE(elf_x86_64_add_symbol_hook(in, &s.info, &sym, &name, &flags, &sec, &value));
  ASSERT_NE(sec, nullptr);
  EXPECT_STREQ(sec->name, "LARGE_COMMON");
  EXPECT_EQ(sec->owner, in);
  EXPECT_EQ(sec->flags & (KEL_SEC_ALLOC | KEL_SEC_COMMON | KEL_SEC_LINKER_CREATED),
            KEL_SEC_ALLOC | KEL_SEC_COMMON | KEL_SEC_LINKER_CREATED);
  EXPECT_TRUE(is_large_section(sec));
  EXPECT_EQ(value, 0x40u);
  // A second one shares the section.
  kel_section *again = kel_com_section_ptr;
  ASSERT_TRUE(elf_x86_64_add_symbol_hook(in, &s.info, &sym, &name, &flags, &again, &value));
  EXPECT_EQ(again, sec);
  // An ordinary common is left alone.
  sym.st_shndx = SHN_COMMON;
  kel_section *plain = kel_com_section_ptr;
  value = 7;
  ASSERT_TRUE(elf_x86_64_add_symbol_hook(in, &s.info, &sym, &name, &flags, &plain, &value));
  EXPECT_EQ(plain, kel_com_section_ptr);
  EXPECT_EQ(value, 7u);
}

// A normal and a large common definition of one symbol end as a normal
// common symbol, whichever comes first.
TEST(LargeCommon, MergesWithANormalCommonIntoANormalOne) {
  finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_PDE, "lcomm-merge");
  ASSERT_NE(s.htab, nullptr);
  kel *in = s.dynobj.get();
  elf_sym large{};
  large.st_shndx = SHN_X86_64_LCOMMON;
  large.st_size = 8;
  const char *name = "c";
  uint32_t flags = 0;
  kel_section *lsec = kel_com_section_ptr;
  kel_vma value = 0;
  ASSERT_TRUE(elf_x86_64_add_symbol_hook(in, &s.info, &large, &name, &flags, &lsec, &value));

  // Old large, new normal: the entry's common section becomes the old
  // input's "COMMON".
  {
    elf_x86_64_link_hash_entry *eh = s.entry("c1");
    kel_link_hash_common_info info{3, lsec};
    eh->elf.root.type = kel_link_hash_common;
    eh->elf.root.u.c.common_info = &info;
    elf_sym normal{};
    normal.st_shndx = SHN_COMMON;
    kel_section *sec = kel_com_section_ptr;
    ASSERT_TRUE(elf_x86_64_merge_symbol(&eh->elf, &normal, &sec, false, false, in, lsec));
    EXPECT_EQ(sec, kel_com_section_ptr);
    ASSERT_NE(info.section, lsec);
    EXPECT_STREQ(info.section->name, "COMMON");
    EXPECT_EQ(info.section->owner, in);
    EXPECT_EQ(info.section->flags, KEL_SEC_ALLOC);
    EXPECT_FALSE(is_large_section(info.section));
  }
  // Old normal, new large: the new symbol takes the standard common
  // section.
  {
    elf_x86_64_link_hash_entry *eh = s.entry("c2");
    kel_link_hash_common_info info{3, kel_com_section_ptr};
    eh->elf.root.type = kel_link_hash_common;
    eh->elf.root.u.c.common_info = &info;
    kel_section *sec = lsec;
    ASSERT_TRUE(elf_x86_64_merge_symbol(&eh->elf, &large, &sec, false, false, in,
                                        kel_com_section_ptr));
    EXPECT_EQ(sec, kel_com_section_ptr);
    EXPECT_EQ(info.section, kel_com_section_ptr);
    // A definition on either side changes nothing.
    sec = lsec;
    ASSERT_TRUE(elf_x86_64_merge_symbol(&eh->elf, &large, &sec, true, false, in,
                                        kel_com_section_ptr));
    EXPECT_EQ(sec, lsec);
  }
}

// Symbols reached only through their PLT entry stay out of ".gnu.hash".
TEST(HashSymbol, PltOnlySymbolsStayOut) {
  finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_PDE, "hash");
  ASSERT_NE(s.htab, nullptr);
  struct row {
    const char *name;
    bool has_plt, defined_regular, pointer_equality;
  };
  const row rows[] = {{"plt_only", true, false, false},
                      {"address_taken", true, false, true},
                      {"defined_here", true, true, false},
                      {"no_plt", false, false, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    elf_x86_64_link_hash_entry *eh = s.entry(r.name);
    eh->elf.root.type = kel_link_hash_undefined;
    eh->elf.plt.offset = r.has_plt ? 16 : ~uint64_t{0};
    eh->elf.defined_regular = r.defined_regular;
    eh->elf.pointer_equality = r.pointer_equality;
    if (r.has_plt && !r.defined_regular && !r.pointer_equality)
      EXPECT_FALSE(elf_x86_64_hash_symbol(&eh->elf));
    else
      EXPECT_EQ(elf_x86_64_hash_symbol(&eh->elf), _kel_elf_hash_symbol(&eh->elf));
  }
}

struct weak_case {
  const char *name;
  unsigned int kind;
  bool interp, got_reloc, non_got_reloc, dynamic_undefined_weak;
  bool dropped;
};

class FixupSymbol : public ::testing::TestWithParam<weak_case> {};

// An undefined weak symbol of an executable that resolves to zero leaves
// ".dynsym" and gives its name's reference back.
TEST_P(FixupSymbol, DropsUndefinedWeakSymbolsResolvedToZero) {
  const weak_case &c = GetParam();
  finish_state s("elf64-x86-64", c.kind, std::string("fixup-") + c.name);
  ASSERT_NE(s.htab, nullptr);
  s.htab->elf.dynstr = _kel_elf_strtab_init();
  ASSERT_NE(s.htab->elf.dynstr, nullptr);
  kel_section *interp = s.section(".interp", 0x200, 15);
  s.htab->interp = c.interp ? interp : nullptr;
  s.info.dynamic_undefined_weak = c.dynamic_undefined_weak;
  elf_x86_64_link_hash_entry *eh = s.entry("w");
  eh->elf.root.type = kel_link_hash_undefweak;
  eh->elf.dynamic_index = 3;
  eh->elf.dynstr_index = _kel_elf_strtab_add(s.htab->elf.dynstr, "w", true);
  eh->has_got_reloc = c.got_reloc;
  eh->has_non_got_reloc = c.non_got_reloc;
  EXPECT_TRUE(elf_x86_64_fixup_symbol(&s.info, &eh->elf));
  EXPECT_EQ(eh->elf.dynamic_index, c.dropped ? -1 : 3);
  EXPECT_EQ(_kel_elf_strtab_refcount(s.htab->elf.dynstr, eh->elf.dynstr_index),
            c.dropped ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixupSymbol,
    ::testing::Values(
        weak_case{"static", KEL_LINK_OUTPUT_PDE, false, true, false, true, true},
        weak_case{"no_got_reloc", KEL_LINK_OUTPUT_PIE, true, false, false, true, true},
        weak_case{"non_got_reloc", KEL_LINK_OUTPUT_PDE, true, true, true, true, true},
        weak_case{"weak_not_dynamic", KEL_LINK_OUTPUT_PDE, true, true, false, false,
                  true},
        weak_case{"kept", KEL_LINK_OUTPUT_PDE, true, true, false, true, false},
        weak_case{"shared", KEL_LINK_OUTPUT_SHARED, false, true, false, true, false}),
    [](const ::testing::TestParamInfo<weak_case> &info) {
      return std::string(info.param.name);
    });

// Vtable relocations against a global symbol keep nothing alive.
TEST(GcMarkHook, VtableRelocationsKeepNothing) {
  finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_PDE, "gc");
  ASSERT_NE(s.htab, nullptr);
  elf_x86_64_link_hash_entry *eh = s.entry("vt");
  kel_section *text = s.section(".text", 0x1000, 4);
  eh->elf.root.type = kel_link_hash_defined;
  eh->elf.root.u.def.section = text;
  for (uint32_t type : {R_X86_64_GNU_VTINHERIT, R_X86_64_GNU_VTENTRY}) {
    elf_rela rel{};
    rel.r_info = elf64_r_info(5, type);
    EXPECT_EQ(elf_x86_64_gc_mark_hook(text, &s.info, &rel, &eh->elf, nullptr), nullptr);
  }
}

// An entry whose GOT-PLT slot is 4 GiB from its ".iplt" entry: finishing
// it fails.
void far_iplt_entry(finish_state &s, elf_x86_64_link_hash_entry *eh) {
  s.htab->elf.ifunc_plt_section = s.section(".iplt", 0x1000, 16);
  s.htab->elf.ifunc_got_section = s.section(".igot.plt", 0x100002000, 8);
  s.htab->elf.ifunc_plt_reloc_section = s.section(".rela.iplt", 0x400, 24);
  kel_section *text = s.section(".text", 0x3000, 4);
  eh->elf.root.type = kel_link_hash_defined;
  eh->elf.root.u.def.section = text;
  eh->elf.elf_type = STT_GNU_IFUNC;
  eh->elf.defined_regular = 1;
  eh->elf.forced_local = 1;
  eh->elf.plt.offset = 0;
  eh->elf.got.offset = ~uint64_t{0};
}

// The local IFUNC walk reports a failed entry.
TEST(LocalIfuncWalk, ReportsAFailedEntry) {
  for (bool far : {false, true}) {
    SCOPED_TRACE(far ? "far" : "near");
    finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_PDE,
                   far ? "local-far" : "local-near");
    ASSERT_NE(s.htab, nullptr);
    auto *eh = static_cast<elf_x86_64_link_hash_entry *>(objalloc_alloc(
        static_cast<objalloc *>(s.htab->local_ifunc_pool),
        sizeof(elf_x86_64_link_hash_entry)));
    ASSERT_NE(eh, nullptr);
    std::memset(eh, 0, sizeof *eh);
    eh->elf.output_symbol_index = 7;
    eh->elf.dynstr_index = 2;
    eh->elf.dynamic_index = -1;
    eh->elf.root.root.string = "local";
    far_iplt_entry(s, eh);
    if (!far)
      s.htab->elf.ifunc_got_section->output_section->vma = 0x2000;
    s.htab->next_irelative_index = 0;
    void **slot = htab_find_slot(s.htab->local_ifunc_table, eh, INSERT);
    ASSERT_NE(slot, nullptr);
    *slot = eh;
    EXPECT_EQ(elf_x86_64_output_arch_local_syms(s.out.get(), &s.info, nullptr, nullptr),
              !far);
    EXPECT_EQ(s.messages.size(), far ? 1u : 0u);
  }
}

// In a PIE, an undefined weak symbol outside ".dynsym" still gets its PLT
// entry; a failure there fails the dynamic sections.
TEST(PieUndefweakWalk, ReportsAFailedEntry) {
  for (bool far : {false, true}) {
    SCOPED_TRACE(far ? "far" : "near");
    finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_PIE, far ? "pie-far" : "pie-near");
    ASSERT_NE(s.htab, nullptr);
    s.htab->elf.plt_section = s.section(".plt", 0x1000, 32);
    s.htab->elf.got_plt_section =
        s.section(".got.plt", far ? 0x100002000 : 0x2000, 32);
    s.htab->elf.plt_reloc_section = s.section(".rela.plt", 0x400, 24);
    elf_x86_64_link_hash_entry *eh = s.entry("weak");
    eh->elf.root.type = kel_link_hash_undefweak;
    eh->elf.dynamic_index = -1;
    eh->elf.plt.offset = 16;
    eh->elf.got.offset = ~uint64_t{0};
    EXPECT_EQ(elf_x86_64_finish_dynamic_sections(s.out.get(), &s.info), !far);
    EXPECT_EQ(s.messages.size(), far ? 1u : 0u);
    if (!far) {
      // Resolved to zero: the entry is written, its slot keeps no lazy
      // address and no relocation is written.
      EXPECT_EQ(s.htab->elf.plt_section->contents[16], 0xff);
      EXPECT_EQ(kel_getl64(s.htab->elf.got_plt_section->contents + 24), 0u);
      EXPECT_EQ(kel_getl64(s.htab->elf.plt_reloc_section->contents), 0u);
    }
  }
}

// Tables of other targets are refused.
TEST(FinishHooks, RefuseOtherTables) {
  finish_state s("elf64-x86-64", KEL_LINK_OUTPUT_PDE, "other");
  ASSERT_NE(s.htab, nullptr);
  s.htab->elf.target_id = KEL_ELF_GENERIC_ELF_DATA;
  elf_x86_64_link_hash_entry *eh = s.entry("x");
  EXPECT_FALSE(elf_x86_64_finish_dynamic_symbol(s.out.get(), &s.info, &eh->elf, nullptr));
  EXPECT_FALSE(elf_x86_64_finish_dynamic_sections(s.out.get(), &s.info));
  EXPECT_FALSE(elf_x86_64_output_arch_local_syms(s.out.get(), &s.info, nullptr, nullptr));
  s.htab->elf.target_id = KEL_ELF_X86_64_ELF_DATA;
}

// The records of all eleven targets hold the hooks; the Native Client
// ones their PLT layout and segment hooks.
TEST(FinishHooks, InEveryRecord) {
  const kel_elf_backend_data *records[] = {
      &elf64_x86_64_bed,     &elf64_x86_64_fbsd_bed, &elf64_x86_64_cloudabi_bed,
      &elf64_x86_64_sol2_bed, &elf64_x86_64_nacl_bed, &elf32_x86_64_bed,
      &elf32_x86_64_nacl_bed, &elf64_l1om_bed,        &elf64_l1om_fbsd_bed,
      &elf64_k1om_bed,        &elf64_k1om_fbsd_bed};
  for (const kel_elf_backend_data *bed : records) {
    const bool nacl = bed == &elf64_x86_64_nacl_bed || bed == &elf32_x86_64_nacl_bed;
    EXPECT_EQ(bed->arch_data, nacl ? &elf_x86_64_nacl_plt : &elf_x86_64_lazy_plt);
    EXPECT_EQ(bed->finish_dynamic_symbol, elf_x86_64_finish_dynamic_symbol);
    EXPECT_EQ(bed->finish_dynamic_sections, elf_x86_64_finish_dynamic_sections);
    EXPECT_EQ(bed->output_arch_local_syms, elf_x86_64_output_arch_local_syms);
    EXPECT_EQ(bed->fixup_symbol, elf_x86_64_fixup_symbol);
    EXPECT_EQ(bed->reloc_type_class, elf_x86_64_reloc_type_class);
    EXPECT_EQ(bed->add_symbol_hook, elf_x86_64_add_symbol_hook);
    EXPECT_EQ(bed->merge_symbol, elf_x86_64_merge_symbol);
    EXPECT_EQ(bed->gc_mark_hook, elf_x86_64_gc_mark_hook);
    EXPECT_EQ(bed->init_index_section, _kel_elf_init_1_index_section);
    EXPECT_EQ(bed->modify_segment_map == nacl_modify_segment_map, nacl);
    EXPECT_EQ(bed->modify_program_headers == nacl_modify_program_headers, nacl);
    EXPECT_EQ(bed->final_write_processing == nacl_final_write_processing, nacl);
  }
}

// The eleven vectors read their own PLT for synthetic symbols, copy
// symbol types the ELF linker's way and link through the x86-64 table.
TEST(FinishHooks, InEveryVector) {
  const kel_target *vectors[] = {
      &x86_64_elf64_vec,      &x86_64_elf64_fbsd_vec, &x86_64_elf64_sol2_vec,
      &x86_64_elf64_cloudabi_vec, &x86_64_elf64_nacl_vec, &x86_64_elf32_vec,
      &x86_64_elf32_nacl_vec, &l1om_elf64_vec,        &l1om_elf64_fbsd_vec,
      &k1om_elf64_vec,        &k1om_elf64_fbsd_vec};
  for (const kel_target *t : vectors) {
    SCOPED_TRACE(t->name);
    EXPECT_EQ(t->get_synthetic_symtab, elf_x86_64_get_synthetic_symtab);
    EXPECT_EQ(t->copy_link_hash_symbol_type, _kel_elf_copy_link_hash_symbol_type);
    EXPECT_EQ(t->link_hash_table_create, elf_x86_64_link_hash_table_create);
    EXPECT_EQ(t->final_link, kel_elf_final_link);
  }
}

}  // namespace
}  // namespace x86_finish_test
