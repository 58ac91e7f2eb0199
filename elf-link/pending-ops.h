// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_OPS_H
#define KEL_ELF_LINK_PENDING_OPS_H

#include "kel/elf-link.h"

extern "C" {
bool _kel_elf_create_ifunc_sections(kel *obj, kel_link_info *info);
bool _kel_elf_allocate_ifunc_dyn_relocs(kel_link_info *info,
                                        kel_elf_link_hash_entry *h,
                                        kel_elf_dyn_relocs **head,
                                        bool *readonly_dynrelocs_against_ifunc,
                                        unsigned int plt_entry_size,
                                        unsigned int plt_header_size,
                                        unsigned int got_entry_size,
                                        bool avoid_plt);
kel_section *_kel_elf_make_dynamic_reloc_section(kel_section *sec,
                                                 kel *dynobj,
                                                 unsigned int alignment,
                                                 kel *name_obj, bool is_rela);
}

#endif  // KEL_ELF_LINK_PENDING_OPS_H
