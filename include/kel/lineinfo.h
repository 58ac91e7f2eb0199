/* The source-line lookup services that object formats call: DWARF 2-4,
   DWARF 1, stabs and the symbol-table fallback.  C-compatible.  */
#ifndef KEL_LINEINFO_H
#define KEL_LINEINFO_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* One debugging section's name, plain and compressed.  */
typedef struct kel_debug_section_names {
  const char *uncompressed_name;
  const char *compressed_name;
} kel_debug_section_names;

/* The DWARF debugging sections the DWARF reader searches, ended by a row
   of two nulls.  */
KEL_API extern const kel_debug_section_names dwarf_debug_sections[];

/* Nearest-line mode (SYMBOL null) or symbol-line mode (SECTION null).
   ADDRESS_SIZE is 0 (meaning 4), 4 or 8.  STASH_SLOT is the address of the
   caller's per-object DWARF cache, made on first use.  */
KEL_API bool _kel_dwarf2_find_nearest_line(
    kel *obj, kel_symbol **symbols, kel_symbol *symbol, kel_section *section,
    kel_vma offset, const char **filename_ptr, const char **functionname_ptr,
    unsigned int *linenumber_ptr, unsigned int *discriminator_ptr,
    const kel_debug_section_names *debug_sections, unsigned int address_size,
    void **stash_slot);
KEL_API bool _kel_dwarf2_find_inliner_info(kel *obj,
                                           const char **filename_ptr,
                                           const char **functionname_ptr,
                                           unsigned int *linenumber_ptr,
                                           void **stash_slot);
KEL_API void _kel_dwarf2_cleanup_debug_info(kel *obj, void **stash_slot);

/* Makes sure the DWARF cache in STASH_SLOT is ready for OBJ (reusing it
   while the section addresses are unchanged).  DEBUG_OBJECT may be null.
   PLACE_SECTIONS is true for objects that are neither executable nor
   dynamic: their sections get distinct temporary addresses.  */
KEL_API bool _kel_dwarf2_slurp_debug_info(
    kel *obj, kel *debug_object, const kel_debug_section_names *debug_sections,
    kel_symbol **symbols, void **stash_slot, bool place_sections);

/* How far the DWARF addresses of the units read so far lie from the
   addresses of the function symbols of the same names; 0 when no pair is
   found.  */
KEL_API int64_t _kel_dwarf2_find_symbol_bias(kel_symbol **symbols,
                                             void **stash_slot);

KEL_API bool _kel_dwarf1_find_nearest_line(kel *obj, kel_symbol **symbols,
                                           kel_section *section,
                                           kel_vma offset,
                                           const char **filename_ptr,
                                           const char **functionname_ptr,
                                           unsigned int *linenumber_ptr);

/* False only on read or memory failures; *FOUND tells whether a stab
   covered the offset.  CACHE_SLOT holds the caller's stabs cache.  */
KEL_API bool _kel_stab_section_find_nearest_line(
    kel *obj, kel_symbol **symbols, kel_section *section, kel_vma offset,
    bool *found, const char **filename_ptr, const char **functionname_ptr,
    unsigned int *linenumber_ptr, void **cache_slot);

/* The function symbol covering or preceding OFFSET in SECTION.  */
KEL_API kel_symbol *_kel_elf_find_function(kel *obj, kel_symbol **symbols,
                                           kel_section *section,
                                           kel_vma offset,
                                           const char **filename_ptr,
                                           const char **functionname_ptr);

KEL_END_DECLS

#endif /* KEL_LINEINFO_H */
