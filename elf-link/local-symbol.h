// What a relocation sees of a local symbol: its value, and for the
// section symbol of a merged section the addend moved to where the
// entity it points to went.  Internal to the library; the exported form
// is _kel_elf_rela_local_sym.
#ifndef KEL_ELF_LINK_LOCAL_SYMBOL_H
#define KEL_ELF_LINK_LOCAL_SYMBOL_H

#include <cstdint>

#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/link.h"
#include "kel/section.h"

namespace kel_elf_link {

// The value of SYM, defined in *PSEC, for relocation REL; a merged
// section's symbol has REL's addend rewritten and *PSEC set to the
// section that holds the entity.
[[gnu::always_inline]] inline kel_vma rela_local_sym(kel *out_obj,
                                                     elf_sym *sym,
                                                     kel_section **psec,
                                                     elf_rela *rel) {
  kel_section *sec = *psec;
  const kel_vma osec_vma =
      sec->output_section != nullptr ? sec->output_section->vma : 0;
  const kel_vma relocation = osec_vma + sec->output_offset + sym->st_value;
  if ((sec->flags & KEL_SEC_MERGE) != 0 &&
      (sym->st_info & 0xf) == STT_SECTION && sec->info_kind == 2 &&
      kel_elf_section_data_of(sec) != nullptr) {
    rel->r_addend = static_cast<int64_t>(_kel_merged_section_offset(
        out_obj, psec, kel_elf_section_data_of(sec)->section_info,
        sym->st_value + static_cast<kel_vma>(rel->r_addend)));
    if (sec != *psec && (sec->flags & KEL_SEC_EXCLUDE) != 0)
      sec->kept_copy = *psec;
    kel_section *now = *psec;
    const kel_vma now_vma =
        now->output_section != nullptr ? now->output_section->vma : 0;
    rel->r_addend = static_cast<int64_t>(
        static_cast<kel_vma>(rel->r_addend) + now_vma + now->output_offset -
        relocation);
  }
  return relocation;
}

// The value of SYM plus ADDEND, ADDEND moved for the section symbol of a
// merged section (*PSEC becomes the section that holds the entity), as a
// REL relocation sees it.
[[gnu::always_inline]] inline kel_vma rel_local_sym(kel *obj, elf_sym *sym,
                                                    kel_section **psec,
                                                    kel_vma addend) {
  kel_section *sec = *psec;
  if (sec->info_kind != 2 || kel_elf_section_data_of(sec) == nullptr)
    return sym->st_value + addend;
  return _kel_merged_section_offset(
      obj, psec, kel_elf_section_data_of(sec)->section_info,
      sym->st_value + addend);
}

}  // namespace kel_elf_link

#endif  // KEL_ELF_LINK_LOCAL_SYMBOL_H
