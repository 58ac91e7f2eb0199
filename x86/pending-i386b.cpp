// Stand-in until the real definitions land.

#include "kel/error.h"
#include "x86/elf-i386-link.h"

elf_i386_tls_result elf_i386_relocate_tls(elf_i386_link_hash_table *,
                                          elf_i386_reloc_site *) {
  kel_set_error(kel_error_bad_value);
  return elf_i386_tls_result::failed;
}
