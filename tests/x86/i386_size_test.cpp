// i386 adjustment, allocation and sizing: the space one entry takes in
// ".plt", ".plt.got", ".got", ".got.plt" and the relocation sections for
// the reference counts and GOT kinds the scan leaves, the copy-relocation
// and PLT decisions of the adjustment, the local GOT words, the ".dynamic"
// entries asked for, the text-relocation reports, and the failures inside
// the symbol walks that fail the step.
#include <cstring>
#include <string>
#include <vector>

#include "../common/param-name.h"
#include "i386_size_support.h"
#include "kel/elf-common.h"

using namespace i386_size_test;

namespace {

// Undefined references (ext, ext2, ev, wf) and definitions (gf, gv, ifn),
// read-only and writable data.
const char *const src = R"(
 .text
 .globl gf, ifn, ext, ext2, ev
 .type gf,@function
gf: ret
 .type ifn,@gnu_indirect_function
ifn: ret
 call ext
 call ext2
 .weak wf
 call wf
 .section .rodata,"a"
 .long ev
 .section .tls_vars,"aw"
 .long ev
 .data
 .globl gv
 .type gv,@object
 .size gv, 4
gv: .long 0
lv: .long lv
)";

class I386Size : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { assemble("i386-size.o", src); }
};

kel_section *made(i386_link &link, const char *name) {
  kel *dynobj = link.htab->elf.dynamic_object;
  return dynobj != nullptr ? kel_get_linker_section(dynobj, name) : nullptr;
}

uint64_t made_size(i386_link &link, const char *name) {
  kel_section *s = made(link, name);
  return s != nullptr && (s->flags & KEL_SEC_EXCLUDE) == 0 ? s->size : 0;
}

// The link with the input added and its dynamic sections made, the
// input as the dynamic object.
struct sized_link : i386_link {
  kel *in = nullptr;
  explicit sized_link(unsigned int kind, const kel_target *as = nullptr)
      : i386_link(kind, as) {
    if (htab == nullptr) return;
    in = add("i386-size.o");
    if (in == nullptr) return;
    if (!_kel_elf_link_create_dynamic_sections(in, &info)) {
      // Without the back end's own sections: the generic ones.
      kel_set_error(kel_error_none);
      if (!_kel_elf_create_dynamic_sections(in, &info)) return;
      htab->elf.dynamic_sections_created = true;
    }
    htab->dynbss_section = made(*this, ".dynbss");
    htab->bss_reloc_section = made(*this, ".rel.bss");
  }
  // ".plt.got", as the scan makes it for a function reached through both
  // its PLT and its GOT slot.
  void make_plt_got() {
    htab->plt_got = kel_make_section_anyway_with_flags(
        in, ".plt.got",
        KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY | KEL_SEC_CODE |
            KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY | KEL_SEC_LINKER_CREATED);
  }
  // A dynamic-relocation list of COUNT records (PC of them PC-relative)
  // in the input section SEC, with its relocation section.
  kel_elf_dyn_relocs *dyn_relocs(const char *sec, uint64_t count,
                                 uint64_t pc) {
    kel_section *s = x86_link_test::section_named(in, sec);
    kel_elf_section_data *d = kel_elf_section_data_of(s);
    if (d->dynamic_reloc_section == nullptr)
      d->dynamic_reloc_section = kel_make_section_anyway_with_flags(
          in,
          std::strcmp(sec, ".data") == 0     ? ".rel.data"
          : std::strcmp(sec, ".rodata") == 0 ? ".rel.rodata"
                                             : ".rel.tls_vars",
          KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY |
              KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY |
              KEL_SEC_LINKER_CREATED);
    auto *p = static_cast<kel_elf_dyn_relocs *>(
        kel_zalloc(in, sizeof(kel_elf_dyn_relocs)));
    p->sec = s;
    p->count = count;
    p->pc_count = pc;
    return p;
  }
  // The size of the dynamic-relocation section of the input section SEC.
  uint64_t reloc_size(const char *sec) {
    kel_section *s = kel_elf_section_data_of(
                         x86_link_test::section_named(in, sec))
                         ->dynamic_reloc_section;
    return s != nullptr ? s->size : 0;
  }
  bool allocate(elf_i386_link_hash_entry *eh) {
    kel_elf_info_failed eif{&info, false};
    return elf_i386_allocate_dynrelocs(&eh->elf, &eif) && !eif.failed;
  }
};

