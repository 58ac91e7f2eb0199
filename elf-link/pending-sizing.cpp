// Stand-in until the real definitions land.
#include "elf-link/pending-sizing.h"

kel_section *_kel_elf_check_kept_section(kel_section *, kel_link_info *) {
  return nullptr;
}
