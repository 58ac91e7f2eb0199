// Stand-in until the real definitions land.
#include "elf-link/pending-sizing.h"

extern "C" {

kel_section *_kel_elf_section_for_symbol(kel_elf_reloc_cookie *, unsigned long,
                                         bool) {
  return nullptr;
}

}  // extern "C"
