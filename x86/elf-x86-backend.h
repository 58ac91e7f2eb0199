// The ELF back-end records of the x86 targets.  They are writable: the
// page-size setters change them for the rest of the process.  The link
// hooks are filled in as the x86 linker steps are built.
#ifndef KEL_X86_ELF_X86_BACKEND_H
#define KEL_X86_ELF_X86_BACKEND_H

#include "kel/elf-backend.h"

extern kel_elf_backend_data elf64_x86_64_bed;
extern kel_elf_backend_data elf64_x86_64_fbsd_bed;
extern kel_elf_backend_data elf64_x86_64_cloudabi_bed;
extern kel_elf_backend_data elf64_x86_64_sol2_bed;
extern kel_elf_backend_data elf64_x86_64_nacl_bed;
extern kel_elf_backend_data elf32_x86_64_bed;
extern kel_elf_backend_data elf32_x86_64_nacl_bed;
extern kel_elf_backend_data elf64_l1om_bed;
extern kel_elf_backend_data elf64_l1om_fbsd_bed;
extern kel_elf_backend_data elf64_k1om_bed;
extern kel_elf_backend_data elf64_k1om_fbsd_bed;

extern kel_elf_backend_data elf32_i386_bed;
extern kel_elf_backend_data elf32_i386_fbsd_bed;
extern kel_elf_backend_data elf32_i386_sol2_bed;
extern kel_elf_backend_data elf32_i386_nacl_bed;
extern kel_elf_backend_data elf32_i386_vxworks_bed;
extern kel_elf_backend_data elf32_iamcu_bed;

// The x86-64 large-model special sections.
extern const kel_elf_special_section elf_x86_64_special_sections[];

// Small hooks of the records.
bool elf64_x86_64_elf_object_p(kel *obj);
bool elf32_x86_64_elf_object_p(kel *obj);
bool elf64_x86_64_nacl_elf_object_p(kel *obj);
bool elf32_x86_64_nacl_elf_object_p(kel *obj);
bool elf64_l1om_elf_object_p(kel *obj);
bool elf64_k1om_elf_object_p(kel *obj);
bool elf32_iamcu_elf_object_p(kel *obj);
bool elf32_i386_nacl_elf_object_p(kel *obj);
bool elf_x86_64_section_from_shdr(kel *obj, elf_shdr *hdr, const char *name,
                                  int shindex);
bool elf_x86_64_elf_section_from_kel_section(kel *obj, kel_section *sec,
                                             unsigned int *retval);
void elf_x86_64_symbol_processing(kel *obj, kel_symbol *sym);
bool elf_x86_64_common_definition(elf_sym *sym);
unsigned int elf_x86_64_common_section_index(kel_section *sec);
kel_section *elf_x86_64_common_section(kel_section *sec);
bool elf_x86_64_relocs_compatible(const kel_target *input,
                                  const kel_target *output);
bool elf_i386_fake_sections(kel *obj, elf_shdr *hdr, kel_section *sec);

// The per-object data of x86 ELF objects: the generic record followed by
// the per-local-symbol GOT kinds and TLS-descriptor GOT offsets, both made
// by the relocation scan on first need.
struct elf_x86_64_object_data {
  kel_elf_object_data root;
  uint8_t *local_got_tls_type;
  uint64_t *local_tlsdesc_got_offset;
};
struct elf_i386_object_data {
  kel_elf_object_data root;
  uint8_t *local_got_tls_type;
  uint64_t *local_tlsdesc_got_offset;
};

// The make-object operations of the x86 vectors.
bool elf_x86_64_mkobject(kel *obj);
bool elf_i386_mkobject(kel *obj);

#endif  // KEL_X86_ELF_X86_BACKEND_H
