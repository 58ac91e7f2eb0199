// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_GCEH_H
#define KEL_ELF_LINK_PENDING_GCEH_H

#include "kel.h"
#include "kel/link.h"

extern "C" kel_vma _kel_elf_eh_frame_section_offset(kel *out_obj,
                                                    kel_link_info *info,
                                                    kel_section *sec,
                                                    kel_vma offset);

#endif  // KEL_ELF_LINK_PENDING_GCEH_H
