// The x86-64 and x32 linker: its link hash table, entries and PLT layouts,
// and the steps the ELF linker calls through the back-end records.  One
// code body serves both classes; the class comes from the output object
// (or, while scanning, from the input), never from the vector.
#ifndef KEL_X86_ELF_X86_64_LINK_H
#define KEL_X86_ELF_X86_64_LINK_H

#include <cstdint>

#include "kel/elf-backend.h"
#include "kel/elf-link.h"
#include "kel/support-htab.h"
#include "kel/support-objalloc.h"
#include "x86/elf-x86-link-common.h"

// The target id of the x86-64 link hash table.
constexpr int kel_x86_64_elf_data = 30;

// GOT kinds of an entry or a local symbol.
enum : uint8_t {
  GOT_UNKNOWN = 0,
  GOT_NORMAL = 1,
  GOT_TLS_GD = 2,
  GOT_TLS_IE = 3,
  GOT_TLS_GDESC = 4,
  GOT_TLS_GD_BOTH = GOT_TLS_GD | GOT_TLS_GDESC,
};

// Kinds 2 and 6 have the two-word pair, 4 and 6 a descriptor; initial
// exec (3) has neither, although its value shares a bit with 2.
inline bool got_tls_gd_p(uint8_t t) {
  return t == GOT_TLS_GD || t == GOT_TLS_GD_BOTH;
}
inline bool got_tls_gdesc_p(uint8_t t) {
  return t == GOT_TLS_GDESC || t == GOT_TLS_GD_BOTH;
}
inline bool got_tls_gd_any_p(uint8_t t) {
  return got_tls_gd_p(t) || got_tls_gdesc_p(t);
}

struct elf_x86_64_link_hash_entry {
  kel_elf_link_hash_entry elf;
  kel_elf_dyn_relocs *dyn_relocs;
  uint8_t tls_type;
  unsigned int needs_copy : 1;
  unsigned int has_bnd_reloc : 1;
  unsigned int has_got_reloc : 1;
  unsigned int has_non_got_reloc : 1;
  unsigned int tls_get_addr : 2;
  int64_t function_pointer_refs;
  kel_elf_got_plt_word plt_got;
  kel_elf_got_plt_word plt_bnd;
  int64_t tlsdesc_got;
};

// The shape of a PLT: templates and the offsets of the fields the linker
// patches.  PLT0 has the size of an entry.
struct elf_x86_64_plt_layout {
  const uint8_t *plt0_template;
  const uint8_t *plt_entry_template;
  unsigned int plt_entry_size;
  unsigned int plt0_got1_operand;
  unsigned int plt0_got2_operand;
  unsigned int plt0_got2_insn_end;
  unsigned int plt_entry_got_operand;
  unsigned int plt_entry_reloc_operand;
  unsigned int plt_entry_plt0_operand;
  unsigned int plt_entry_got_insn_size;
  unsigned int plt_entry_plt0_insn_end;
  unsigned int plt_entry_lazy_offset;
  const uint8_t *plt_unwind_template;
  unsigned int plt_unwind_template_size;
};

extern const elf_x86_64_plt_layout elf_x86_64_lazy_plt;
extern const elf_x86_64_plt_layout elf_x86_64_bnd_plt;
extern const elf_x86_64_plt_layout elf_x86_64_nacl_plt;

// The BND PLT's entry variants (".plt" entries and ".plt.bnd" entries)
// beside the layout's own templates.
extern const uint8_t elf_x86_64_bnd_plt_entry_bnd_reloc[16];
extern const uint8_t elf_x86_64_bnd_plt_entry_other[16];
extern const uint8_t elf_x86_64_plt_bnd_entry_bnd_reloc[8];
extern const uint8_t elf_x86_64_plt_bnd_entry_other[8];

struct elf_x86_64_link_hash_table {
  kel_elf_link_hash_table elf;
  kel_section *interp;
  kel_section *dynbss_section;
  kel_section *bss_reloc_section;
  kel_section *plt_unwind_section;
  kel_section *plt_bnd;
  kel_section *plt_got;
  kel_elf_got_plt_word tls_ld_got;
  uint64_t gotplt_jump_table_size;
  kel_elf_sym_cache sym_cache;
  uint64_t (*r_info)(uint64_t sym, uint64_t type);
  uint64_t (*r_sym)(uint64_t info);
  uint32_t pointer_reloc_type;
  const char *interpreter_path;
  uint32_t interpreter_path_size;
  kel_elf_link_hash_entry *tls_module_base;
  htab_t local_ifunc_table;
  void *local_ifunc_pool;
  uint64_t tlsdesc_plt;
  uint64_t tlsdesc_got;
  uint64_t next_jump_slot_index;
  uint64_t next_irelative_index;
  bool readonly_dynrelocs_against_ifunc;
};