// ---- Allocating one entry ----

struct alloc_case {
  const char *name;
  unsigned int kind;
  const char *sym;
  int64_t plt_refs, got_refs;
  uint8_t tls_type;
  void (*setup)(sized_link &, elf_i386_link_hash_entry *);
  // Expected: section sizes, the ".rel.plt" count, the words.
  uint64_t plt, plt_got, got, got_plt, rel_plt, rel_plt_count, rel_got;
  uint64_t plt_offset, got_offset;
  bool dynamic;
};

constexpr unsigned pde = KEL_LINK_OUTPUT_PDE;
constexpr unsigned pie = KEL_LINK_OUTPUT_PIE;
constexpr unsigned so = KEL_LINK_OUTPUT_SHARED;
constexpr uint64_t none = elf_x86_no_offset;

void no_setup(sized_link &, elf_i386_link_hash_entry *) {}
void forced_local(sized_link &, elf_i386_link_hash_entry *eh) {
  eh->elf.forced_local = 1;
}

const alloc_case alloc_cases[] = {
    // PLT0 and the first entry; its GOT-PLT slot and jump slot.
    {"first_plt_entry", pde, "ext", 1, 0, 0, no_setup, 32, 0, 0, 16, 8, 1, 0,
     16, none, true},
    // Reached through both its PLT and its GOT slot: a ".plt.got" entry.
    {"plt_and_got_share_the_slot", pde, "ext", 1, 1, 1,
     [](sized_link &l, elf_i386_link_hash_entry *) { l.make_plt_got(); }, 16,
     8, 4, 12, 0, 0, 8, none, 0, true},
    {"pointer_equality_keeps_the_plt", pde, "ext", 1, 1, 1,
     [](sized_link &l, elf_i386_link_hash_entry *eh) {
       l.make_plt_got();
       eh->elf.pointer_equality = 1;
     },
     32, 0, 4, 16, 8, 1, 8, 16, 0, true},
    // Only function-pointer relocations: no PLT entry.
    {"function_pointers_only", pde, "ext", 2, 0, 0,
     [](sized_link &, elf_i386_link_hash_entry *eh) {
       eh->elf.elf_type = STT_FUNC;
       eh->function_pointer_refs = 2;
     },
     0, 0, 0, 12, 0, 0, 0, none, none, false},
    // Resolved to zero: its PLT entry and slot, no jump slot.
    {"undefined_weak_resolved_to_zero", pie, "wf", 1, 0, 0, no_setup, 32, 0, 0,
     16, 0, 0, 0, 16, none, false},
    // GOT kinds.
    {"gd_with_dynamic_index", pde, "ext", 0, 1, I386_GOT_TLS_GD, no_setup, 0,
     0, 8, 12, 0, 0, 16, none, 0, true},
    {"gd_local", pde, "gf", 0, 1, I386_GOT_TLS_GD, forced_local, 0, 0, 8, 12, 0,
     0, 8, none, 0, false},
    {"ie_both", so, "ext", 0, 1, I386_GOT_TLS_IE_BOTH, no_setup, 0, 0, 8, 12,
     0, 0, 16, none, 0, true},
    {"ie_with_dynamic_index", so, "ext", 0, 1, I386_GOT_TLS_IE_POS, no_setup,
     0, 0, 4, 12, 0, 0, 8, none, 0, true},
    {"ie_becomes_le_in_executable", pde, "gf", 0, 1, I386_GOT_TLS_IE_POS,
     forced_local, 0, 0, 0, 12, 0, 0, 0, none, none, false},
    {"descriptor_only", so, "ext", 0, 1, I386_GOT_TLS_GDESC, no_setup, 0, 0, 0,
     20, 8, 0, 0, none, elf_x86_tlsdesc_only, true},
    {"gd_and_descriptor", so, "ext", 0, 1, I386_GOT_TLS_GD_BOTH, no_setup, 0,
     0, 8, 20, 8, 0, 16, none, 0, true},
    {"normal_local_in_executable", pde, "gf", 0, 1, I386_GOT_NORMAL,
     forced_local, 0, 0, 4, 12, 0, 0, 0, none, 0, false},
    {"normal_local_in_shared", so, "gf", 0, 1, I386_GOT_NORMAL, forced_local,
     0, 0, 4, 12, 0, 0, 8, none, 0, false},
    {"hidden_undefined_weak_in_shared", so, "wf", 0, 1, I386_GOT_NORMAL,
     [](sized_link &, elf_i386_link_hash_entry *eh) {
       eh->elf.st_other = STV_HIDDEN;
     },
     0, 0, 4, 12, 0, 0, 0, none, 0, true},
};

