/* Architecture records: the chains of known machines, lookups by name and
   number, compatibility and the gap fill patterns.  C-compatible.  */
#ifndef KEL_ARCH_H
#define KEL_ARCH_H

#include "kel/types.h"

KEL_BEGIN_DECLS

/* The machine number that stands for an architecture's default machine.  */
#define kel_mach_default 0ul

/* Machine numbers of the i386 family (bit sets; +1 means Intel syntax).  */
#define kel_mach_i8086 0x2ul
#define kel_mach_i386_i386 0x4ul
#define kel_mach_x86_64 0x8ul
#define kel_mach_x64_32 0x10ul
#define kel_mach_i386_i386_intel_syntax 0x5ul
#define kel_mach_x86_64_intel_syntax 0x9ul
#define kel_mach_x64_32_intel_syntax 0x11ul
#define kel_mach_i386_nacl 0x84ul
#define kel_mach_x86_64_nacl 0x88ul
#define kel_mach_x64_32_nacl 0x90ul
#define kel_mach_iamcu 0x104ul
#define kel_mach_i386_iamcu 0x104ul
#define kel_mach_i386_iamcu_intel_syntax 0x105ul
#define kel_mach_l1om 0x20ul
#define kel_mach_l1om_intel_syntax 0x21ul
#define kel_mach_k1om 0x40ul
#define kel_mach_k1om_intel_syntax 0x41ul

/* Chain heads, searched in this order.  kel_i386_nacl_arch is a record
   inside the i386 chain.  */
KEL_API extern const kel_arch_info kel_i386_arch;
KEL_API extern const kel_arch_info kel_i386_nacl_arch;
KEL_API extern const kel_arch_info kel_iamcu_arch;
KEL_API extern const kel_arch_info kel_l1om_arch;
KEL_API extern const kel_arch_info kel_k1om_arch;
KEL_API extern const kel_arch_info kel_plugin_arch;
/* The unknown architecture, installed in every new object.  */
KEL_API extern const kel_arch_info kel_default_arch_struct;

KEL_API const kel_arch_info *kel_scan_arch(const char *string);
KEL_API const kel_arch_info *kel_lookup_arch(kel_architecture arch,
                                             unsigned long machine);
/* Null-terminated heap array of every record's printable name; the caller
   frees the array only.  */
KEL_API const char **kel_arch_list(void);
KEL_API bool kel_default_set_arch_mach(kel *obj, kel_architecture arch,
                                       unsigned long mach);
KEL_API void kel_set_arch_info(kel *obj, const kel_arch_info *arg);
KEL_API const kel_arch_info *kel_get_arch_info(kel *obj);
KEL_API kel_architecture kel_get_arch(const kel *obj);
KEL_API unsigned long kel_get_mach(const kel *obj);
KEL_API unsigned int kel_arch_bits_per_byte(const kel *obj);
KEL_API unsigned int kel_arch_bits_per_address(const kel *obj);
KEL_API const char *kel_printable_name(kel *obj);
KEL_API const char *kel_printable_arch_mach(kel_architecture arch,
                                            unsigned long machine);
KEL_API unsigned int kel_arch_mach_octets_per_byte(kel_architecture arch,
                                                   unsigned long machine);
KEL_API unsigned int kel_octets_per_byte(const kel *obj);
KEL_API const kel_arch_info *kel_arch_get_compatible(const kel *obj,
                                                     const kel *other_obj,
                                                     bool accept_unknowns);
KEL_API const kel_arch_info *kel_default_compatible(const kel_arch_info *a,
                                                    const kel_arch_info *b);
KEL_API const kel_arch_info *kel_i386_compatible(const kel_arch_info *a,
                                                 const kel_arch_info *b);
KEL_API bool kel_default_scan(const kel_arch_info *info, const char *string);
/* Looks STRING up in the null-terminated LIST of architecture names: a name
   matches when STRING occurs in it at its start or right after a ':' and
   reaches its end.  The first match is stored in *DEF_TARGET_ARCH.  */
KEL_API bool _kel_find_arch_match(const char *string, const char *const *list,
                                  const char **def_target_arch);

/* Fill patterns: a new heap block of COUNT bytes, null when memory runs
   out.  Without CODE every fill is zeros.  */
KEL_API void *kel_arch_default_fill(uint64_t count, bool is_bigendian,
                                    bool code);
KEL_API void *kel_arch_i386_fill(uint64_t count, bool code,
                                 unsigned int max_pattern);
KEL_API void *kel_arch_i386_short_nop_fill(uint64_t count, bool is_bigendian,
                                           bool code);
KEL_API void *kel_arch_i386_long_nop_fill(uint64_t count, bool is_bigendian,
                                          bool code);
KEL_API void *kel_arch_i386_onebyte_nop_fill(uint64_t count,
                                             bool is_bigendian, bool code);

KEL_END_DECLS

#endif /* KEL_ARCH_H */