inline elf_x86_64_link_hash_entry *x86_64_entry(kel_elf_link_hash_entry *h) {
  return reinterpret_cast<elf_x86_64_link_hash_entry *>(h);
}

inline elf_x86_64_link_hash_entry *x86_64_entry(kel_link_hash_entry *h) {
  return reinterpret_cast<elf_x86_64_link_hash_entry *>(h);
}

// The x86-64 table of a link, or null when the link's table is not one.
elf_x86_64_link_hash_table *elf_x86_64_hash_table(kel_link_info *info);

// Whether OBJ (an input or the output) is of the 64-bit class.
bool elf_x86_64_is_64(const kel *obj);

// The "resolved to zero" test of an entry: an undefined weak symbol of an
// executable that resolves to 0 at link time and gets no dynamic
// relocation.
bool elf_x86_64_resolved_to_zero(kel_link_info *info,
                                 elf_x86_64_link_hash_entry *eh);

// The local-symbol arrays of an input, one 17-byte block per local symbol
// of its symbol table: the GOT words (counts, then offsets; the generic
// per-object local GOT array points at them), the TLS-descriptor offsets
// in ".got.plt" and the GOT kinds.  All null until the scan makes them.
struct elf_x86_64_local_arrays {
  int64_t *got;
  uint64_t *tlsdesc_got;
  uint8_t *tls_type;
  uint64_t count;
};
elf_x86_64_local_arrays elf_x86_64_locals(const kel *in_obj);
// Makes the arrays of IN_OBJ when it has none; false when memory runs out.
bool elf_x86_64_make_local_arrays(kel *in_obj);

// The PLT layout of OBJ's back end (the lazy one when it names none).
const elf_x86_64_plt_layout *elf_x86_64_backend_plt_layout(const kel *obj);

// ---- Relocation scan, symbol adjustment and sizing ----

bool elf_x86_64_check_relocs(kel *in_obj, kel_link_info *info,
                             kel_section *sec, const elf_rela *relocs);
bool elf_x86_64_adjust_dynamic_symbol(kel_link_info *info,
                                      kel_elf_link_hash_entry *h);
bool elf_x86_64_always_size_sections(kel *out_obj, kel_link_info *info);
bool elf_x86_64_allocate_dynrelocs(kel_elf_link_hash_entry *h, void *data);
bool elf_x86_64_allocate_local_dynrelocs(void **slot, void *data);
bool elf_x86_64_readonly_dynrelocs(kel_elf_link_hash_entry *h, void *data);
bool elf_x86_64_size_dynamic_sections(kel *out_obj, kel_link_info *info);
// Relaxes the GOT loads of one input section; false when its relocations
// or contents cannot be read or an address estimate cannot be made.
bool elf_x86_64_convert_load(kel *in_obj, kel_section *sec,
                             kel_link_info *info);

// ---- Table, entries, dynamic sections ----

kel_link_hash_table *elf_x86_64_link_hash_table_create(kel *out_obj);
void elf_x86_64_link_hash_table_free(kel *out_obj);
kel_hash_entry *elf_x86_64_link_hash_newfunc(kel_hash_entry *entry,
                                             kel_hash_table *table,
                                             const char *name);
hashval_t elf_x86_64_local_htab_hash(const void *entry);
int elf_x86_64_local_htab_eq(const void *a, const void *b);
kel_elf_link_hash_entry *elf_x86_64_get_local_sym_hash(
    elf_x86_64_link_hash_table *htab, kel *in_obj, const elf_rela *rel,
    bool create);
bool elf_x86_64_create_dynamic_sections(kel *obj, kel_link_info *info);
void elf_x86_64_copy_indirect_symbol(kel_link_info *info,
                                     kel_elf_link_hash_entry *dir,
                                     kel_elf_link_hash_entry *ind);

// ---- TLS and relocation ----

// Decides the TLS transition of the relocation REL (type *R_TYPE) and, when
// there is one, checks that the code around it is an accepted sequence.
// TLS_TYPE is the symbol's GOT kind (used only FROM_RELOCATE_SECTION), H
// its entry (null for a local symbol), R_SYMNDX its index; SYM_HASHES are
// IN_OBJ's entries of its global symbols and RELEND ends the section's
// relocations.  On success *R_TYPE may have become the target type; on
// failure the transition message has been reported and the error is bad
// value.
bool elf_x86_64_tls_transition(kel_link_info *info, kel *in_obj,
                               kel_section *sec, const uint8_t *contents,
                               elf_shdr *symtab_hdr,
                               kel_elf_link_hash_entry **sym_hashes,
                               unsigned int *r_type, unsigned int tls_type,
                               const elf_rela *rel, const elf_rela *relend,
                               kel_elf_link_hash_entry *h,
                               uint64_t r_symndx, bool from_relocate_section);

