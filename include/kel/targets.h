/* Target vectors, the list of known targets, target selection by name and
   format recognition.  C-compatible.  */
#ifndef KEL_TARGETS_H
#define KEL_TARGETS_H

#include "kel/target.h"
#include "kel/types.h"

KEL_BEGIN_DECLS

/* ---- The vectors ---- */

/* Listed vectors, in list order.  */
KEL_API extern const kel_target x86_64_elf64_vec;
KEL_API extern const kel_target i386_elf32_vec;
KEL_API extern const kel_target iamcu_elf32_vec;
KEL_API extern const kel_target x86_64_elf32_vec;
KEL_API extern const kel_target i386_aout_linux_vec;
KEL_API extern const kel_target i386_pei_vec;
KEL_API extern const kel_target x86_64_pei_vec;
KEL_API extern const kel_target l1om_elf64_vec;
KEL_API extern const kel_target k1om_elf64_vec;
KEL_API extern const kel_target elf64_le_vec;
KEL_API extern const kel_target elf64_be_vec;
KEL_API extern const kel_target elf32_le_vec;
KEL_API extern const kel_target elf32_be_vec;
KEL_API extern const kel_target plugin_vec;
KEL_API extern const kel_target srec_vec;
KEL_API extern const kel_target symbolsrec_vec;
KEL_API extern const kel_target verilog_vec;
KEL_API extern const kel_target tekhex_vec;
KEL_API extern const kel_target binary_vec;
KEL_API extern const kel_target ihex_vec;

/* Exported vectors outside the list: no name search or recognition reaches
   them.  */
KEL_API extern const kel_target x86_64_elf64_fbsd_vec;
KEL_API extern const kel_target x86_64_elf64_sol2_vec;
KEL_API extern const kel_target x86_64_elf64_nacl_vec;
KEL_API extern const kel_target x86_64_elf64_cloudabi_vec;
KEL_API extern const kel_target x86_64_elf32_nacl_vec;
KEL_API extern const kel_target l1om_elf64_fbsd_vec;
KEL_API extern const kel_target k1om_elf64_fbsd_vec;
KEL_API extern const kel_target i386_elf32_fbsd_vec;
KEL_API extern const kel_target i386_elf32_sol2_vec;
KEL_API extern const kel_target i386_elf32_nacl_vec;
KEL_API extern const kel_target i386_elf32_vxworks_vec;

/* The null-terminated list of known targets that selection and recognition
   walk, and its number of entries including the terminator (21).  */
KEL_API extern const kel_target *const *kel_target_vector;
KEL_API extern const size_t _kel_target_vector_entries;

/* Null-terminated; the first entry is the default target.  */
KEL_API extern const kel_target *kel_default_vector[];

/* Null-terminated list of targets preferred when recognition is ambiguous;
   initially empty.  */
KEL_API extern const kel_target *const *kel_associated_vector;

/* ---- Selection ---- */

KEL_API const kel_target *kel_find_target(const char *target_name, kel *obj);
KEL_API bool kel_set_default_target(const char *name);
/* Null-terminated heap array of the listed targets' names; the caller frees
   the array only.  */
KEL_API const char **kel_target_list(void);
KEL_API const kel_target *kel_search_for_target(
    int (*search_func)(const kel_target *, void *), void *data);
KEL_API const kel_target *kel_get_target_info(const char *target_name,
                                              kel *obj, bool *is_bigendian,
                                              int *underscoring,
                                              const char **def_target_arch);
KEL_API const char *kel_flavour_name(kel_flavour flavour);

/* ---- Format recognition ---- */

KEL_API bool kel_check_format(kel *obj, kel_format format);
/* On ambiguity a caller passing MATCHING receives a null-terminated heap
   array of candidate target names that it frees (one block).  */
KEL_API bool kel_check_format_matches(kel *obj, kel_format format,
                                      char ***matching);
KEL_API bool kel_set_format(kel *obj, kel_format format);
KEL_API const char *kel_format_string(kel_format format);

KEL_END_DECLS

#endif /* KEL_TARGETS_H */
