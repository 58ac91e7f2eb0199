// Complex relocations: the evaluator of the prefix expressions that
// STT_RELC and STT_SRELC symbols spell in their names.
#ifndef KEL_ELF_LINK_COMPLEX_RELOCS_H
#define KEL_ELF_LINK_COMPLEX_RELOCS_H

#include <cstddef>

#include "kel.h"
#include "kel/elf-link.h"

namespace kel_elf_link {

// What an expression's names are resolved against: the link (its hash
// table and output sections) and the input sections of the input's local
// symbols, one per symbol of the local-symbol array (null: not known).
struct complex_context {
  kel_link_info *info;
  kel_section **sections;
};

// The expression at *SYMP, read into *RESULT; *SYMP moves past it.  DOT is
// the output address of the relocated place; SIGNED_P makes comparisons,
// right shifts, division and remainder signed.
bool eval_symbol(kel_vma *result, const char **symp, kel *in_obj,
                 const complex_context *ctx, kel_vma dot, elf_sym *isymbuf,
                 size_t locsymcount, bool signed_p);

// The value of the symbol NAME: a local symbol of IN_OBJ first, then a
// defined link entry.
bool resolve_symbol(const char *name, kel *in_obj, const complex_context *ctx,
                    kel_vma *result, elf_sym *isymbuf, size_t locsymcount);

// The address of the output section NAME among SECTIONS, or the end of the
// section that NAME names with ".end" appended.
bool resolve_section(const char *name, kel_section *sections, kel_vma *result,
                     kel *in_obj);

// Reports a name of an expression that resolves to nothing; KIND is
// "symbol" or "section".
void undefined_reference(const char *kind, const char *name);

}  // namespace kel_elf_link

#endif  // KEL_ELF_LINK_COMPLEX_RELOCS_H
