// Small operations of the ELF linker: the generic common-symbol and GOT
// fillers of the back-end record, copying a symbol's type between link
// entries, moving symbols defined in merged sections, the dynamic
// relocation sections of input sections, and the local-symbol values and
// output offsets that relocations see.
#include <cstring>

#include "elf-link/elf-link.h"
#include "elf-link/local-symbol.h"

using namespace kel_elf_link;

namespace {

bool is_elf(const kel *obj) {
  return obj != nullptr && obj->target->flavour == kel_flavour_elf &&
         obj->format_data != nullptr;
}

}  // namespace

extern "C" {

// ---- Common symbols and the GOT entry size ----

KEL_API bool _kel_elf_common_definition(elf_sym *sym) {
  return sym->st_shndx == SHN_COMMON;
}

KEL_API unsigned int _kel_elf_common_section_index(kel_section *) {
  return SHN_COMMON;
}

KEL_API kel_section *_kel_elf_common_section(kel_section *) {
  return kel_com_section_ptr;
}

KEL_API kel_vma _kel_elf_default_got_elt_size(kel *out_obj, kel_link_info *,
                                              kel_elf_link_hash_entry *,
                                              kel *, unsigned long) {
  return kel_elf_get_backend_data(out_obj)->size_info->arch_size / 8;
}

// ---- Link entries ----

KEL_API void _kel_elf_copy_link_hash_symbol_type(kel *obj,
                                                 kel_link_hash_entry *hdest,
                                                 kel_link_hash_entry *hsrc) {
  kel_elf_link_hash_entry *dst = elf_entry(hdest);
  const kel_elf_link_hash_entry *src = elf_entry(hsrc);
  dst->elf_type = src->elf_type;
  dst->target_internal = src->target_internal;
  elf_sym sym{};
  sym.st_other = src->st_other;
  elf_merge_st_other(obj->target, dst, &sym, 0, true, false);
}

KEL_API bool _kel_elf_link_sec_merge_syms(kel_elf_link_hash_entry *h,
                                          void *data) {
  kel *out_obj = static_cast<kel *>(data);
  if (!is_defined(h)) return true;
  kel_section *sec = h->root.u.def.section;
  if (sec == nullptr || (sec->flags & KEL_SEC_MERGE) == 0 ||
      sec->info_kind != 2 || kel_elf_section_data_of(sec) == nullptr)
    return true;
  h->root.u.def.value = _kel_merged_section_offset(
      out_obj, &h->root.u.def.section,
      kel_elf_section_data_of(sec)->section_info, h->root.u.def.value);
  return true;
}

KEL_API bool _kel_elf_link_hash_fixup_symbol(kel_link_info *info,
                                             kel_elf_link_hash_entry *h) {
  if (info->output_kind == KEL_LINK_OUTPUT_PIE && h->dynamic_index == -1 &&
      h->root.type == kel_link_hash_undefweak)
    return kel_elf_link_record_dynamic_symbol(info, h);
  return true;
}

// ---- Dynamic relocation sections of input sections ----

KEL_API kel_section *_kel_elf_get_dynamic_reloc_section(kel *obj,
                                                        kel_section *sec,
                                                        bool is_rela) {
  kel_elf_section_data *esd = kel_elf_section_data_of(sec);
  if (esd == nullptr) return nullptr;
  if (esd->dynamic_reloc_section != nullptr) return esd->dynamic_reloc_section;
  const char *name = get_dynamic_reloc_section_name(obj, sec->name, is_rela);
  if (name == nullptr) return nullptr;
  kel_section *reloc = kel_get_linker_section(obj, name);
  if (reloc != nullptr) esd->dynamic_reloc_section = reloc;
  return reloc;
}

KEL_API kel_section *_kel_elf_make_dynamic_reloc_section(
    kel_section *sec, kel *dynobj, unsigned int alignment, kel *name_obj,
    bool is_rela) {
  kel_elf_section_data *esd = kel_elf_section_data_of(sec);
  if (esd == nullptr || !is_elf(dynobj)) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  if (esd->dynamic_reloc_section != nullptr) return esd->dynamic_reloc_section;
  const char *name =
      get_dynamic_reloc_section_name(name_obj, sec->name, is_rela);
  if (name == nullptr) return nullptr;
  kel_section *reloc = kel_get_linker_section(dynobj, name);
  if (reloc == nullptr) {
    uint32_t flags = KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY |
                     KEL_SEC_IN_MEMORY | KEL_SEC_LINKER_CREATED;
    if ((sec->flags & KEL_SEC_ALLOC) != 0)
      flags |= KEL_SEC_ALLOC | KEL_SEC_LOAD;
    reloc = kel_make_section_anyway_with_flags(dynobj, name, flags);
    if (reloc != nullptr) {
      // The type follows the record form asked for, not the name.
      if (kel_elf_section_data_of(reloc) != nullptr)
        kel_elf_section_data_of(reloc)->this_hdr.sh_type =
            is_rela ? SHT_RELA : SHT_REL;
      reloc->alignment_power = alignment;
    }
  }
  esd->dynamic_reloc_section = reloc;
  return reloc;
}

// ---- What relocations see of local symbols and section offsets ----

KEL_API kel_vma _kel_elf_rela_local_sym(kel *out_obj, elf_sym *sym,
                                        kel_section **psec, elf_rela *rel) {
  return rela_local_sym(out_obj, sym, psec, rel);
}

KEL_API kel_vma _kel_elf_rel_local_sym(kel *obj, elf_sym *sym,
                                       kel_section **psec, kel_vma addend) {
  return rel_local_sym(obj, sym, psec, addend);
}

KEL_API kel_vma _kel_elf_section_offset(kel *out_obj, kel_link_info *info,
                                        kel_section *sec, kel_vma offset) {
  switch (sec->info_kind) {
    case 1:
      return _kel_stab_section_offset(
          sec, kel_elf_section_data_of(sec) != nullptr
                   ? kel_elf_section_data_of(sec)->section_info
                   : nullptr,
          offset);
    case 3:
      return _kel_elf_eh_frame_section_offset(out_obj, info, sec, offset);
    default:
      break;
  }
  if ((sec->flags & KEL_SEC_ELF_REVERSE_COPY) == 0) return offset;
  // The words of the section are written in reverse order: an offset maps
  // to its mirror.  A place that is not inside the section's last whole
  // word has no mirror; it is dropped like a deleted entry.
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(sec->owner);
  const uint64_t word = bed->size_info->arch_size / 8;
  const unsigned int opb = kel_octets_per_byte(sec->owner);
  if (sec->size < word || opb == 0) return ~kel_vma{0};
  const uint64_t last = (sec->size - word) / opb;
  if (offset > last) return ~kel_vma{0};
  return last - offset;
}

}  // extern "C"
