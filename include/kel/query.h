/* Format-neutral questions about an object: address widths and printing,
   core-file facts, relocation counts, small-data values, ELF page sizes and
   machine codes, explicit program headers.  C-compatible.  */
#ifndef KEL_QUERY_H
#define KEL_QUERY_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* Sizes and addresses.  */
KEL_API int kel_get_arch_size(kel *obj);
KEL_API void kel_sprintf_vma(kel *obj, char *buf, kel_vma value);
/* STREAM is a C stream (FILE *).  */
KEL_API void kel_fprintf_vma(kel *obj, void *stream, kel_vma value);
KEL_API int kel_get_sign_extend_vma(kel *obj);
KEL_API kel_vma kel_scan_vma(const char *string, const char **end, int base);
KEL_API bool kel_set_start_address(kel *obj, kel_vma vma);

/* Small-data values of ELF objects.  */
KEL_API unsigned int kel_get_gp_size(kel *obj);
KEL_API void kel_set_gp_size(kel *obj, unsigned int i);
KEL_API kel_vma _kel_get_gp_value(kel *obj);
KEL_API void _kel_set_gp_value(kel *obj, kel_vma v);

/* ELF machine codes and page sizes.  */
KEL_API bool kel_alt_mach_code(kel *obj, int alternative);
KEL_API kel_vma kel_emul_get_maxpagesize(const char *emul);
KEL_API void kel_emul_set_maxpagesize(const char *emul, kel_vma size);
KEL_API kel_vma kel_emul_get_commonpagesize(const char *emul);
KEL_API void kel_emul_set_commonpagesize(const char *emul, kel_vma size);
KEL_API bool kel_record_phdr(kel *obj, unsigned long type, bool flags_valid,
                             uint32_t flags, bool at_valid, kel_vma at,
                             bool includes_filehdr, bool includes_phdrs,
                             unsigned int count, kel_section **secs);

/* Relocations and contents.  */
KEL_API long kel_get_reloc_upper_bound(kel *obj, kel_section *asect);
KEL_API long kel_canonicalize_reloc(kel *obj, kel_section *asect,
                                    kel_reloc_entry **location,
                                    kel_symbol **symbols);
KEL_API uint8_t *kel_get_relocated_section_contents(
    kel *obj, kel_link_info *link_info, kel_link_order *link_order,
    uint8_t *data, bool relocatable, kel_symbol **symbols);

/* Core files.  */
KEL_API char *kel_core_file_failing_command(kel *obj);
KEL_API int kel_core_file_failing_signal(kel *obj);
KEL_API int kel_core_file_pid(kel *obj);
KEL_API bool core_file_matches_executable_p(kel *core_obj, kel *exec_obj);
KEL_API bool generic_core_file_matches_executable_p(kel *core_obj,
                                                    kel *exec_obj);

KEL_END_DECLS

#endif /* KEL_QUERY_H */
