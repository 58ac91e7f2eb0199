// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_OPS_H
#define KEL_ELF_LINK_PENDING_OPS_H

#include <cstddef>

#include "kel.h"
#include "kel/elf-link.h"

kel_vma _kel_elf_section_offset(kel *out_obj, kel_link_info *info,
                                kel_section *sec, kel_vma offset);
bool eval_symbol(kel_vma *result, const char **sym, kel *input,
                 kel_elf_final_link_info *flinfo, kel_vma dot,
                 elf_sym *isymbuf, size_t locsymcount, int signed_p);
bool _kel_elf_link_sec_merge_syms(kel_elf_link_hash_entry *h, void *data);

#endif  // KEL_ELF_LINK_PENDING_OPS_H
