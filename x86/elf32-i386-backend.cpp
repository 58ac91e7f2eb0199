// The ELF back-end records of the i386 family (i386, FreeBSD, Solaris,
// Native Client, VxWorks and IAMCU) and their small hooks.

#include <cstring>

#include "kel/arch.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/error.h"
#include "core/stubs.h"
#include "elf/elf-vector.h"
#include "x86/elf-x86-backend.h"
#include "x86/elf-x86-reloc.h"

bool elf32_iamcu_elf_object_p(kel *obj) {
  (void)kel_default_set_arch_mach(obj, kel_arch_iamcu, kel_mach_i386_iamcu);
  return true;
}

bool elf32_i386_nacl_elf_object_p(kel *obj) {
  (void)kel_default_set_arch_mach(obj, kel_arch_i386, kel_mach_i386_nacl);
  return true;
}

// An output section named ".reloc" is written as ordinary program data.
bool elf_i386_fake_sections(kel *, elf_shdr *hdr, kel_section *sec) {
  if (sec->name != nullptr && std::strcmp(sec->name, ".reloc") == 0)
    hdr->sh_type = SHT_PROGBITS;
  return true;
}

// Core notes (x86/elf32-i386-core.cpp).
bool elf_i386_grok_prstatus(kel *obj, elf_note *note);
bool elf_i386_grok_psinfo(kel *obj, elf_note *note);
void elf_i386_fbsd_post_process_headers(kel *obj, kel_link_info *info);

namespace {

bool elf32_i386_copy_solaris_special_section_fields(const kel *, kel *,
                                                    const elf_shdr *,
                                                    elf_shdr *) {
  return false;
}

constexpr kel_elf_backend_data i386_base() {
  kel_elf_backend_data b = kel_elf::generic_backend(
      &_kel_elf32_size_info, elf_i386_info_to_howto_rel,
      elf_i386_info_to_howto_rel);
  // REL relocations only.
  b.may_use_rela = 0;
  b.default_use_rela = 0;
  b.rela_for_plt_and_copy = 0;
  b.arch = kel_arch_i386;
  b.target_id = KEL_ELF_I386_ELF_DATA;
  b.em_machine = EM_386;
  b.ei_osabi = ELFOSABI_NONE;
  b.maxpagesize = b.minpagesize = b.commonpagesize = 0x1000;
  b.dynamic_section_flags = KEL_SEC_ALLOC | KEL_SEC_LOAD |
                            KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY |
                            KEL_SEC_LINKER_CREATED;
  b.info_to_howto = elf_i386_info_to_howto_rel;
  b.info_to_howto_rel = elf_i386_info_to_howto_rel;
  b.fake_sections = elf_i386_fake_sections;
  b.grok_prstatus = elf_i386_grok_prstatus;
  b.grok_psinfo = elf_i386_grok_psinfo;
  b.omit_section_dynsym =
      kel_stub<decltype(kel_elf_backend_data::omit_section_dynsym)>::true_;
  b.link_order_error_handler = _kel_default_error_handler;
  b.size_info = &_kel_elf32_size_info;
  b.got_header_size = 12;
  b.obj_attrs_section_type = SHT_GNU_ATTRIBUTES;
  b.static_tls_alignment = 1;
  b.stack_align = 16;
  b.strtab_flags = 0;
  b.may_use_rel = 1;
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

constexpr kel_elf_backend_data i386_fbsd() {
  kel_elf_backend_data b = i386_base();
  b.ei_osabi = ELFOSABI_FREEBSD;
  b.post_process_headers = elf_i386_fbsd_post_process_headers;
  return b;
}

constexpr kel_elf_backend_data i386_sol2() {
  kel_elf_backend_data b = i386_base();
  b.copy_special_section_fields =
      elf32_i386_copy_solaris_special_section_fields;
  b.static_tls_alignment = 8;
  b.strtab_flags = SHF_STRINGS;
  b.define_plt_symbol = 1;
  return b;
}

constexpr kel_elf_backend_data i386_nacl() {
  kel_elf_backend_data b = i386_base();
  b.maxpagesize = b.minpagesize = b.commonpagesize = 0x10000;
  b.object_p = elf32_i386_nacl_elf_object_p;
  b.plt_alignment = 5;
  return b;
}

constexpr kel_elf_backend_data i386_vxworks() {
  kel_elf_backend_data b = i386_base();
  b.maxpagesize = b.minpagesize = b.commonpagesize = 0x10000;
  b.define_plt_symbol = 1;
  return b;
}

constexpr kel_elf_backend_data iamcu() {
  kel_elf_backend_data b = i386_base();
  b.arch = kel_arch_iamcu;
  b.em_machine = EM_IAMCU;
  b.object_p = elf32_iamcu_elf_object_p;
  return b;
}

}  // namespace

constinit kel_elf_backend_data elf32_i386_bed = i386_base();
constinit kel_elf_backend_data elf32_i386_fbsd_bed = i386_fbsd();
constinit kel_elf_backend_data elf32_i386_sol2_bed = i386_sol2();
constinit kel_elf_backend_data elf32_i386_nacl_bed = i386_nacl();
constinit kel_elf_backend_data elf32_i386_vxworks_bed = i386_vxworks();
constinit kel_elf_backend_data elf32_iamcu_bed = iamcu();
