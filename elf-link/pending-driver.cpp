// Stand-in until the real definitions land.
#include "kel.h"
#include "kel/elf-link.h"

extern "C" {
KEL_API void kel_elf_set_dyn_lib_class(kel *, int) {}
KEL_API int kel_elf_discard_info(kel *, kel_link_info *) { return 0; }
KEL_API bool kel_elf_size_dynsym_hash_dynstr(kel *, kel_link_info *) {
  return true;
}
}
