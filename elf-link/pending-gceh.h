// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_GCEH_H
#define KEL_ELF_LINK_PENDING_GCEH_H

#include "kel.h"
#include "kel/elf-link.h"

bool _kel_elf_write_section_eh_frame(kel *out_obj, kel_link_info *info,
                                     kel_section *sec, uint8_t *contents);
bool _kel_elf_write_section_eh_frame_entry(kel *out_obj, kel_link_info *info,
                                           kel_section *sec,
                                           uint8_t *contents);
bool _kel_elf_fixup_eh_frame_hdr(kel_link_info *info);
bool _kel_elf_write_section_eh_frame_hdr(kel *out_obj, kel_link_info *info);

#endif  // KEL_ELF_LINK_PENDING_GCEH_H
