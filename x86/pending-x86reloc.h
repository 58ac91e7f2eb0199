// Stand-in until the real definitions land.
#ifndef KEL_X86_PENDING_X86RELOC_H
#define KEL_X86_PENDING_X86RELOC_H

#include "x86/elf-x86-64-link.h"

// Declares the TLS transition check used with x86-64 relocations. The relocation type goes in by
// pointer, but the definition does not write through it, so after a true result the caller still
// holds the type it passed.
bool elf_x86_64_tls_transition(kel_link_info *info, kel *in_obj,
                               kel_section *sec, const uint8_t *contents,
                               elf_shdr *symtab_hdr,
                               kel_elf_link_hash_entry **sym_hashes,
                               unsigned int *r_type, unsigned int tls_type,
                               const elf_rela *rel, const elf_rela *relend,
                               kel_elf_link_hash_entry *h,
                               uint64_t r_symndx, bool from_relocate_section);

#endif  // KEL_X86_PENDING_X86RELOC_H
