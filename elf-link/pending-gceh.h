// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_GCEH_H
#define KEL_ELF_LINK_PENDING_GCEH_H

#include "kel/elf-link.h"

extern "C" {
bool kel_elf_gc_record_vtinherit(kel *obj, kel_section *sec,
                                 kel_elf_link_hash_entry *h, kel_vma offset);
bool kel_elf_gc_record_vtentry(kel *obj, kel_section *sec,
                               kel_elf_link_hash_entry *h, kel_vma addend);
bool _kel_elf_eh_frame_present(kel_link_info *info);
}

#endif  // KEL_ELF_LINK_PENDING_GCEH_H
