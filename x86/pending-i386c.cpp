// Stand-in until the real definitions land.
#include "kel/error.h"
#include "x86/elf-i386-link.h"

bool elf_i386_resolved_to_zero(kel_link_info *,
                               const elf_i386_link_hash_entry *) {
  return false;
}

bool elf_i386_adjust_dynamic_symbol(kel_link_info *,
                                    kel_elf_link_hash_entry *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

bool elf_i386_always_size_sections(kel *, kel_link_info *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

bool elf_i386_size_dynamic_sections(kel *, kel_link_info *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}
