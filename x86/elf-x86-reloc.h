// Relocation vocabulary of the x86 ELF back ends: the howto tables of
// x86-64 and i386 and the lookups the target vectors and back-end records
// point to.  Internal to the library.
#ifndef KEL_X86_ELF_X86_RELOC_H
#define KEL_X86_ELF_X86_RELOC_H

#include <cstdint>
#include <span>

#include "kel/elf-backend.h"
#include "kel/types.h"

// ---- x86-64 ----

// The 46 rows: types 0-42 at their own number, the two vtable rows (types
// 250 and 251) at 43 and 44, and at 45 the x32 form of R_X86_64_32.
inline constexpr unsigned elf_x86_64_howto_count = 46;
extern const kel_reloc_howto x86_64_elf_howto_table[elf_x86_64_howto_count];

const kel_reloc_howto *elf_x86_64_rtype_to_howto(kel *obj, uint32_t r_type);
void elf_x86_64_info_to_howto(kel *obj, kel_reloc_entry *cache,
                              elf_rela *dst);
const kel_reloc_howto *elf_x86_64_reloc_type_lookup(kel *obj,
                                                    kel_reloc_code code);
const kel_reloc_howto *elf_x86_64_reloc_name_lookup(kel *obj,
                                                    const char *name);
// The class of a dynamic relocation judged by its type byte alone.
kel_elf_reloc_type_class elf_x86_64_reloc_class_of_type(uint32_t r_type);

// ---- i386 ----

inline constexpr unsigned elf_i386_howto_count = 35;
extern const kel_reloc_howto elf_i386_howto_table[elf_i386_howto_count];

const kel_reloc_howto *elf_i386_rtype_to_howto(kel *obj, uint32_t r_type);
void elf_i386_info_to_howto_rel(kel *obj, kel_reloc_entry *cache,
                                elf_rela *dst);
const kel_reloc_howto *elf_i386_reloc_type_lookup(kel *obj,
                                                  kel_reloc_code code);
const kel_reloc_howto *elf_i386_reloc_name_lookup(kel *obj,
                                                  const char *name);
kel_elf_reloc_type_class elf_i386_reloc_class_of_type(uint32_t r_type);
bool elf_i386_is_local_label_name(kel *obj, const char *name);

namespace kel_x86 {

// Case-insensitive equality of ASCII names, independent of the locale.
bool reloc_name_equal(const char *a, const char *b);

}  // namespace kel_x86

#endif  // KEL_X86_ELF_X86_RELOC_H
