// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_SIZING_H
#define KEL_ELF_LINK_PENDING_SIZING_H

#include "kel/elf-link.h"

extern "C" {
// Declares, with C linkage, the lookup from a relocation cookie and a symbol index to a section.
kel_section *_kel_elf_section_for_symbol(kel_elf_reloc_cookie *cookie,
                                         unsigned long r_symndx,
                                         bool discard);
}

#endif
