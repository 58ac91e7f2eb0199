// Stand-in until the real definitions land.
#include "kel/error.h"
#include "x86/elf-i386-link.h"

// No transition: the type stays as read.
bool elf_i386_tls_transition(kel_link_info *, kel *, kel_section *,
                             const uint8_t *, elf_shdr *,
                             kel_elf_link_hash_entry **, unsigned int *,
                             unsigned int, const elf_rela *, const elf_rela *,
                             kel_elf_link_hash_entry *, uint64_t, bool) {
  return true;
}

long elf_i386_get_synthetic_symtab(kel *, long, kel_symbol **, long,
                                   kel_symbol **, kel_symbol **) {
  kel_set_error(kel_error_invalid_operation);
  return -1;
}