class Allocates : public I386Size,
                  public ::testing::WithParamInterface<alloc_case> {};

TEST_P(Allocates, OneEntry) {
  const alloc_case &c = GetParam();
  sized_link link(c.kind);
  ASSERT_NE(link.in, nullptr);
  ASSERT_TRUE(link.htab->elf.dynamic_sections_created);
  elf_i386_link_hash_entry *eh = link.entry(c.sym);
  ASSERT_NE(eh, nullptr);
  eh->elf.plt.refcount = c.plt_refs;
  eh->elf.got.refcount = c.got_refs;
  eh->tls_type = c.tls_type;
  eh->has_got_reloc = c.got_refs > 0 || c.plt_refs > 0;
  c.setup(link, eh);
  ASSERT_TRUE(link.allocate(eh)) << kel_errmsg(kel_get_error());

  EXPECT_EQ(made_size(link, ".plt"), c.plt);
  EXPECT_EQ(link.htab->plt_got != nullptr ? link.htab->plt_got->size : 0,
            c.plt_got);
  EXPECT_EQ(made_size(link, ".got"), c.got);
  EXPECT_EQ(made_size(link, ".got.plt"), c.got_plt);
  EXPECT_EQ(made_size(link, ".rel.plt"), c.rel_plt);
  EXPECT_EQ(made(link, ".rel.plt")->reloc_count, c.rel_plt_count);
  EXPECT_EQ(made_size(link, ".rel.got"), c.rel_got);
  EXPECT_EQ(elf_x86_offset(eh->elf.plt), c.plt_offset);
  EXPECT_EQ(elf_x86_offset(eh->elf.got), c.got_offset);
  EXPECT_EQ(eh->elf.dynamic_index != -1, c.dynamic);
  if (c.plt_got != 0) {
    EXPECT_EQ(elf_x86_offset(eh->plt_got), 0u);
  } else {
    EXPECT_EQ(elf_x86_offset(eh->plt_got), none);
  }
  // The descriptor's place counts from the end of the jump slots.
  if (i386_got_tls_gdesc_p(c.tls_type)) {
    EXPECT_EQ(eh->tlsdesc_got, 12u);
  } else {
    EXPECT_EQ(eh->tlsdesc_got, none);
  }
  // In position-dependent output an entry defined elsewhere is defined at
  // its PLT entry.
  if (c.kind == pde && c.plt_offset != none && c.dynamic) {
    EXPECT_EQ(eh->elf.root.u.def.section, made(link, ".plt"));
    EXPECT_EQ(eh->elf.root.u.def.value, c.plt_offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Allocates, ::testing::ValuesIn(alloc_cases),
                         kel_test::param_name{});

// A second PLT entry follows the first; the jump-slot count follows.
TEST_F(I386Size, PltEntriesFollowEachOther) {
  sized_link link(so);
  ASSERT_NE(link.in, nullptr);
  for (const char *n : {"ext", "ext2"}) {
    elf_i386_link_hash_entry *eh = link.entry(n);
    eh->elf.plt.refcount = 1;
    ASSERT_TRUE(link.allocate(eh));
  }
  EXPECT_EQ(elf_x86_offset(link.entry("ext")->elf.plt), 16u);
  EXPECT_EQ(elf_x86_offset(link.entry("ext2")->elf.plt), 32u);
  EXPECT_EQ(made_size(link, ".plt"), 48u);
  EXPECT_EQ(made_size(link, ".got.plt"), 20u);
  EXPECT_EQ(made(link, ".rel.plt")->reloc_count, 2u);
}

// Dynamic relocations of an entry: kept for a symbol of a shared object
// referenced through function pointers in an executable, PC-relative ones
// dropped where calls stay local in a shared object, and dropped for an
// undefined weak symbol of hidden visibility.
TEST_F(I386Size, DynamicRelocationLists) {
  {
    sized_link link(pde);
    elf_i386_link_hash_entry *eh = link.entry("ext");
    eh->elf.elf_type = STT_FUNC;
    eh->elf.plt.refcount = 2;
    eh->function_pointer_refs = 2;
    eh->elf.non_got_reference = 1;
    eh->dyn_relocs = link.dyn_relocs(".data", 2, 0);
    ASSERT_TRUE(link.allocate(eh));
    EXPECT_EQ(elf_x86_offset(eh->elf.plt), none);
    ASSERT_NE(eh->dyn_relocs, nullptr);
    EXPECT_EQ(link.reloc_size(".data"), 16u);
  }
  {
    sized_link link(so);
    elf_i386_link_hash_entry *eh = link.entry("gf");
    eh->elf.st_other = STV_PROTECTED;
    eh->dyn_relocs = link.dyn_relocs(".data", 3, 2);
    eh->dyn_relocs->next = link.dyn_relocs(".rodata", 1, 1);
    ASSERT_TRUE(link.allocate(eh));
    ASSERT_NE(eh->dyn_relocs, nullptr);
    EXPECT_EQ(eh->dyn_relocs->count, 1u);
    EXPECT_EQ(eh->dyn_relocs->next, nullptr);
    EXPECT_EQ(link.reloc_size(".data"), 8u);
    EXPECT_EQ(link.reloc_size(".rodata"), 0u);
  }
  {
    sized_link link(so);
    elf_i386_link_hash_entry *eh = link.entry("wf");
    eh->elf.st_other = STV_HIDDEN;
    eh->dyn_relocs = link.dyn_relocs(".data", 1, 0);
    ASSERT_TRUE(link.allocate(eh));
    EXPECT_EQ(eh->dyn_relocs, nullptr);
    EXPECT_EQ(link.reloc_size(".data"), 0u);
  }
}

// ---- Adjusting a dynamic symbol ----

TEST_F(I386Size, IfuncCalledLocallyNeedsItsPlt) {
  sized_link link(pde);
  elf_i386_link_hash_entry *eh = link.entry("ifn");
  ASSERT_EQ(eh->elf.elf_type, STT_GNU_IFUNC);
  eh->elf.referenced_regular = 1;
  eh->dyn_relocs = link.dyn_relocs(".data", 3, 2);
  eh->dyn_relocs->next = link.dyn_relocs(".rodata", 1, 1);
  ASSERT_TRUE(elf_i386_adjust_dynamic_symbol(&link.info, &eh->elf));
  // The PC-relative relocations go through the PLT.
  ASSERT_NE(eh->dyn_relocs, nullptr);
  EXPECT_EQ(eh->dyn_relocs->count, 1u);
  EXPECT_EQ(eh->dyn_relocs->pc_count, 0u);
  EXPECT_EQ(eh->dyn_relocs->next, nullptr);
  EXPECT_TRUE(eh->elf.non_got_reference);
  EXPECT_TRUE(eh->elf.needs_plt);
  EXPECT_EQ(eh->elf.plt.refcount, 1);
}

TEST_F(I386Size, LocalCallsNeedNoPlt) {
  sized_link link(pde);
  elf_i386_link_hash_entry *eh = link.entry("gf");
  eh->elf.plt.refcount = 3;
  eh->elf.needs_plt = 1;
  ASSERT_TRUE(elf_i386_adjust_dynamic_symbol(&link.info, &eh->elf));
  EXPECT_EQ(elf_x86_offset(eh->elf.plt), none);
  EXPECT_FALSE(eh->elf.needs_plt);
}

// Data of a shared object referenced from code of an executable: a copy
// relocation when some dynamic relocation would land in read-only data or
// the symbol is reached relative to the GOT; none otherwise, or when the
// link forbids copies.
TEST_F(I386Size, CopyRelocations) {
  struct row {
    const char *name;
    bool readonly_reloc, gotoff, no_copy;
    bool copied;
  };
  const row rows[] = {
      {"read-only relocation", true, false, false, true},
      {"GOTOFF reference", false, true, false, true},
      {"writable relocation only", false, false, false, false},
      {"copies forbidden", true, false, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    sized_link link(pde);
    link.info.no_copy_relocs = r.no_copy;
    // gv stands for a shared object's data.
    elf_i386_link_hash_entry *eh = link.entry("gv");
    eh->elf.non_got_reference = 1;
    eh->gotoff_ref = r.gotoff;
    eh->dyn_relocs = link.dyn_relocs(r.readonly_reloc ? ".rodata" : ".data",
                                     1, 0);
    ASSERT_TRUE(elf_i386_adjust_dynamic_symbol(&link.info, &eh->elf));
    EXPECT_EQ(elf_x86_offset(eh->elf.plt), none);
    EXPECT_EQ(eh->elf.has_copy_reloc != 0, r.copied);
    EXPECT_EQ(made_size(link, ".rel.bss"), r.copied ? 8u : 0u);
    if (r.copied) {
      EXPECT_EQ(eh->elf.root.u.def.section, made(link, ".dynbss"));
    } else {
      EXPECT_FALSE(eh->elf.non_got_reference);
    }
  }
}

// ---- Sizing ----

// The local GOT words by kind, in position-dependent and independent
// output: ".got", the descriptors in ".got.plt", and their relocations.
TEST_F(I386Size, LocalGotWords) {
  struct row {
    uint8_t kind;
    unsigned int output;
    uint64_t got, got_plt, rel_got, rel_plt;
    int64_t offset;
  };
  const row rows[] = {
      {I386_GOT_NORMAL, pde, 4, 0, 0, 0, 0},
      {I386_GOT_NORMAL, so, 4, 0, 8, 0, 0},
      {I386_GOT_TLS_GD, pde, 8, 0, 8, 0, 0},
      {I386_GOT_TLS_IE_POS, pde, 4, 0, 8, 0, 0},
      {I386_GOT_TLS_IE_BOTH, pde, 8, 0, 16, 0, 0},
      {I386_GOT_TLS_GDESC, so, 0, 8, 0, 8, -2},
      {I386_GOT_TLS_GD_BOTH, so, 8, 8, 8, 8, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.kind) + (r.output == so ? " shared" : ""));
    sized_link link(r.output);
    ASSERT_TRUE(elf_i386_make_local_arrays(link.in));
    elf_i386_local_arrays la = elf_i386_locals(link.in);
    ASSERT_GE(la.count, 2u);
    la.got[1] = 2;
    la.tls_type[1] = r.kind;
    la.got[0] = 0;
    ASSERT_TRUE(elf_i386_size_dynamic_sections(link.out.get(), &link.info))
        << kel_errmsg(kel_get_error());
    EXPECT_EQ(la.got[0], -1);
    EXPECT_EQ(la.got[1], r.offset);
    EXPECT_EQ(la.tlsdesc_got[1],
              i386_got_tls_gdesc_p(r.kind) ? 12u : elf_x86_no_offset);
    EXPECT_EQ(made_size(link, ".got"), r.got);
    // The 12-byte header stays while there is a GOT or a descriptor.
    EXPECT_EQ(made_size(link, ".got.plt"), 12 + r.got_plt);
    EXPECT_EQ(made_size(link, ".rel.got"), r.rel_got);
    EXPECT_EQ(made_size(link, ".rel.plt"), r.rel_plt);
  }
}

TEST_F(I386Size, TlsModuleEntry) {
  sized_link link(so);
  link.htab->tls_ldm_got.refcount = 3;
  ASSERT_TRUE(elf_i386_size_dynamic_sections(link.out.get(), &link.info));
  EXPECT_EQ(elf_x86_offset(link.htab->tls_ldm_got), 0u);
  EXPECT_EQ(made_size(link, ".got"), 8u);
  EXPECT_EQ(made_size(link, ".rel.got"), 8u);
}

std::vector<uint64_t> dynamic_tags(sized_link &link,
                                   std::vector<uint64_t> *values = nullptr) {
  std::vector<uint64_t> out;
  kel_section *s = made(link, ".dynamic");
  if (s == nullptr || s->contents == nullptr) return out;
  for (uint64_t off = 0; off + 8 <= s->size; off += 8) {
    const uint64_t tag = kel_getl32(s->contents + off);
    if (tag == DT_NULL) continue;
    out.push_back(tag);
    if (values != nullptr) values->push_back(kel_getl32(s->contents + off + 4));
  }
  return out;
}

bool has(const std::vector<uint64_t> &v, uint64_t tag) {
  for (uint64_t t : v)
    if (t == tag) return true;
  return false;
}

// The ".dynamic" entries: DT_DEBUG in executables, the PLT entries with a
// PLT, DT_PLTREL and DT_RELENT giving the REL form, and the relocation
// entries only with relocations; an unused ".got.plt" is dropped.
TEST_F(I386Size, DynamicEntries) {
  {
    sized_link link(pde);
    ASSERT_TRUE(elf_i386_size_dynamic_sections(link.out.get(), &link.info));
    const std::vector<uint64_t> tags = dynamic_tags(link);
    EXPECT_EQ(tags, std::vector<uint64_t>{DT_DEBUG});
    EXPECT_EQ(made_size(link, ".got.plt"), 0u);
    EXPECT_NE(made(link, ".got.plt")->flags & KEL_SEC_EXCLUDE, 0u);
  }
  {
    sized_link link(so);
    elf_i386_link_hash_entry *eh = link.entry("ext");
    eh->elf.plt.refcount = 1;
    eh->elf.got.refcount = 1;
    eh->tls_type = I386_GOT_NORMAL;
    ASSERT_TRUE(elf_i386_size_dynamic_sections(link.out.get(), &link.info));
    std::vector<uint64_t> values;
    const std::vector<uint64_t> tags = dynamic_tags(link, &values);
    EXPECT_EQ(tags, (std::vector<uint64_t>{DT_PLTGOT, DT_PLTRELSZ, DT_PLTREL,
                                           DT_JMPREL, DT_REL, DT_RELSZ,
                                           DT_RELENT}));
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values[2], uint64_t{DT_REL});
    EXPECT_EQ(values[6], 8u);
    EXPECT_EQ(made_size(link, ".got.plt"), 16u);
    EXPECT_EQ(link.htab->next_jump_slot_index, 0u);
    EXPECT_EQ(link.htab->next_tls_desc_index, 1u);
    EXPECT_EQ(link.htab->next_irelative_index, 0u);
    EXPECT_EQ(link.htab->gotplt_jump_table_size, 4u);
    // Zero-filled contents: unused records read as R_386_NONE.
    kel_section *relgot = made(link, ".rel.got");
    ASSERT_NE(relgot->contents, nullptr);
    EXPECT_EQ(kel_getl32(relgot->contents + 4), 0u);
    EXPECT_EQ(relgot->reloc_count, 0u);
  }
}

// A dynamic relocation in read-only data: DT_TEXTREL, with the warning
// when text relocations are errors; against an IFUNC the link fails.
TEST_F(I386Size, TextRelocations) {
  for (bool ifunc : {false, true}) {
    SCOPED_TRACE(ifunc ? "ifunc" : "data");
    sized_link link(so);
    link.info.text_relocs_are_errors = 1;
    elf_i386_link_hash_entry *eh = link.entry("ev");
    eh->dyn_relocs = link.dyn_relocs(".rodata", 1, 0);
    link.htab->readonly_dynrelocs_against_ifunc = ifunc;
    const bool ok =
        elf_i386_size_dynamic_sections(link.out.get(), &link.info);
    EXPECT_NE(link.info.dt_flags & DF_TEXTREL, 0u);
    const std::vector<std::string> &m = x86_link_test::einfo_messages();
    ASSERT_GE(m.size(), 1u);
    EXPECT_EQ(m[0],
              "%P: %B: warning: relocation against `%s' in readonly section "
              "`%A'\n");
    if (ifunc) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(kel_get_error(), kel_error_bad_value);
      ASSERT_EQ(m.size(), 2u);
      EXPECT_EQ(m[1],
                "%P%X: read-only segment has dynamic IFUNC relocations; "
                "recompile with -fPIC\n");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(has(dynamic_tags(link), DT_TEXTREL));
    }
  }
}

