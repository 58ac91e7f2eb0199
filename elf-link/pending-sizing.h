// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_SIZING_H
#define KEL_ELF_LINK_PENDING_SIZING_H

#include "kel.h"
#include "kel/elf-link.h"

kel_section *_kel_elf_check_kept_section(kel_section *sec,
                                         kel_link_info *info);

#endif  // KEL_ELF_LINK_PENDING_SIZING_H
