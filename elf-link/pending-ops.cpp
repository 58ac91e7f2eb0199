// Stand-in until the real definitions land.
#include "elf-link/pending-ops.h"

#include "kel/elf-link.h"
#include "kel/error.h"

// Refuses one request and serves the other: the synthetic symbol call clears the caller's array
// pointer and fails with -1, while the copy carries type data from one link hash entry to another.
extern "C" long _kel_elf_ifunc_get_synthetic_symtab(
    kel *, long, kel_symbol **, long, kel_symbol **, kel_symbol **ret,
    kel_section *,
    kel_vma *(*)(kel *, kel_symbol **, kel_section *, kel_section *)) {
  *ret = nullptr;
  kel_set_error(kel_error_invalid_operation);
  return -1;
}

extern "C" void _kel_elf_copy_link_hash_symbol_type(kel *,
                                                    kel_link_hash_entry *to,
                                                    kel_link_hash_entry *from) {
  // The casts hold only for entries of an ELF link hash table.
  auto *dst = reinterpret_cast<kel_elf_link_hash_entry *>(to);
  auto *src = reinterpret_cast<kel_elf_link_hash_entry *>(from);
  dst->elf_type = src->elf_type;
  dst->target_internal = src->target_internal;
}
