// Stand-in until the real definitions land.
#include "x86/pending-ops.h"

// Computes a local symbol's output address and passes section offsets through unchanged. With an
// output section at 0x1000, output_offset 0x20 and st_value 4, the address is 0x1024; without an
// output section the base counts as 0.
extern "C" kel_vma _kel_elf_rela_local_sym(kel *, elf_sym *sym,
                                           kel_section **psec, elf_rela *) {
  kel_section *sec = *psec;
  const kel_vma vma =
      sec->output_section != nullptr ? sec->output_section->vma : 0;
  return vma + sec->output_offset + sym->st_value;
}

extern "C" kel_vma _kel_elf_section_offset(kel *, kel_link_info *,
                                           kel_section *, kel_vma offset) {
  return offset;
}