// A local symbol's dynamic relocation in read-only data gives DT_TEXTREL
// and the local form of the warning.
TEST_F(I386Size, LocalTextRelocation) {
  sized_link link(so);
  link.info.text_relocs_are_errors = 1;
  kel_section *ro = x86_link_test::section_named(link.in, ".rodata");
  *elf_x86_local_dyn_relocs(ro) = link.dyn_relocs(".rodata", 2, 0);
  ASSERT_TRUE(elf_i386_size_dynamic_sections(link.out.get(), &link.info));
  EXPECT_EQ(link.reloc_size(".rodata"), 16u);
  EXPECT_TRUE(has(dynamic_tags(link), DT_TEXTREL));
  ASSERT_EQ(x86_link_test::einfo_messages().size(), 1u);
  EXPECT_EQ(x86_link_test::einfo_messages()[0],
            "%P: %B: warning: relocation in readonly section `%A'\n");
}

// A failure inside the walk over the entries, or inside the relaxation of
// a section, fails the whole step.
TEST_F(I386Size, FailuresInsideTheWalksFailTheStep) {
  {
    // An IFUNC needing pointer equality in an executable is refused by
    // its allocation.
    sized_link link(pde);
    elf_i386_link_hash_entry *eh = link.entry("ifn");
    eh->elf.referenced_regular = 1;
    eh->elf.pointer_equality = 1;
    eh->elf.plt.refcount = 1;
    eh->elf.dynamic_index = 1;
    EXPECT_FALSE(elf_i386_size_dynamic_sections(link.out.get(), &link.info));
    EXPECT_EQ(kel_get_error(), kel_error_bad_value);
    ASSERT_EQ(x86_link_test::einfo_messages().size(), 1u);
    EXPECT_EQ(x86_link_test::einfo_messages()[0].rfind(
                  "%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer "
                  "equality",
                  0),
              0u);
  }
  {
    // A baseless GOT load in a shared object.
    assemble("i386-size-baseless.o",
             " .text\n .byte 0x8b, 0x05\n .reloc ., R_386_GOT32X, hf\n"
             " .long 0\n .globl hf\n .hidden hf\nhf: ret\n");
    x86_link_test::formatted_reports reports;
    i386_link link(so);
    kel *in = link.add("i386-size-baseless.o");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(_kel_elf_link_create_dynstrtab(in, &link.info));
    ASSERT_TRUE(_kel_elf_create_got_section(in, &link.info));
    elf_x86_set_needs_convert_load(x86_link_test::section_named(in, ".text"));
    link.entry("hf")->elf.got.refcount = 1;
    EXPECT_FALSE(elf_i386_size_dynamic_sections(link.out.get(), &link.info));
    EXPECT_EQ(reports.lines().size(), 1u);
  }
}

}  // namespace

