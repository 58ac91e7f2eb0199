/* Exported data of the x86 ELF back ends.  C-compatible.  */
#ifndef KEL_ELF_X86_H
#define KEL_ELF_X86_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* The section of x86-64 large common symbols (SHN_X86_64_LCOMMON), the
   counterpart of the standard common section.  */
KEL_API extern kel_section _kel_elf_large_com_section;

/* Native Client output layout (the segment hooks of its back-end
   records): pads every page-aligned code segment to a whole page with code
   fill and moves the file and program headers to a read-only data
   segment; restores ascending order of the load program headers after the
   layout; writes the fill.  */
KEL_API bool nacl_modify_segment_map(kel *obj, kel_link_info *info);
KEL_API bool nacl_modify_program_headers(kel *obj, kel_link_info *info);
KEL_API void nacl_final_write_processing(kel *obj, bool made_by_linker);

KEL_END_DECLS

#endif /* KEL_ELF_X86_H */
