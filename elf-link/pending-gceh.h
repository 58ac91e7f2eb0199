// Stand-in until the real definitions land.
#ifndef KEL_ELF_LINK_PENDING_GCEH_H
#define KEL_ELF_LINK_PENDING_GCEH_H

#if __has_include("elf-link/gc.h")
#include "elf-link/gc.h"
#else
#define KEL_ELF_LINK_PENDING_GCEH 1

#include "elf-link/elf-link.h"

struct kel_elf_reloc_cookie {
  elf_rela *first_rel;
  elf_rela *rel;
  elf_rela *rel_end;
  elf_sym *local_syms;
  kel *obj;
  unsigned long local_count;
  unsigned long first_global;
  kel_elf_link_hash_entry **sym_hashes;
  int r_sym_shift;
  bool bad_symtab;
};

typedef bool (*kel_elf_reloc_deleted_fn)(kel_vma offset, void *cookie);

extern "C" {
bool _kel_elf_maybe_strip_eh_frame_hdr(kel_link_info *info);
void _kel_elf_parse_eh_frame(kel *obj, kel_link_info *info, kel_section *sec,
                             kel_elf_reloc_cookie *cookie);
bool _kel_elf_discard_section_eh_frame(
    kel *obj, kel_link_info *info, kel_section *sec,
    kel_elf_reloc_deleted_fn reloc_symbol_deleted_p,
    kel_elf_reloc_cookie *cookie);
bool _kel_elf_discard_section_eh_frame_hdr(kel *out_obj, kel_link_info *info);
bool _kel_elf_end_eh_frame_parsing(kel_link_info *info);
bool kel_elf_reloc_symbol_deleted_p(kel_vma offset, void *cookie);
}

namespace kel_elf_link {
bool init_reloc_cookie(kel_elf_reloc_cookie *cookie, kel_link_info *info,
                       kel *obj);
void fini_reloc_cookie(kel_elf_reloc_cookie *cookie, kel *obj);
bool init_reloc_cookie_for_section(kel_elf_reloc_cookie *cookie,
                                   kel_link_info *info, kel_section *sec);
void fini_reloc_cookie_for_section(kel_elf_reloc_cookie *cookie,
                                   kel_section *sec);
}  // namespace kel_elf_link

#endif
#endif  // KEL_ELF_LINK_PENDING_GCEH_H
