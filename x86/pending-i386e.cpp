// Stand-in until the real definitions land.
#include "kel/error.h"
#include "x86/elf-i386-link.h"

bool elf_i386_finish_dynamic_symbol(kel *, kel_link_info *,
                                    kel_elf_link_hash_entry *, elf_sym *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

bool elf_i386_finish_local_dynamic_symbol(void **, kel_link_info *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

bool elf_i386_finish_dynamic_sections(kel *, kel_link_info *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

bool elf_vxworks_create_dynamic_sections(kel *, kel_link_info *,
                                         kel_section **) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

bool elf_vxworks_add_symbol_hook(kel *, kel_link_info *, elf_sym *,
                                 const char **, uint32_t *, kel_section **,
                                 kel_vma *) {
  return true;
}

int elf_vxworks_link_output_symbol_hook(kel_link_info *, const char *,
                                        elf_sym *, kel_section *,
                                        kel_elf_link_hash_entry *) {
  return 1;
}

bool elf_vxworks_emit_relocs(kel *out_obj, kel_section *input_section,
                             elf_shdr *input_rel_hdr, elf_rela *internal_relocs,
                             kel_elf_link_hash_entry **rel_hash) {
  return _kel_elf_link_output_relocs(out_obj, input_section, input_rel_hdr,
                                     internal_relocs, rel_hash);
}

void elf_vxworks_final_write_processing(kel *, bool) {}
