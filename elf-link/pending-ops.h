// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_OPS_H
#define KEL_ELF_LINK_PENDING_OPS_H

#include "kel/elf-backend.h"
#include "kel/link.h"

extern "C" {
long _kel_elf_ifunc_get_synthetic_symtab(
    kel *obj, long symcount, kel_symbol **syms, long dynsymcount,
    kel_symbol **dynsyms, kel_symbol **ret, kel_section *plt,
    kel_vma *(*get_plt_sym_val)(kel *, kel_symbol **, kel_section *,
                                kel_section *));
void _kel_elf_copy_link_hash_symbol_type(kel *obj, kel_link_hash_entry *to,
                                         kel_link_hash_entry *from);
}

#endif  // KEL_ELF_LINK_PENDING_OPS_H
