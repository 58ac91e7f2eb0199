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
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-base.h"
#include "x86/elf-x86-reloc.h"
#include "kel/elf-link.h"
#include "kel/elf-x86.h"

// Builds the ELF back-end records of the i386 family at compile time, together with the small
// hooks they point to. A shared base record takes the common x86 settings and adds the i386
// linker, relocation and core-note hooks. Each flavour copies that base by value and then
// overrides what differs, so an edit to the base reaches every flavour that doesn't replace the
// field. The object hooks run later through the records and set the architecture and machine of an
// object.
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
  // The name is tested for null before the comparison; other sections keep the header type they
  // came with.
  if (sec->name != nullptr && std::strcmp(sec->name, ".reloc") == 0)
    hdr->sh_type = SHT_PROGBITS;
  return true;
}

// Core notes (x86/elf32-i386-core.cpp).
bool elf_i386_grok_prstatus(kel *obj, elf_note *note);
bool elf_i386_grok_psinfo(kel *obj, elf_note *note);
// Defined in x86/elf-x86-write.cpp, where it forwards to the generic header finishing.
void elf_i386_fbsd_post_process_headers(kel *obj, kel_link_info *info);

namespace {

// Layers the i386 settings over common_base, which itself overrides the generic record; a later
// assignment wins, so these lines must follow that call.
constexpr kel_elf_backend_data i386_base() {
  kel_elf_backend_data b = kel_x86::common_base(kel_elf::generic_backend(
      &_kel_elf32_size_info, elf_i386_info_to_howto_rel,
      elf_i386_info_to_howto_rel));
  // REL relocations only.
  b.may_use_rela = 0;
  b.default_use_rela = 0;
  b.rela_for_plt_and_copy = 0;
  b.target_id = KEL_ELF_I386_ELF_DATA;
  b.em_machine = EM_386;
  // One value serves all three page sizes, 0x1000 or 4096 bytes; flavours with larger pages have
  // to replace all three together.
  b.maxpagesize = b.minpagesize = b.commonpagesize = 0x1000;
  b.info_to_howto = elf_i386_info_to_howto_rel;
  b.info_to_howto_rel = elf_i386_info_to_howto_rel;
  b.fake_sections = elf_i386_fake_sections;
  b.grok_prstatus = elf_i386_grok_prstatus;
  b.grok_psinfo = elf_i386_grok_psinfo;
  b.size_info = &_kel_elf32_size_info;
  // Three reserved GOT words of 4 bytes each, 3 * 4 = 12.
  b.got_header_size = 12;
  b.may_use_rel = 1;
  // The linker: table, scan, adjustment, sizing, relocation, finishing.
  b.arch_data = &elf_i386_arch_bed;
  // These hooks work on the same link state and belong together: reference counts gathered by the
  // scan become offsets during sizing, and relocation and finishing then read them as offsets.
  b.create_dynamic_sections = elf_i386_create_dynamic_sections;
  b.copy_indirect_symbol = elf_i386_copy_indirect_symbol;
  b.check_relocs = elf_i386_check_relocs;
  b.adjust_dynamic_symbol = elf_i386_adjust_dynamic_symbol;
  b.always_size_sections = elf_i386_always_size_sections;
  b.size_dynamic_sections = elf_i386_size_dynamic_sections;
  b.relocate_section = elf_i386_relocate_section;
  b.finish_dynamic_symbol = elf_i386_finish_dynamic_symbol;
  b.finish_dynamic_sections = elf_i386_finish_dynamic_sections;
  b.output_arch_local_syms = elf_i386_output_arch_local_syms;
  b.emit_relocs = _kel_elf_link_output_relocs;
  // Symbol hooks: ".gnu.hash" membership, GC marks, undefined weak
  // symbols and the classes of dynamic relocations.
  b.hash_symbol = elf_i386_hash_symbol;
  b.gc_mark_hook = elf_i386_gc_mark_hook;
  b.fixup_symbol = elf_i386_fixup_symbol;
  b.reloc_type_class = elf_i386_reloc_type_class;
  return b;
}

constexpr kel_elf_backend_data i386_fbsd() {
  kel_elf_backend_data b = i386_base();
  b.ei_osabi = ELFOSABI_FREEBSD;
  b.post_process_headers = elf_i386_fbsd_post_process_headers;
  return b;
}

constexpr kel_elf_backend_data i386_sol2() {
  // The 8 replaces the static TLS alignment of 1 set by common_base.
  return kel_x86::solaris(i386_base(), 8);
}

constexpr kel_elf_backend_data i386_nacl() {
  kel_elf_backend_data b = i386_base();
  // 64 KiB pages, 16 times the base's 0x1000.
  b.maxpagesize = b.minpagesize = b.commonpagesize = 0x10000;
  b.object_p = elf32_i386_nacl_elf_object_p;
  b.plt_alignment = 5;
  // Replaces the plain i386 data set by the base, so the linker hooks inherited from the base find
  // this flavour's data through the record.
  b.arch_data = &elf_i386_nacl_arch_bed;
  b.final_write_processing = nacl_final_write_processing;
  b.modify_segment_map = nacl_modify_segment_map;
  b.modify_program_headers = nacl_modify_program_headers;
  return b;
}

constexpr kel_elf_backend_data i386_vxworks() {
  kel_elf_backend_data b = i386_base();
  b.maxpagesize = b.minpagesize = b.commonpagesize = 0x10000;
  b.define_plt_symbol = 1;
  // Undoes the choice made in common_base, which lets relocations be linked across the x86 targets
  // of a class.
  b.relocs_compatible = _kel_elf_default_relocs_compatible;
  b.arch_data = &elf_i386_vxworks_arch_bed;
  b.add_symbol_hook = elf_vxworks_add_symbol_hook;
  b.link_output_symbol_hook = elf_vxworks_link_output_symbol_hook;
  // Takes the place of the generic relocation output that the base installed.
  b.emit_relocs = elf_vxworks_emit_relocs;
  b.final_write_processing = elf_vxworks_final_write_processing;
  return b;
}

constexpr kel_elf_backend_data iamcu() {
  kel_elf_backend_data b = i386_base();
  // The architecture here has to agree with the one elf32_iamcu_elf_object_p sets on an object;
  // the linker hooks and page sizes stay those of i386.
  b.arch = kel_arch_iamcu;
  b.em_machine = EM_IAMCU;
  b.object_p = elf32_iamcu_elf_object_p;
  return b;
}

}  // namespace

// With constinit the records are complete before any dynamic initialisation runs, yet they remain
// writable. Each is its own copy, so changing the page size in one leaves the others as they were.
constinit kel_elf_backend_data elf32_i386_bed = i386_base();
constinit kel_elf_backend_data elf32_i386_fbsd_bed = i386_fbsd();
constinit kel_elf_backend_data elf32_i386_sol2_bed = i386_sol2();
constinit kel_elf_backend_data elf32_i386_nacl_bed = i386_nacl();
constinit kel_elf_backend_data elf32_i386_vxworks_bed = i386_vxworks();
constinit kel_elf_backend_data elf32_iamcu_bed = iamcu();