// The offset of ADDRESS from the thread pointer and from the start of the
// TLS block (0 when the output has no TLS section).
kel_vma elf_x86_64_tpoff(kel_link_info *info, kel_vma address);
kel_vma elf_x86_64_dtpoff(kel_link_info *info, kel_vma address);

// One relocation while the section relocator applies it.
struct elf_x86_64_reloc_site {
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
  elf_x86_64_link_hash_entry *h;  // null for a local symbol
  elf_sym *local_sym;             // the local symbol, else null
  kel_vma address;                // the symbol's value, then the value to apply
  const kel_reloc_howto *howto;
  bool unresolved;
};

enum class elf_x86_64_tls_result {
  apply,      // apply the relocation with SITE's howto and address
  rewritten,  // the code was rewritten; nothing more to do
  skip_next,  // rewritten, and the next relocation (the call's) is passed over
  failed,     // reported; the section fails
};

// The TLS types of the section relocator: GOT entries, their dynamic
// relocations and the rewrites of the TLS transitions.
elf_x86_64_tls_result elf_x86_64_relocate_tls(elf_x86_64_link_hash_table *htab,
                                              elf_x86_64_reloc_site *site);

// Reports "%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'"
// for SITE and sets bad value.
void elf_x86_64_unresolvable(const elf_x86_64_reloc_site *site);

// The name of SITE's symbol for messages.
const char *elf_x86_64_site_symbol_name(const elf_x86_64_reloc_site *site);

// The relocate_section hook of the x86-64 back-end records.
int elf_x86_64_relocate_section(kel *out_obj, kel_link_info *info,
                                kel *in_obj, kel_section *sec,
                                uint8_t *contents, elf_rela *relocs,
                                elf_sym *local_syms,
                                kel_section **local_sections);

// ---- Finishing ----

// The PLT layout in force for the whole output: the BND layout when both
// ".plt" and ".plt.bnd" exist, else the output back end's own.
const elf_x86_64_plt_layout *elf_x86_64_output_plt_layout(
    kel *out_obj, elf_x86_64_link_hash_table *htab);
bool elf_x86_64_finish_dynamic_symbol(kel *out_obj, kel_link_info *info,
                                      kel_elf_link_hash_entry *h,
                                      elf_sym *sym);
bool elf_x86_64_finish_local_dynamic_symbol(void **slot, kel_link_info *info);
bool elf_x86_64_output_arch_local_syms(kel *out_obj, kel_link_info *info,
                                       void *flinfo,
                                       kel_elf_output_symbol_fn func);
bool elf_x86_64_pie_finish_undefweak_symbol(kel_elf_link_hash_entry *h,
                                            kel_link_info *info);
bool elf_x86_64_fixup_symbol(kel_link_info *info, kel_elf_link_hash_entry *h);
bool elf_x86_64_finish_dynamic_sections(kel *out_obj, kel_link_info *info);
// The class of a dynamic relocation of the output: an IFUNC when its
// ".dynsym" symbol is one, else by its type.
kel_elf_reloc_type_class elf_x86_64_reloc_type_class(
    const kel_link_info *info, const kel_section *rel_sec,
    const elf_rela *rela);

// Symbol adding and merging, ".gnu.hash" membership and GC marks.
bool elf_x86_64_add_symbol_hook(kel *in_obj, kel_link_info *info,
                                elf_sym *sym, const char **name,
                                uint32_t *flags, kel_section **sec,
                                kel_vma *value);
bool elf_x86_64_merge_symbol(kel_elf_link_hash_entry *h, const elf_sym *sym,
                             kel_section **psec, bool newdef, bool olddef,
                             kel *old_obj, const kel_section *oldsec);
bool elf_x86_64_hash_symbol(kel_elf_link_hash_entry *h);
kel_section *elf_x86_64_gc_mark_hook(kel_section *sec, kel_link_info *info,
                                     elf_rela *rel,
                                     kel_elf_link_hash_entry *h,
                                     elf_sym *sym);

// Synthetic "name@plt" symbols of executables and shared objects.
long elf_x86_64_get_synthetic_symtab(kel *obj, long symcount,
                                     kel_symbol **syms, long dynsymcount,
                                     kel_symbol **dynsyms, kel_symbol **ret);
// One address per relocation of RELPLT (all ones where no PLT entry
// pushes it), in heap memory the caller frees; null on failure.
kel_vma *elf_x86_64_get_plt_sym_val(kel *obj, kel_symbol **dynsyms,
                                    kel_section *plt, kel_section *relplt);

#endif  // KEL_X86_ELF_X86_64_LINK_H
