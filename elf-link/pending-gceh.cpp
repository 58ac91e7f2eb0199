// Stand-in until the real definitions land.
#include "elf-link/pending-gceh.h"

#ifdef KEL_ELF_LINK_PENDING_GCEH
#include <cstdlib>

extern "C" {
bool _kel_elf_maybe_strip_eh_frame_hdr(kel_link_info *) { return true; }
void _kel_elf_parse_eh_frame(kel *, kel_link_info *, kel_section *,
                             kel_elf_reloc_cookie *) {}
bool _kel_elf_discard_section_eh_frame(kel *, kel_link_info *, kel_section *,
                                       kel_elf_reloc_deleted_fn,
                                       kel_elf_reloc_cookie *) {
  return false;
}
bool _kel_elf_discard_section_eh_frame_hdr(kel *, kel_link_info *) {
  return false;
}
bool _kel_elf_end_eh_frame_parsing(kel_link_info *) { return true; }
bool kel_elf_reloc_symbol_deleted_p(kel_vma, void *) { return false; }
}

namespace kel_elf_link {
bool init_reloc_cookie(kel_elf_reloc_cookie *cookie, kel_link_info *, kel *obj) {
  *cookie = kel_elf_reloc_cookie{};
  cookie->obj = obj;
  cookie->r_sym_shift =
      kel_elf_get_backend_data(obj)->size_info->arch_size == 32 ? 8 : 32;
  return true;
}
void fini_reloc_cookie(kel_elf_reloc_cookie *, kel *) {}
bool init_reloc_cookie_for_section(kel_elf_reloc_cookie *cookie,
                                   kel_link_info *info, kel_section *sec) {
  return init_reloc_cookie(cookie, info, sec->owner);
}
void fini_reloc_cookie_for_section(kel_elf_reloc_cookie *, kel_section *) {}
}  // namespace kel_elf_link
#endif
