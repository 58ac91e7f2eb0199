// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_FINAL_H
#define KEL_ELF_LINK_PENDING_FINAL_H

#include "kel/elf-backend.h"

extern "C" void elf_append_rela(kel *obj, kel_section *sec,
                                elf_rela *rela);

#endif  // KEL_ELF_LINK_PENDING_FINAL_H