namespace {

// "_TLS_MODULE_BASE_", when a TLS access names it, is defined at the
// start of the TLS section, hidden and local; without a TLS section, or
// when nothing names it, nothing is defined.
TEST_F(I386Size, TlsModuleBase) {
  assemble("i386-size-tls.o",
           " .text\n leal _TLS_MODULE_BASE_@tlsdesc(%ebx), %eax\n"
           " .section .tbss,\"awT\",@nobits\nx: .long 0\n");
  for (bool with_tls : {false, true}) {
    SCOPED_TRACE(with_tls ? "with a TLS section" : "without");
    i386_link link(pde);
    kel *in = link.add("i386-size-tls.o");
    ASSERT_NE(in, nullptr);
    kel_section *tbss = x86_link_test::section_named(in, ".tbss");
    if (with_tls) link.htab->elf.tls_section = tbss;
    ASSERT_TRUE(elf_i386_always_size_sections(link.out.get(), &link.info));
    elf_i386_link_hash_entry *eh = link.entry("_TLS_MODULE_BASE_");
    ASSERT_NE(eh, nullptr);
    if (!with_tls) {
      EXPECT_EQ(link.htab->tls_module_base, nullptr);
      EXPECT_EQ(eh->elf.root.type, kel_link_hash_undefined);
      continue;
    }
    EXPECT_EQ(link.htab->tls_module_base, &eh->elf);
    EXPECT_EQ(eh->elf.root.type, kel_link_hash_defined);
    EXPECT_EQ(eh->elf.root.u.def.section, tbss);
    EXPECT_EQ(eh->elf.root.u.def.value, 0u);
    EXPECT_TRUE(eh->elf.defined_regular);
    EXPECT_TRUE(eh->elf.forced_local);
    EXPECT_EQ(KEL_ELF_VISIBILITY(eh->elf.st_other), unsigned{STV_HIDDEN});
  }
}

}  // namespace

