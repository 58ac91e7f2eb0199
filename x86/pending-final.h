// Stand-in until the real definitions land.
#ifndef KEL_X86_PENDING_FINAL_H
#define KEL_X86_PENDING_FINAL_H

#include "kel/elf-backend.h"

extern "C" bool elf_append_rela(kel *out_obj, kel_section *sec,
                                const elf_rela *rel);

#endif  // KEL_X86_PENDING_FINAL_H
