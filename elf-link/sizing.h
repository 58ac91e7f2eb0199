// The steps of dynamic sizing that live beside the records they build:
// the version sections, and the checks on the linker-made sections the
// sizing needs.
#ifndef KEL_ELF_LINK_SIZING_H
#define KEL_ELF_LINK_SIZING_H

#include "elf-link/elf-link.h"

namespace kel_elf_link {

// The dynamic object's linker-made section NAME; a missing one is
// reported (the dynamic sections were made without it) and gives null.
kel_section *required_linker_section(kel_link_info *info, const char *name);

// Builds ".gnu.version_d" from the version script (and the default version
// definition) and appends DT_VERDEF and DT_VERDEFNUM.  SONAME_INDEX is the
// ".dynstr" index of SONAME when one was given.
bool size_version_definitions(kel *out_obj, kel_link_info *info,
                              const char *soname, uint64_t soname_index);

// Collects the versions the output needs from shared inputs, builds
// ".gnu.version_r", appends DT_VERNEED and DT_VERNEEDNUM, and decides
// whether ".gnu.version" is kept.
bool size_version_requirements(kel *out_obj, kel_link_info *info);

}  // namespace kel_elf_link

#endif  // KEL_ELF_LINK_SIZING_H
