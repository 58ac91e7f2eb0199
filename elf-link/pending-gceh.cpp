// Stand-in until the real definitions land.
#include "elf-link/pending-gceh.h"

extern "C" bool kel_elf_gc_record_vtinherit(kel *, kel_section *,
                                            kel_elf_link_hash_entry *,
                                            kel_vma) {
  return true;
}

extern "C" bool kel_elf_gc_record_vtentry(kel *, kel_section *,
                                          kel_elf_link_hash_entry *, kel_vma) {
  return true;
}

extern "C" bool _kel_elf_eh_frame_present(kel_link_info *) { return false; }
