/* Writing and copying ELF files: section headers and numbering, the
   segment plan, the file layout, the output symbol table, the writers of
   the two classes, section groups, private-data copying and core notes.
   C-compatible; included by kel/elf-backend.h.  */
#ifndef KEL_ELF_WRITE_H
#define KEL_ELF_WRITE_H

#include <stdarg.h>

#include "kel/elf-internal.h"
#include "kel/types.h"

/* Declares the C interface through which an object in memory becomes an ELF file or core file. An
   object's contents pass through numbering of sections and symbols, a plan of segments, assignment
   of file offsets, and then writers that exist in pairs, one for each ELF class. The copy
   functions take an input and an output object and carry over private data from one to the other.
   The core note writers work on a caller's byte buffer and pass its address and size from call to
   call. */
KEL_BEGIN_DECLS

/* The index answered for a section that has no ELF index.  */
#define SHN_UNREPRESENTABLE 0xfffffeffu

/* ---- Output section headers ---- */

/* SHT_NOBITS for a section that is allocated only, else SHT_PROGBITS.  */
KEL_API unsigned int kel_elf_get_default_section_type(uint32_t flags);
/* Keep the result in a full unsigned int and compare it with SHN_UNREPRESENTABLE before using it
   as an index. Cut to 16 bits, 0xfffffeff becomes 0xfeff, which looks like an ordinary section
   number. */
KEL_API unsigned int _kel_elf_section_from_kel_section(kel *obj,
                                                       kel_section *sec);
KEL_API elf_shdr *_kel_elf_single_rel_hdr(kel_section *sec);
KEL_API kel_section *_kel_elf_get_reloc_section(kel_section *reloc_sec);
/* The header is handed back through hdrp, which leaves the result free for success or failure.
   RELA entries carry their addend while REL entries leave it in the section contents, so use_rela
   has to agree with the entries written later: an ELF64 entry takes 24 bytes as RELA but 16 as
   REL. */
KEL_API bool _kel_elf_init_reloc_shdr(kel *obj, elf_shdr **hdrp,
                                      const char *name, bool use_rela,
                                      bool delay);
KEL_API bool _kel_elf_set_reloc_sh_name(kel *obj, elf_shdr *hdr,
                                        const char *name, bool use_rela);

/* ---- Segment plan and file layout ---- */

KEL_API bool _kel_elf_map_sections_to_segments(kel *obj, kel_link_info *info);
KEL_API struct kel_elf_segment_map *_kel_elf_make_dynamic_segment(
    kel *obj, kel_section *dynsec);
KEL_API elf_phdr *_kel_elf_find_segment_containing_section(kel *obj,
                                                           kel_section *sec);
KEL_API bool _kel_elf_compute_section_file_positions(kel *obj,
                                                     kel_link_info *info);
/* The offset goes in by value and the new position comes back as the result, so a layout loop must
   carry the returned value into its next call. */
KEL_API kel_file_ptr _kel_elf_assign_file_position_for_section(
    elf_shdr *hdr, kel_file_ptr offset, bool align);

/* ---- Symbols, writing, groups ---- */

KEL_API int _kel_elf_symbol_from_kel_symbol(kel *obj, kel_symbol **symp);
KEL_API bool _kel_elf_write_object_contents(kel *obj);
KEL_API bool _kel_elf_write_corefile_contents(kel *obj);
KEL_API bool _kel_elf_set_section_contents(kel *obj, kel_section *sec,
                                           const void *data,
                                           kel_file_ptr offset,
                                           kel_size_type count);
KEL_API int _kel_elf_sizeof_headers(kel *obj, kel_link_info *info);
KEL_API void kel_elf_set_group_contents(kel *obj, kel_section *sec,
                                        void *failedp);
KEL_API bool _kel_elf_write_secondary_reloc_section(kel *obj,
                                                    kel_section *sec);

/* Both classes start from the same elf_phdr records and differ in the encoding. Three headers take
   168 bytes in ELF64 and 96 in ELF32, and p_flags stands second in the former but seventh in the
   latter. */
KEL_API int kel_elf64_write_out_phdrs(kel *obj, const elf_phdr *phdrs,
                                      unsigned int count);
KEL_API int kel_elf32_write_out_phdrs(kel *obj, const elf_phdr *phdrs,
                                      unsigned int count);
KEL_API bool kel_elf64_write_shdrs_and_ehdr(kel *obj);
KEL_API bool kel_elf32_write_shdrs_and_ehdr(kel *obj);
/* There is no return value, so the caller looks at what failedp points to once the sections have
   been processed. */
KEL_API void kel_elf64_write_relocs(kel *obj, kel_section *sec,
                                    void *failedp);
