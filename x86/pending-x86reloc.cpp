// Stand-in until the real definitions land.
#include "x86/pending-x86reloc.h"

// Accepts every TLS transition: it reads none of its arguments, returns true and leaves the
// caller's relocation type as it was.
bool elf_x86_64_tls_transition(kel_link_info *, kel *, kel_section *,
                               const uint8_t *, elf_shdr *,
                               kel_elf_link_hash_entry **, unsigned int *,
                               unsigned int, const elf_rela *,
                               const elf_rela *, kel_elf_link_hash_entry *,
                               uint64_t, bool) {
  return true;
}
