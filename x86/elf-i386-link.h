// The i386 linker: its link hash table, entries and PLT layouts, and the
// steps the ELF linker calls through the back-end records of the six i386
// targets.  The variant of a step (standard, VxWorks or Native Client
// PLT and conventions) comes from an object's back-end record through
// elf_i386_arch, never from the vector.
#ifndef KEL_X86_ELF_I386_LINK_H
#define KEL_X86_ELF_I386_LINK_H

#include <cstdint>

#include "kel/elf-backend.h"
#include "kel/elf-link.h"
#include "kel/support-htab.h"
#include "kel/support-objalloc.h"
#include "x86/elf-x86-link-common.h"

// GOT kinds of an entry or a local symbol.
enum : uint8_t {
  I386_GOT_UNKNOWN = 0,
  I386_GOT_NORMAL = 1,
  I386_GOT_TLS_GD = 2,
  I386_GOT_TLS_IE = 4,      // initial exec reached from a GD access
  I386_GOT_TLS_IE_POS = 5,  // R_386_TLS_IE or R_386_TLS_GOTIE
  I386_GOT_TLS_IE_NEG = 6,  // R_386_TLS_IE_32
  I386_GOT_TLS_IE_BOTH = 7,
  I386_GOT_TLS_GDESC = 8,
  I386_GOT_TLS_GD_BOTH = I386_GOT_TLS_GD | I386_GOT_TLS_GDESC,
};

// Kinds 2 and 10 have the two-word pair, 8 and 10 a descriptor in
// ".got.plt"; kinds 4-7 carry the IE bit.
inline bool i386_got_tls_gd_p(uint8_t t) {
  return t == I386_GOT_TLS_GD || t == I386_GOT_TLS_GD_BOTH;
}
inline bool i386_got_tls_gdesc_p(uint8_t t) {
  return t == I386_GOT_TLS_GDESC || t == I386_GOT_TLS_GD_BOTH;
}
inline bool i386_got_tls_gd_any_p(uint8_t t) {
  return i386_got_tls_gd_p(t) || i386_got_tls_gdesc_p(t);
}
inline bool i386_got_tls_ie_p(uint8_t t) {
  return t >= I386_GOT_TLS_IE && t <= I386_GOT_TLS_IE_BOTH;
}

struct elf_i386_link_hash_entry {
  kel_elf_link_hash_entry elf;
  kel_elf_dyn_relocs *dyn_relocs;
  uint8_t tls_type;
  unsigned int gotoff_ref : 1;
  unsigned int has_got_reloc : 1;
  unsigned int has_non_got_reloc : 1;
  unsigned int tls_get_addr : 2;
  int64_t function_pointer_refs;
  kel_elf_got_plt_word plt_got;
  uint64_t tlsdesc_got;
};

// The shape of a PLT: templates and the offsets of the fields the linker
// patches.  PLT0 is padded to the entry size with the arch record's pad
// byte.
struct elf_i386_plt_layout {
  const uint8_t *plt0_template;
  unsigned int plt0_template_size;
  unsigned int plt0_got1_operand;
  unsigned int plt0_got2_operand;
  const uint8_t *plt_entry_template;
  unsigned int plt_entry_size;
  unsigned int plt_entry_got_operand;
  unsigned int plt_entry_reloc_operand;
  unsigned int plt_entry_plt0_operand;
  unsigned int plt_entry_lazy_offset;
  const uint8_t *pic_plt0_template;
  const uint8_t *pic_plt_entry_template;
  const uint8_t *plt_unwind_template;
  unsigned int plt_unwind_template_size;
};

extern const elf_i386_plt_layout elf_i386_plt;
extern const elf_i386_plt_layout elf_i386_nacl_plt;

// The ".plt.got" entries: absolute GOT slot, and relative to ".got.plt"
// for PIC output.
extern const uint8_t elf_i386_got_plt_entry[8];
extern const uint8_t elf_i386_pic_got_plt_entry[8];

// The i386 private record behind a back-end record's arch_data.
struct elf_i386_arch_data {
  const elf_i386_plt_layout *plt_layout;
  uint8_t plt0_pad_byte;
  bool is_vxworks;
};

extern const elf_i386_arch_data elf_i386_arch_bed;
extern const elf_i386_arch_data elf_i386_vxworks_arch_bed;
extern const elf_i386_arch_data elf_i386_nacl_arch_bed;

// The arch record of OBJ's back end: the default one when OBJ is not an
// ELF object or its record names none.
const elf_i386_arch_data *elf_i386_arch(const kel *obj);

struct elf_i386_link_hash_table {
  kel_elf_link_hash_table elf;
  kel_section *interp;
  kel_section *dynbss_section;
  kel_section *bss_reloc_section;
  kel_section *plt_unwind_section;
  kel_section *plt_got;
  kel_elf_got_plt_word tls_ldm_got;
  uint64_t gotplt_jump_table_size;
  kel_elf_sym_cache sym_cache;
  kel_elf_link_hash_entry *tls_module_base;
  htab_t local_ifunc_table;
  void *local_ifunc_pool;
  kel_section *unloaded_plt_reloc_section;
  uint64_t next_tls_desc_index;
  uint64_t next_jump_slot_index;
  uint64_t next_irelative_index;
  bool readonly_dynrelocs_against_ifunc;
};