KEL_API void kel_elf32_write_relocs(kel *obj, kel_section *sec,
                                    void *failedp);

/* ---- Private-data copying ---- */

KEL_API bool _kel_elf_copy_private_kel_data(kel *in_obj, kel *out_obj);
KEL_API bool _kel_elf_init_private_section_data(kel *in_obj,
                                                kel_section *isec,
                                                kel *out_obj,
                                                kel_section *osec,
                                                kel_link_info *info);
KEL_API bool _kel_elf_copy_private_section_data(kel *in_obj,
                                                kel_section *isec,
                                                kel *out_obj,
                                                kel_section *osec);
KEL_API bool _kel_elf_copy_private_symbol_data(kel *in_obj, kel_symbol *isym,
                                               kel *out_obj,
                                               kel_symbol *osym);
KEL_API bool _kel_elf_copy_private_header_data(kel *in_obj, kel *out_obj);
KEL_API bool _kel_elf_fixup_group_sections(kel *in_obj,
                                           kel_section *discarded);
KEL_API bool _kel_elf_copy_special_section_fields(const kel *in_obj,
                                                  kel *out_obj,
                                                  const elf_shdr *ihdr,
                                                  elf_shdr *ohdr);

/* ---- Core notes ---- */

/* The caller's process record for the Linux process-information notes.  */
typedef struct elf_linux_prpsinfo {
  /* This is a host-side record, not the byte layout of a note, so it cannot be copied into one as
     it stands. */
  char pr_state;
  char pr_sname;
  char pr_zomb;
  char pr_nice;
  /* The width of unsigned long follows the host, while the field in the note follows the class of
     the core file. */
  unsigned long pr_flag;
  unsigned int pr_uid;
  unsigned int pr_gid;
  int pr_pid, pr_ppid, pr_pgrp, pr_sid;
  /* Linux notes hold 16 bytes here and 80 for the arguments; the extra byte in each array leaves
     room for a terminating NUL. */
  char pr_fname[16 + 1];
  char pr_psargs[80 + 1];
} elf_linux_prpsinfo;

/* An ELF note is a 12-byte header, the name with its NUL, and the data, the last two each padded
   to 4 bytes. The name "CORE" with 10 bytes of data thus takes 12 + 8 + 12 = 32 bytes. */
KEL_API char *elfcore_write_note(kel *obj, char *buf, int *bufsiz,
                                 const char *name, int type,
                                 const void *input, int size);
KEL_API char *elfcore_write_prpsinfo(kel *obj, char *buf, int *bufsiz,
                                     const char *fname, const char *psargs);
KEL_API char *elfcore_write_linux_prpsinfo32(kel *obj, char *buf,
                                             int *bufsiz,
                                             const elf_linux_prpsinfo *prpsinfo);
KEL_API char *elfcore_write_linux_prpsinfo64(kel *obj, char *buf,
                                             int *bufsiz,
                                             const elf_linux_prpsinfo *prpsinfo);
/* No size accompanies gregs, so the block must be as large as the target's general register set. */
KEL_API char *elfcore_write_prstatus(kel *obj, char *buf, int *bufsiz,
                                     long pid, int cursig, const void *gregs);
KEL_API char *elfcore_write_register_note(kel *obj, char *buf, int *bufsiz,
                                          const char *section,
                                          const void *data, int size);

/* The list takes the macro to apply as its argument and stays defined after this header, so other
   code can expand the same names in its own way. */
#define KEL_ELFCORE_REGISTER_WRITERS(X)                                       \
  X(prfpreg) X(prxfpreg) X(xstatereg) X(ppc_vmx) X(ppc_vsx) X(s390_timer)     \
  X(s390_todcmp) X(s390_todpreg) X(s390_ctrs) X(s390_prefix)                  \
  X(s390_last_break) X(s390_system_call) X(s390_tdb) X(s390_vxrs_low)         \
  X(s390_vxrs_high) X(arm_vfp) X(aarch_tls) X(aarch_hw_break)                 \
  X(aarch_hw_watch)
/* The name is pasted onto the prefix: X(arm_vfp) declares elfcore_write_arm_vfp. The semicolon is
   part of the macro, which is why the expansion below has none. */
#define KEL_ELFCORE_DECLARE_WRITER(n)                                         \
  KEL_API char *elfcore_write_##n(kel *obj, char *buf, int *bufsiz,          \
                                  const void *data, int size);
KEL_ELFCORE_REGISTER_WRITERS(KEL_ELFCORE_DECLARE_WRITER)
#undef KEL_ELFCORE_DECLARE_WRITER

KEL_END_DECLS

#endif /* KEL_ELF_WRITE_H */
