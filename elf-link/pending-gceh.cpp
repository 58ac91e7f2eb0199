// Stand-in until the real definitions land.
#include "elf-link/pending-gceh.h"

extern "C" kel_vma _kel_elf_eh_frame_section_offset(kel *, kel_link_info *,
                                                    kel_section *,
                                                    kel_vma offset) {
  return offset;
}
