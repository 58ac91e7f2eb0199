// Stand-in until the real definitions land.
#include "kel/error.h"
#include "x86/elf-i386-link.h"

int elf_i386_relocate_section(kel *, kel_link_info *, kel *, kel_section *,
                              uint8_t *, elf_rela *, elf_sym *,
                              kel_section **) {
  kel_set_error(kel_error_invalid_operation);
  return 0;
}
