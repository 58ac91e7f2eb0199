// The building blocks of ELF target vectors and ELF back-end records:
// the generic back-end record of a class, the constants and the slots
// every ELF vector of a class takes.  The generic vectors and the x86
// vectors are made from them and override only what their format changes.
#ifndef KEL_ELF_ELF_VECTOR_H
#define KEL_ELF_ELF_VECTOR_H

#include "core/archive/archive.h"
#include "core/stubs.h"
#include "core/target-defaults.h"
#include "elf/elfcode.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-link.h"
#include "kel/error.h"

// The generic back-end records of the two classes (writable: the
// page-size setters change them).
extern kel_elf_backend_data elf64_generic_bed;
extern kel_elf_backend_data elf32_generic_bed;

// ---- Back-end records and vectors ----
namespace kel_elf {

// The generic back-end record of the class whose record is SIZE_INFO.
// The linker's slots hold its generic fillers; a slot that is still null
// is read by every caller as the generic rule.
constexpr kel_elf_backend_data generic_backend(
    const kel_elf_size_info *size_info,
    void (*info_to_howto)(kel *, kel_reloc_entry *, elf_rela *),
    void (*info_to_howto_rel)(kel *, kel_reloc_entry *, elf_rela *)) {
  kel_elf_backend_data b{};
  b.arch = kel_arch_unknown;
  b.target_id = KEL_ELF_GENERIC_ELF_DATA;
  b.em_machine = EM_NONE;
  b.ei_osabi = ELFOSABI_NONE;
  b.maxpagesize = 1;
  b.minpagesize = 1;
  b.commonpagesize = 1;
  b.dynamic_section_flags = KEL_SEC_HAS_CONTENTS | KEL_SEC_IN_MEMORY |
                            KEL_SEC_LINKER_CREATED | KEL_SEC_ALLOC |
                            KEL_SEC_LOAD;
  b.info_to_howto = info_to_howto;
  b.info_to_howto_rel = info_to_howto_rel;
  b.section_from_shdr = _kel_elf_make_section_from_shdr;
  b.get_sec_type_attr = _kel_elf_get_sec_type_attr;
  // The ELF linker's generic rules.
  b.archive_symbol_lookup = _kel_elf_archive_symbol_lookup;
  b.omit_section_dynsym = _kel_elf_link_omit_section_dynsym;
  b.relocs_compatible = _kel_elf_default_relocs_compatible;
  b.notice_as_needed = _kel_elf_notice_as_needed;
  b.init_index_section =
      kel_stub<decltype(kel_elf_backend_data::init_index_section)>::void_;
  b.copy_indirect_symbol = _kel_elf_link_hash_copy_indirect;
  b.hide_symbol = _kel_elf_link_hash_hide_symbol;
  b.hash_symbol = _kel_elf_hash_symbol;
  b.common_definition = _kel_elf_common_definition;
  b.common_section_index = _kel_elf_common_section_index;
  b.common_section = _kel_elf_common_section;
  b.got_elt_size = _kel_elf_default_got_elt_size;
  b.gc_keep = _kel_elf_gc_keep;
  b.gc_mark_dynamic_ref = kel_elf_gc_mark_dynamic_ref_symbol;
  b.gc_mark_hook = _kel_elf_gc_mark_hook;
  b.gc_mark_extra_sections = _kel_elf_gc_mark_extra_sections;
  b.eh_frame_address_size = _kel_elf_eh_frame_address_size;
  b.can_make_relative = _kel_elf_can_make_relative;
  b.can_make_lsda_relative = _kel_elf_can_make_relative;
  b.encode_eh_address = _kel_elf_encode_eh_address;
  b.post_process_headers = _kel_elf_post_process_headers;
  b.reloc_type_class = _kel_elf_reloc_type_class;
  b.action_discarded = _kel_elf_default_action_discarded;
  b.is_function_type = _kel_elf_is_function_type;
  b.maybe_function_sym = _kel_elf_maybe_function_sym;
  b.slurp_secondary_reloc_section = _kel_elf_slurp_secondary_reloc_section;
  b.symbol_section_index = _kel_elf_symbol_section_index;
  b.init_secondary_reloc_section = _kel_elf_init_secondary_reloc_section;
  b.write_secondary_reloc_section = _kel_elf_write_secondary_reloc_section;
  b.copy_special_section_fields = _kel_elf_copy_special_section_fields;
  b.get_reloc_section = _kel_elf_get_reloc_section;
  b.link_order_error_handler = _kel_default_error_handler;
  b.size_info = size_info;
  // Core files and images from memory.
  b.section_from_phdr = _kel_elf_make_section_from_phdr;
  b.kel_from_remote_memory = size_info == &_kel_elf64_size_info
                                 ? _kel_elf64_kel_from_remote_memory
                                 : _kel_elf32_kel_from_remote_memory;
  b.obj_attrs_section_type = SHT_GNU_ATTRIBUTES;
  b.static_tls_alignment = 1;
  b.stack_align = 16;
  // Flag word 0x2c2038.
  b.may_use_rela = 1;
  b.default_use_rela = 1;
  b.rela_for_plt_and_copy = 1;
  b.plt_alignment = 2;
  b.define_got_symbol = 1;
  b.create_dynbss = 1;
  b.exec_stack_default = 1;
  return b;
}

// What every ELF vector supports: the dynamic-object flag, compression
// (also of the ELF header) and the conversions of common symbols.
inline constexpr uint32_t elf_file_flags =
    kel_object_file_flags | KEL_FLAG_DYNAMIC | KEL_FLAG_COMPRESS |
    KEL_FLAG_DECOMPRESS | KEL_FLAG_COMPRESS_ELF_HEADER |
    KEL_FLAG_CONVERT_ELF_COMMON | KEL_FLAG_ELF_COMMON_TYPE;
static_assert(elf_file_flags == 0xec1ffu);
inline constexpr uint32_t elf_section_flags =
    KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_RELOC | KEL_SEC_READONLY |
    KEL_SEC_CODE | KEL_SEC_DATA | KEL_SEC_HAS_CONTENTS | KEL_SEC_DEBUGGING |
    KEL_SEC_EXCLUDE | kel_sec_spare_0x10000 | KEL_SEC_SMALL_DATA |
    KEL_SEC_MERGE | KEL_SEC_STRINGS | KEL_SEC_GROUP;
static_assert(elf_section_flags == 0x3c1a13fu);

// The constants of an ELF vector named NAME with both byte orders ORDER.
constexpr kel_target_constants elf_constants(const char *name, kel_endian order,
                                             uint8_t priority) {
  return {.name = name,
          .flavour = kel_flavour_elf,
          .data_byte_order = order,
          .header_byte_order = order,
          .supported_file_flags = elf_file_flags,
          .supported_section_flags = elf_section_flags,
          .leading_char = 0,
          .archive_pad_char = '/',
          .archive_name_max = 15,
          .recognition_priority = priority};
}

// The slots every ELF vector of class C (kel_elf::Elf32 / Elf64) takes,
// over the core's defaults and the SysV/COFF archive slots.
template <class C>
constexpr kel_target elf_vector(const kel_target_constants &c,
                                const kel_elf_backend_data *bed,
                                const kel_target *twin) {
  constexpr bool is64 = C::bits == 64;
  kel_target t = kel_with_coff_archive_slots(kel_target_from_defaults(c));
  t.check_format[kel_format_object] =
      is64 ? kel_elf64_object_p : kel_elf32_object_p;
  t.set_format[kel_format_object] = kel_elf_make_object;
  t.set_format[kel_format_core] = kel_elf_mkcorefile;
  // Core files.
  t.check_format[kel_format_core] =
      is64 ? kel_elf64_core_file_p : kel_elf32_core_file_p;
  t.core_file_failing_command = is64 ? kel_elf64_core_file_failing_command
                                     : kel_elf32_core_file_failing_command;
  t.core_file_failing_signal = is64 ? kel_elf64_core_file_failing_signal
                                    : kel_elf32_core_file_failing_signal;
  t.core_matches_executable_p = is64
                                    ? kel_elf64_core_file_matches_executable_p
                                    : kel_elf32_core_file_matches_executable_p;
  t.core_file_pid = is64 ? kel_elf64_core_file_pid : kel_elf32_core_file_pid;
  t.write_contents[kel_format_object] = _kel_elf_write_object_contents;
  t.write_contents[kel_format_core] = _kel_elf_write_corefile_contents;
  t.set_section_contents = _kel_elf_set_section_contents;
  t.sizeof_headers = _kel_elf_sizeof_headers;
  t.copy_private_kel_data = _kel_elf_copy_private_kel_data;
  t.init_private_section_data = _kel_elf_init_private_section_data;
  t.copy_private_section_data = _kel_elf_copy_private_section_data;
  t.copy_private_symbol_data = _kel_elf_copy_private_symbol_data;
  t.copy_private_header_data = _kel_elf_copy_private_header_data;
  t.new_section_hook = _kel_elf_new_section_hook;
  t.close_and_cleanup = _kel_elf_close_and_cleanup;

  t.get_symtab_upper_bound = _kel_elf_get_symtab_upper_bound;
  t.canonicalize_symtab = _kel_elf_canonicalize_symtab;
  t.make_empty_symbol = _kel_elf_make_empty_symbol;
  t.print_symbol = kel_elf_print_symbol;
  t.print_private_kel_data = _kel_elf_print_private_kel_data;
  t.get_symbol_info = _kel_elf_get_symbol_info;
  t.get_symbol_version_string = _kel_elf_get_symbol_version_string;
  t.is_local_label_name = _kel_elf_is_local_label_name;
  t.get_lineno = _kel_elf_get_lineno;
  t.find_nearest_line = _kel_elf_find_nearest_line;
  t.find_line = _kel_elf_find_line;
  t.find_inliner_info = _kel_elf_find_inliner_info;

  t.get_reloc_upper_bound = _kel_elf_get_reloc_upper_bound;
  t.canonicalize_reloc = _kel_elf_canonicalize_reloc;
  t.set_arch_mach = _kel_elf_set_arch_mach;

  t.is_group_section = kel_elf_is_group_section;
  t.lookup_section_flags = kel_elf_lookup_section_flags;

  t.get_dynamic_symtab_upper_bound = _kel_elf_get_dynamic_symtab_upper_bound;
  t.canonicalize_dynamic_symtab = _kel_elf_canonicalize_dynamic_symtab;
  t.get_synthetic_symtab = _kel_elf_get_synthetic_symtab;
  t.get_dynamic_reloc_upper_bound = _kel_elf_get_dynamic_reloc_upper_bound;
  t.canonicalize_dynamic_reloc = _kel_elf_canonicalize_dynamic_reloc;

  t.endian_twin = twin;
  t.backend_data = bed;
  return t;
}

}  // namespace kel_elf

#endif  // KEL_ELF_ELF_VECTOR_H
