// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_GCEH_H
#define KEL_ELF_LINK_PENDING_GCEH_H

#include "kel/elf-backend.h"
#include "kel/link.h"

extern "C" {
// Declares two functions with C linkage that take the link's information and a section: one
// answers with a section pointer, the other with success or failure.
kel_section *_kel_elf_gc_mark_hook(kel_section *sec, kel_link_info *info,
                                   elf_rela *rel, kel_elf_link_hash_entry *h,
                                   elf_sym *sym);
bool _kel_elf_write_section_eh_frame(kel *out_obj, kel_link_info *info,
                                     kel_section *sec, uint8_t *contents);
}

#endif  // KEL_ELF_LINK_PENDING_GCEH_H