inline elf_i386_link_hash_entry *i386_entry(kel_elf_link_hash_entry *h) {
  return reinterpret_cast<elf_i386_link_hash_entry *>(h);
}
inline elf_i386_link_hash_entry *i386_entry(kel_link_hash_entry *h) {
  return reinterpret_cast<elf_i386_link_hash_entry *>(h);
}

// The i386 table of a link, or null when the link's table is not one.
elf_i386_link_hash_table *elf_i386_hash_table(kel_link_info *info);

// The "resolved to zero" test of an entry: an undefined weak symbol of an
// executable that resolves to 0 at link time and gets no dynamic
// relocation and no PLT.
bool elf_i386_resolved_to_zero(kel_link_info *info,
                               const elf_i386_link_hash_entry *eh);

// The local-symbol arrays of an input, one block per local symbol of its
// symbol table: the GOT words (counts, then offsets; the generic
// per-object local GOT array points at them), the TLS-descriptor offsets
// in ".got.plt" and the GOT kinds.  All null until the scan makes them.
struct elf_i386_local_arrays {
  int64_t *got;
  uint64_t *tlsdesc_got;
  uint8_t *tls_type;
  uint64_t count;
};
elf_i386_local_arrays elf_i386_locals(const kel *in_obj);
// Makes the arrays of IN_OBJ when it has none; false when memory runs out.
bool elf_i386_make_local_arrays(kel *in_obj);

// ---- Table, entries, dynamic sections (x86/elf-i386-link.cpp) ----

kel_link_hash_table *elf_i386_link_hash_table_create(kel *out_obj);
void elf_i386_link_hash_table_free(kel *out_obj);
kel_hash_entry *elf_i386_link_hash_newfunc(kel_hash_entry *entry,
                                           kel_hash_table *table,
                                           const char *name);
hashval_t elf_i386_local_htab_hash(const void *entry);
int elf_i386_local_htab_eq(const void *a, const void *b);
kel_elf_link_hash_entry *elf_i386_get_local_sym_hash(
    elf_i386_link_hash_table *htab, kel *in_obj, const elf_rela *rel,
    bool create);
bool elf_i386_create_dynamic_sections(kel *obj, kel_link_info *info);
void elf_i386_copy_indirect_symbol(kel_link_info *info,
                                   kel_elf_link_hash_entry *dir,
                                   kel_elf_link_hash_entry *ind);

// The small link hooks of the six records.
kel_elf_reloc_type_class elf_i386_reloc_type_class(const kel_link_info *info,
                                                   const kel_section *rel_sec,
                                                   const elf_rela *rela);
bool elf_i386_hash_symbol(kel_elf_link_hash_entry *h);
kel_section *elf_i386_gc_mark_hook(kel_section *sec, kel_link_info *info,
                                   elf_rela *rel, kel_elf_link_hash_entry *h,
                                   elf_sym *sym);
bool elf_i386_fixup_symbol(kel_link_info *info, kel_elf_link_hash_entry *h);
bool elf_i386_output_arch_local_syms(kel *out_obj, kel_link_info *info,
                                     void *flinfo,
                                     kel_elf_output_symbol_fn func);

// ---- VxWorks (x86/elf-vxworks.cpp) ----

bool elf_vxworks_gott_symbol_p(kel *obj, const char *name);
bool elf_vxworks_add_symbol_hook(kel *in_obj, kel_link_info *info,
                                 elf_sym *sym, const char **name,
                                 uint32_t *flags, kel_section **sec,
                                 kel_vma *value);
int elf_vxworks_link_output_symbol_hook(kel_link_info *info, const char *name,
                                        elf_sym *sym, kel_section *input_sec,
                                        kel_elf_link_hash_entry *h);
bool elf_vxworks_create_dynamic_sections(kel *dynobj, kel_link_info *info,
                                         kel_section **srelplt2);
bool elf_vxworks_emit_relocs(kel *out_obj, kel_section *input_section,
                             elf_shdr *input_rel_hdr, elf_rela *internal_relocs,
                             kel_elf_link_hash_entry **rel_hash);
void elf_vxworks_final_write_processing(kel *obj, bool linker);
bool elf_vxworks_add_dynamic_entries(kel *out_obj, kel_link_info *info);
bool elf_vxworks_finish_dynamic_entry(kel *out_obj, elf_dyn *dyn);

// ---- Relocation scan (x86/elf-i386-scan.cpp) ----

bool elf_i386_check_relocs(kel *in_obj, kel_link_info *info, kel_section *sec,
                           const elf_rela *relocs);

// ---- TLS (x86/elf-i386-tls.cpp) ----

