/* Relocations: the arithmetic that applies a canonical relocation
   (kel_reloc_entry) to section contents as its howto describes, the core's
   own howtos, the generic relocation codes and their printable names, and
   the generic fillers of the relocation-related target slots.
   C-compatible.  */
#ifndef KEL_RELOC_H
#define KEL_RELOC_H

#include "kel/target.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

/* The generic relocation codes the core itself uses.  A code is the row of
   the code name table; the codes the back ends map are named in
   kel/reloc-codes.h.  The guards let both headers be read in any order.  */
#ifndef KEL_RELOC_UNINITIALIZED
#define KEL_RELOC_UNINITIALIZED 0u
#endif
#ifndef KEL_RELOC_CTOR
#define KEL_RELOC_CTOR 550u
#endif
/* One past the last real code.  */
#ifndef KEL_RELOC_UNUSED
#define KEL_RELOC_UNUSED 2181u
#endif
/* The number of rows of the code name table.  */
#define KEL_RELOC_CODE_COUNT 2182u

/* The howto of a relocation whose symbol lies in a discarded section: every
   field zero, no field is touched.  */
KEL_API extern const kel_reloc_howto _kel_reloc_howto_unused;
/* The 32-bit constructor relocation ("VRT32").  */
KEL_API extern const kel_reloc_howto _kel_reloc_howto_vrt32;

/* The byte count of a howto's field: 0, 1, 2, 4, 8 or 16.  An unknown size
   code is an internal error.  */
KEL_API unsigned int kel_get_reloc_size(const kel_reloc_howto *howto);

/* Whether VALUE (before shifting) fits a field of BIT_SIZE bits after a
   right shift of RIGHT_SHIFT, for addresses of ADDRESS_BITS bits.  */
KEL_API kel_reloc_status kel_check_overflow(kel_overflow_check check,
                                            unsigned int bit_size,
                                            unsigned int right_shift,
                                            unsigned int address_bits,
                                            kel_vma value);

/* Applies one relocation of INPUT_SECTION (of OBJ) to DATA, the section's
   contents.  With OUT_OBJ null the relocation is applied completely; with
   an output object (a relocatable link) the entry is adjusted for the output
   and, for in-place howtos, the contents too.  */
KEL_API kel_reloc_status kel_perform_relocation(kel *obj,
                                                kel_reloc_entry *reloc_entry,
                                                void *data,
                                                kel_section *input_section,
                                                kel *out_obj,
                                                char **error_message);

/* The writer's counterpart of kel_perform_relocation: DATA_START points at
   the section's contents from the section offset DATA_START_OFFSET on.  The
   entry's howto must be present.  */
KEL_API kel_reloc_status kel_install_relocation(kel *obj,
                                                kel_reloc_entry *reloc_entry,
                                                void *data_start,
                                                kel_vma data_start_offset,
                                                kel_section *input_section,
                                                char **error_message);

/* Places the final VALUE into the field at LOCATION.  The field is written
   also when the value overflows it.  */
KEL_API kel_reloc_status _kel_relocate_contents(const kel_reloc_howto *howto,
                                                kel *in_obj, kel_vma value,
                                                uint8_t *location);

/* Range check, PC-relative adjustment, then _kel_relocate_contents at
   CONTENTS + ADDRESS.  */
KEL_API kel_reloc_status _kel_final_link_relocate(
    const kel_reloc_howto *howto, kel *in_obj, kel_section *input_section,
    uint8_t *contents, kel_vma address, kel_vma value, kel_vma addend);

/* Clears the destination bits of the field at LOCATION (a relocation against
   a discarded section).  */
KEL_API void _kel_clear_contents(const kel_reloc_howto *howto, kel *in_obj,
                                 kel_section *input_section,
                                 uint8_t *location);

/* The howto of the object's target for a generic code or a name, or null.  */
KEL_API const kel_reloc_howto *kel_reloc_type_lookup(kel *obj,
                                                     kel_reloc_code code);
KEL_API const kel_reloc_howto *kel_reloc_name_lookup(kel *obj,
                                                     const char *name);

/* The reloc_type_lookup filler of targets without relocations of their own:
   knows only KEL_RELOC_CTOR.  */
KEL_API const kel_reloc_howto *kel_default_reloc_type_lookup(
    kel *obj, kel_reloc_code code);

/* The printable name of a generic code, or null for a code past the
   table.  */
KEL_API const char *kel_get_reloc_code_name(kel_reloc_code code);

/* Generic fillers of link slots of the target vector.  */
KEL_API bool kel_generic_gc_sections(kel *obj, kel_link_info *info);
KEL_API bool kel_generic_merge_sections(kel *obj, kel_link_info *info);
KEL_API bool kel_generic_lookup_section_flags(kel_link_info *info,
                                              kel_flag_info *flag_info,
                                              kel_section *section);

KEL_END_DECLS

#endif /* KEL_RELOC_H */
