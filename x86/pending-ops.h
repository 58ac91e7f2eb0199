// Stand-in until the real definitions land.
#ifndef KEL_X86_PENDING_OPS_H
#define KEL_X86_PENDING_OPS_H

#include "kel/elf-backend.h"

// Declares, with C linkage, the local symbol address and section offset helpers. The address
// helper's definition reads *psec but does not replace it.
extern "C" kel_vma _kel_elf_rela_local_sym(kel *out_obj, elf_sym *sym,
                                           kel_section **psec, elf_rela *rel);
extern "C" kel_vma _kel_elf_section_offset(kel *out_obj, kel_link_info *info,
                                           kel_section *sec, kel_vma offset);

#endif  // KEL_X86_PENDING_OPS_H
