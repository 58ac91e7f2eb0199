// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_FINAL_H
#define KEL_ELF_LINK_PENDING_FINAL_H

#include "elf-link/elf-link.h"

#if !__has_include("elf-link/final-link.h")
#define KEL_ELF_LINK_PENDING_FINAL 1
extern "C" elf_rela *_kel_elf_link_read_relocs(kel *obj, kel_section *sec,
                                               void *external_relocs,
                                               elf_rela *internal_relocs,
                                               bool keep);
#endif

#endif  // KEL_ELF_LINK_PENDING_FINAL_H
