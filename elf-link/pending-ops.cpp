// Stand-in until the real definitions land.
#include "elf-link/pending-ops.h"

#include "core/diag.h"

kel_vma _kel_elf_section_offset(kel *, kel_link_info *, kel_section *sec,
                                kel_vma offset) {
  if (sec->info_kind == 1)
    return _kel_stab_section_offset(sec, kel_elf_section_data_of(sec)->section_info,
                                    offset);
  if ((sec->flags & KEL_SEC_ELF_REVERSE_COPY) != 0) {
    const kel_elf_backend_data *bed = kel_elf_get_backend_data(sec->owner);
    return (sec->size - bed->size_info->arch_size / 8) /
               kel_octets_per_byte(sec->owner) -
           offset;
  }
  return offset;
}

bool eval_symbol(kel_vma *, const char **, kel *, kel_elf_final_link_info *,
                 kel_vma, elf_sym *, size_t, int) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

bool _kel_elf_link_sec_merge_syms(kel_elf_link_hash_entry *h, void *) {
  if ((h->root.type == kel_link_hash_defined ||
       h->root.type == kel_link_hash_defweak) &&
      (h->root.u.def.section->flags & KEL_SEC_MERGE) != 0 &&
      h->root.u.def.section->info_kind == 2) {
    kel_section *sec = h->root.u.def.section;
    h->root.u.def.value = _kel_merged_section_offset(
        sec->owner, &h->root.u.def.section,
        kel_elf_section_data_of(sec)->section_info, h->root.u.def.value);
  }
  return true;
}