// Decides the TLS transition of the relocation REL (type *R_TYPE) and, when
// there is one, checks that the code around it is an accepted sequence.
// TLS_TYPE is the symbol's GOT kind (used only FROM_RELOCATE_SECTION), H
// its entry (null for a local symbol), R_SYMNDX its index; SYM_HASHES are
// IN_OBJ's entries of its global symbols and RELEND ends the section's
// relocations.  On success *R_TYPE may have become the target type; on
// failure the transition message has been reported and the error is bad
// value.
bool elf_i386_tls_transition(kel_link_info *info, kel *in_obj,
                             kel_section *sec, const uint8_t *contents,
                             elf_shdr *symtab_hdr,
                             kel_elf_link_hash_entry **sym_hashes,
                             unsigned int *r_type, unsigned int tls_type,
                             const elf_rela *rel, const elf_rela *relend,
                             kel_elf_link_hash_entry *h, uint64_t r_symndx,
                             bool from_relocate_section);

// The distance of ADDRESS from the end of the static TLS block (0 when the
// output has no TLS section).
kel_vma elf_i386_tpoff(kel_link_info *info, kel_vma address);

// One relocation while the section relocator applies it.
struct elf_i386_reloc_site {
  kel_link_info *info;
  kel *out_obj;
  kel *in_obj;
  kel_section *sec;
  uint8_t *contents;
  uint64_t contents_size;
  elf_shdr *symtab_hdr;
  kel_elf_link_hash_entry **sym_hashes;
  elf_rela *rel;
  const elf_rela *relend;
  unsigned int r_type;
  uint64_t r_symndx;
  elf_i386_link_hash_entry *h;  // null for a local symbol
  elf_sym *local_sym;           // the local symbol, else null
  kel_vma relocation;           // the symbol's value, then the value to apply
  const kel_reloc_howto *howto;
  bool unresolved;
};

enum class elf_i386_tls_result {
  apply,      // apply the relocation with SITE's howto and relocation value
  rewritten,  // the code was rewritten; nothing more to do
  skip_next,  // rewritten, and the next relocation (the call's) is passed over
  failed,     // reported; the section fails
};

// The TLS types of the section relocator: GOT entries, descriptors, their
// dynamic relocations and the rewrites of the TLS transitions.
elf_i386_tls_result elf_i386_relocate_tls(elf_i386_link_hash_table *htab,
                                          elf_i386_reloc_site *site);

// ---- Adjustment, allocation, sizing (x86/elf-i386-size.cpp) ----

bool elf_i386_adjust_dynamic_symbol(kel_link_info *info,
                                    kel_elf_link_hash_entry *h);
bool elf_i386_allocate_dynrelocs(kel_elf_link_hash_entry *h, void *data);
bool elf_i386_allocate_local_dynrelocs(void **slot, void *data);
bool elf_i386_readonly_dynrelocs(kel_elf_link_hash_entry *h, void *data);
bool elf_i386_always_size_sections(kel *out_obj, kel_link_info *info);
bool elf_i386_size_dynamic_sections(kel *out_obj, kel_link_info *info);
// Relaxes the R_386_GOT32X loads and branches of one input section; false
// when its relocations or contents cannot be read.
bool elf_i386_convert_load(kel *in_obj, kel_section *sec, kel_link_info *info);

// ---- Section relocation (x86/elf-i386-relocate.cpp) ----

int elf_i386_relocate_section(kel *out_obj, kel_link_info *info, kel *in_obj,
                              kel_section *sec, uint8_t *contents,
                              elf_rela *relocs, elf_sym *local_syms,
                              kel_section **local_sections);
// Reports "%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'"
// for SITE and sets bad value.
void elf_i386_unresolvable(const elf_i386_reloc_site *site);
// The name of SITE's symbol for messages.
const char *elf_i386_site_symbol_name(const elf_i386_reloc_site *site);

// ---- Finishing (x86/elf-i386-finish.cpp) ----

bool elf_i386_finish_dynamic_symbol(kel *out_obj, kel_link_info *info,
                                    kel_elf_link_hash_entry *h, elf_sym *sym);
bool elf_i386_finish_local_dynamic_symbol(void **slot, kel_link_info *info);
bool elf_i386_pie_finish_undefweak_symbol(kel_elf_link_hash_entry *h,
                                          kel_link_info *info);
bool elf_i386_finish_dynamic_sections(kel *out_obj, kel_link_info *info);

// ---- Synthetic "name@plt" symbols (x86/elf-i386-synthetic.cpp) ----

long elf_i386_get_synthetic_symtab(kel *obj, long symcount, kel_symbol **syms,
                                   long dynsymcount, kel_symbol **dynsyms,
                                   kel_symbol **ret);
// One address per relocation of RELPLT (all ones where no PLT entry
// pushes it), in heap memory the caller frees; null on failure.
kel_vma *elf_i386_get_plt_sym_val(kel *obj, kel_symbol **dynsyms,
                                  kel_section *plt, kel_section *relplt);

#endif  // KEL_X86_ELF_I386_LINK_H
