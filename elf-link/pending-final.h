// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_FINAL_H
#define KEL_ELF_LINK_PENDING_FINAL_H

#include "kel/elf-backend.h"

extern "C" {
elf_rela *_kel_elf_link_read_relocs(kel *obj, kel_section *sec,
                                    void *external_relocs,
                                    elf_rela *internal_relocs, bool keep);
}

#endif  // KEL_ELF_LINK_PENDING_FINAL_H
