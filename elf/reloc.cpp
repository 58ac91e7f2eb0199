// The generic special handlers of ELF howto rows.

#include "kel/elf-backend.h"

// In a relocatable link a relocation against a symbol that is not a section
// symbol only moves with its section, unless an in-place addend must be
// adjusted; everything else is left to the generic relocation code.
kel_reloc_status kel_elf_generic_reloc(kel *, kel_reloc_entry *reloc,
                                       kel_symbol *symbol, void *,
                                       kel_section *input_section,
                                       kel *out_obj, char **) {
  if (out_obj != nullptr && (symbol->flags & KEL_SYM_SECTION) == 0 &&
      (!reloc->howto->addend_in_place || reloc->addend == 0)) {
    reloc->address += input_section->output_offset;
    return kel_reloc_ok;
  }
  return kel_reloc_continue;
}

// The vtable-entry relocations carry information for the linker only.
kel_reloc_status _kel_elf_rel_vtable_reloc_fn(kel *, kel_reloc_entry *,
                                              kel_symbol *, void *,
                                              kel_section *, kel *, char **) {
  return kel_reloc_ok;
}
