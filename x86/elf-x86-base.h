// What the i386 and x86-64 back-end records share: the settings both
// ABIs give their base records, and the Solaris flavour's changes.
#ifndef KEL_X86_ELF_X86_BASE_H
#define KEL_X86_ELF_X86_BASE_H

#include "core/stubs.h"
#include "kel/arch.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-link.h"
#include "kel/error.h"

namespace kel_x86 {

// B, a record from the generic back end, with the settings common to both
// x86 ABIs: dynamic sections, dynamic-symbol omission, attributes, TLS and
// stack alignment, the shape of the PLT and GOT, and relocations linked
// across the x86 targets of a class.
constexpr kel_elf_backend_data common_base(kel_elf_backend_data b) {
  b.arch = kel_arch_i386;
  b.ei_osabi = ELFOSABI_NONE;
  b.dynamic_section_flags = KEL_SEC_ALLOC | KEL_SEC_LOAD |
                            KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY |
                            KEL_SEC_LINKER_CREATED;
  b.omit_section_dynsym =
      kel_stub<decltype(kel_elf_backend_data::omit_section_dynsym)>::true_;
  b.relocs_compatible = _kel_elf_relocs_compatible;
  b.link_order_error_handler = _kel_default_error_handler;
  b.obj_attrs_section_type = SHT_GNU_ATTRIBUTES;
  b.static_tls_alignment = 1;
  b.stack_align = 16;
  b.strtab_flags = 0;
  b.create_got_plt = 1;
  b.plt_readonly = 1;
  b.plt_alignment = 4;
  b.supports_gc_sections = 1;
  b.got_plt_refcounting = 1;
  b.define_got_symbol = 1;
  b.create_dynbss = 1;
  b.exec_stack_default = 1;
  b.caches_raw_size = 1;
  b.protected_data_external = 1;
  return b;
}

// Solaris objects copy no special section fields.
inline bool copy_solaris_special_section_fields(const kel *, kel *,
                                                const elf_shdr *, elf_shdr *) {
  return false;
}

// B as the Solaris flavour: string tables flagged as strings, a PLT symbol
// defined, and TLS aligned to TLS_ALIGNMENT.
constexpr kel_elf_backend_data solaris(kel_elf_backend_data b,
                                       unsigned tls_alignment) {
  b.copy_special_section_fields = copy_solaris_special_section_fields;
  b.static_tls_alignment = tls_alignment;
  b.strtab_flags = SHF_STRINGS;
  b.define_plt_symbol = 1;
  return b;
}

}  // namespace kel_x86

#endif  // KEL_X86_ELF_X86_BASE_H
