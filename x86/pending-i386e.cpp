// Stand-in until the real definitions land.
#include "kel/error.h"
#include "x86/elf-i386-link.h"

bool elf_vxworks_add_dynamic_entries(kel *, kel_link_info *) {
  kel_set_error(kel_error_wrong_format);
  return false;
}
