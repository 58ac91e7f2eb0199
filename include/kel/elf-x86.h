/* Exported data of the x86 ELF back ends.  C-compatible.  */
#ifndef KEL_ELF_X86_H
#define KEL_ELF_X86_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* The section of x86-64 large common symbols (SHN_X86_64_LCOMMON), the
   counterpart of the standard common section.  */
KEL_API extern kel_section _kel_elf_large_com_section;

KEL_END_DECLS

#endif /* KEL_ELF_X86_H */