namespace {

// PLT0 and the first entry take twice the layout's entry size: 32 bytes
// for the standard PLT, 128 for Native Client's.
TEST_F(I386Size, FirstPltEntryByLayout) {
  const struct {
    const kel_target *vec;
    uint64_t plt;
  } rows[] = {{&i386_elf32_vec, 32}, {&i386_elf32_nacl_vec, 128}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.vec->name);
    sized_link link(pde, r.vec);
    ASSERT_NE(link.in, nullptr);
    elf_i386_link_hash_entry *eh = link.entry("ext");
    eh->elf.plt.refcount = 1;
    ASSERT_TRUE(link.allocate(eh));
    EXPECT_EQ(made_size(link, ".plt"), r.plt);
    EXPECT_EQ(elf_x86_offset(eh->elf.plt), r.plt / 2);
  }
}

// VxWorks: every PLT entry of a position-dependent executable has two
// relocations in ".rel.plt.unloaded", and PLT0 two more with the first;
// a shared object drops the dynamic relocations that land in
// ".tls_vars", of global and of local symbols.
TEST_F(I386Size, VxworksPltRelocationsAndTlsVars) {
  {
    sized_link link(pde, &i386_elf32_vxworks_vec);
    ASSERT_NE(link.in, nullptr);
    if (link.htab->unloaded_plt_reloc_section == nullptr)
      link.htab->unloaded_plt_reloc_section = kel_make_section_anyway_with_flags(
          link.in, ".rel.plt.unloaded",
          KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY | KEL_SEC_READONLY |
              KEL_SEC_LINKER_CREATED);
    kel_section *unloaded = link.htab->unloaded_plt_reloc_section;
    const uint64_t before = unloaded->size;
    for (const char *n : {"ext", "ext2"}) {
      elf_i386_link_hash_entry *eh = link.entry(n);
      eh->elf.plt.refcount = 1;
      ASSERT_TRUE(link.allocate(eh));
    }
    EXPECT_EQ(unloaded->size - before, (2 + 2 * 2) * 8u);
  }
  {
    sized_link link(so, &i386_elf32_vxworks_vec);
    ASSERT_NE(link.in, nullptr);
    elf_i386_link_hash_entry *eh = link.entry("ev");
    eh->dyn_relocs = link.dyn_relocs(".tls_vars", 1, 0);
    eh->dyn_relocs->next = link.dyn_relocs(".data", 1, 0);
    ASSERT_TRUE(link.allocate(eh));
    EXPECT_EQ(link.reloc_size(".tls_vars"), 0u);
    EXPECT_EQ(link.reloc_size(".data"), 8u);
  }
}

}  // namespace
