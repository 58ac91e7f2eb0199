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

inline bool got_tls_gd_p(uint8_t t) { return (t & GOT_TLS_GD) != 0; }
inline bool got_tls_gdesc_p(uint8_t t) { return (t & GOT_TLS_GDESC) != 0; }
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
