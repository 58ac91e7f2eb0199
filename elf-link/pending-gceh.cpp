// Stand-in until the real definitions land.
#include "elf-link/pending-gceh.h"

#include "kel/error.h"

// Answers both hooks without looking at their arguments: the mark hook names no section, and the
// frame writer sets an invalid-operation error and returns false.
extern "C" kel_section *_kel_elf_gc_mark_hook(kel_section *, kel_link_info *,
                                              elf_rela *,
                                              kel_elf_link_hash_entry *,
                                              elf_sym *) {
  return nullptr;
}

extern "C" bool _kel_elf_write_section_eh_frame(kel *, kel_link_info *,
                                                kel_section *, uint8_t *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}
