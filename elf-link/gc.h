// Section garbage collection's relocation cursor, shared with the other
// passes that walk an input section's relocations (exception frames,
// duplicate groups, stabs).
#ifndef KEL_ELF_LINK_GC_H
#define KEL_ELF_LINK_GC_H

#include "elf-link/elf-link.h"

namespace kel_elf_link {

// Fills the symbol part of COOKIE for OBJ; false (reported through the
// client's einfo) when the local symbols cannot be read.
bool init_reloc_cookie(kel_elf_reloc_cookie *cookie, kel_link_info *info,
                       kel *obj);
// Releases the local symbols unless they are the object's cached array.
void fini_reloc_cookie(kel_elf_reloc_cookie *cookie, kel *obj);
// Reads SEC's relocations into COOKIE (none: null first and end).
bool init_reloc_cookie_rels(kel_elf_reloc_cookie *cookie, kel_link_info *info,
                            kel *obj, kel_section *sec);
// Frees the relocations unless they are SEC's cached ones.
void fini_reloc_cookie_rels(kel_elf_reloc_cookie *cookie, kel_section *sec);
bool init_reloc_cookie_for_section(kel_elf_reloc_cookie *cookie,
                                   kel_link_info *info, kel_section *sec);
void fini_reloc_cookie_for_section(kel_elf_reloc_cookie *cookie,
                                   kel_section *sec);

// The back end's mark hook, the generic one when it has none.
kel_elf_gc_mark_hook_fn gc_mark_hook_of(const kel_elf_backend_data *bed);

inline bool is_elf_object(const kel *obj) {
  return obj != nullptr && obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr;
}

}  // namespace kel_elf_link

#endif  // KEL_ELF_LINK_GC_H
