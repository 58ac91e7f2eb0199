// Stand-in until the real definitions land.
// What the x86-64 finishing calls of other parts not yet in the tree: the
// ELF linker's dynamic relocation append (final link), its IFUNC
// synthetic symbols and symbol-type copy (small link operations), its GC
// mark hook and exception-frame writer, and the x86-64 link table's own
// helpers.
#ifndef KEL_X86_PENDING_X86FINISH_H
#define KEL_X86_PENDING_X86FINISH_H

#include "kel/elf-backend.h"
#include "kel/link.h"

typedef kel_vma *(*kel_elf_plt_sym_val_fn)(kel *obj, kel_symbol **dynsyms,
                                           kel_section *plt,
                                           kel_section *relplt);

extern "C" {
bool elf_append_rela(kel *out_obj, kel_section *sec, const elf_rela *rel);
long _kel_elf_ifunc_get_synthetic_symtab(kel *obj, long symcount,
                                         kel_symbol **syms, long dynsymcount,
                                         kel_symbol **dynsyms, kel_symbol **ret,
                                         kel_section *plt,
                                         kel_elf_plt_sym_val_fn get_plt_sym_val);
void _kel_elf_copy_link_hash_symbol_type(kel *obj, kel_link_hash_entry *hdest,
                                         kel_link_hash_entry *hsrc);
kel_section *_kel_elf_gc_mark_hook(kel_section *sec, kel_link_info *info,
                                   elf_rela *rel, kel_elf_link_hash_entry *h,
                                   elf_sym *sym);
bool _kel_elf_write_section_eh_frame(kel *out_obj, kel_link_info *info,
                                     kel_section *sec, uint8_t *contents);
}

#endif  // KEL_X86_PENDING_X86FINISH_H
