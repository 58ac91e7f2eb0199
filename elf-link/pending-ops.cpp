// Stand-in until the real definitions land.
#include <cstring>

#include "elf-link/elf-link.h"
#include "elf-link/pending-ops.h"
#include "kel/section.h"

using namespace kel_elf_link;

extern "C" bool _kel_elf_create_ifunc_sections(kel *obj, kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  if (htab->ifunc_reloc_section != nullptr || htab->ifunc_plt_section != nullptr)
    return true;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const uint32_t flags = bed->dynamic_section_flags;
  const uint32_t align = bed->size_info->log_file_align;
  if (pic_output(info)) {
    kel_section *s = kel_make_section_with_flags(
        obj, bed->rela_for_plt_and_copy ? ".rela.ifunc" : ".rel.ifunc",
        flags | KEL_SEC_READONLY);
    if (s == nullptr) return false;
    s->alignment_power = align;
    htab->ifunc_reloc_section = s;
    return true;
  }
  uint32_t pltflags = flags | KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_CODE;
  if (bed->plt_readonly) pltflags |= KEL_SEC_READONLY;
  kel_section *s = kel_make_section_with_flags(obj, ".iplt", pltflags);
  if (s == nullptr) return false;
  s->alignment_power = bed->plt_alignment;
  htab->ifunc_plt_section = s;
  s = kel_make_section_with_flags(
      obj, bed->rela_for_plt_and_copy ? ".rela.iplt" : ".rel.iplt",
      flags | KEL_SEC_READONLY);
  if (s == nullptr) return false;
  s->alignment_power = align;
  htab->ifunc_plt_reloc_section = s;
  s = kel_make_section_with_flags(
      obj, bed->create_got_plt ? ".igot.plt" : ".igot", flags);
  if (s == nullptr) return false;
  s->alignment_power = align;
  htab->ifunc_got_section = s;
  return true;
}

extern "C" bool _kel_elf_allocate_ifunc_dyn_relocs(
    kel_link_info *info, kel_elf_link_hash_entry *h, kel_elf_dyn_relocs **head,
    bool *readonly, unsigned int plt_entry_size, unsigned int plt_header_size,
    unsigned int got_entry_size, bool avoid_plt) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr) return false;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(info->output);
  bool use_plt = !avoid_plt || h->plt.refcount > 0;
  bool need_dynreloc = !use_plt || pic_output(info);
  if (!pic_output(info) && use_plt &&
      (h->dynamic_index != -1 || info->export_all_dynamic) &&
      h->pointer_equality) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  bool counted = false;
  if (need_dynreloc && h->referenced_regular) {
    for (kel_elf_dyn_relocs *p = *head; p != nullptr; p = p->next)
      if (p->count != 0) {
        h->non_got_reference = 1;
        counted = true;
        if (p->pc_count != 0) {
          use_plt = true;
          need_dynreloc = pic_output(info);
          break;
        }
      }
  }
  if (!counted) {
    if (h->plt.refcount <= 0 && h->got.refcount <= 0) {
      h->got = htab->init_got_offset;
      h->plt = htab->init_plt_offset;
      *head = nullptr;
      return true;
    }
  }
  const uint64_t relsize = bed->rela_for_plt_and_copy
                               ? bed->size_info->sizeof_rela
                               : bed->size_info->sizeof_rel;
  kel_section *plt, *gotplt, *relplt;
  if (htab->plt_section != nullptr) {
    plt = htab->plt_section;
    gotplt = htab->got_plt_section;
    relplt = htab->plt_reloc_section;
    if (plt->size == 0 && use_plt) plt->size = plt_header_size;
  } else {
    plt = htab->ifunc_plt_section;
    gotplt = htab->ifunc_got_section;
    relplt = htab->ifunc_plt_reloc_section;
  }
  if (use_plt) {
    if (plt == nullptr || gotplt == nullptr || relplt == nullptr) return false;
    h->plt.offset = plt->size;
    plt->size += plt_entry_size;
    gotplt->size += got_entry_size;
    relplt->size += relsize;
    relplt->reloc_count++;
  }
  bool ro = false;
  if (!need_dynreloc || !h->non_got_reference) {
    *head = nullptr;
  } else {
    uint64_t sum = 0;
    for (kel_elf_dyn_relocs *p = *head; p != nullptr; p = p->next) {
      sum += p->count;
      if (p->sec->output_section != nullptr &&
          (p->sec->output_section->flags & KEL_SEC_READONLY) != 0)
        ro = true;
    }
    kel_section *target = pic_output(info) ? htab->ifunc_reloc_section
                          : htab->plt_section != nullptr
                              ? htab->got_reloc_section
                              : relplt;
    if (target != nullptr) {
      target->size += sum * relsize;
      if (target == relplt) target->reloc_count += sum;
    }
  }
  if (readonly != nullptr) *readonly = ro;
  if (use_plt &&
      (h->got.refcount <= 0 ||
       (pic_output(info) && (h->dynamic_index == -1 || h->forced_local)) ||
       (!pic_output(info) && !h->pointer_equality) ||
       info->output_kind == KEL_LINK_OUTPUT_PIE ||
       htab->got_section == nullptr)) {
    h->got.offset = ~uint64_t{0};
  } else {
    if (!use_plt) h->plt.offset = ~uint64_t{0};
    if (h->got.refcount <= 0) {
      h->got.offset = ~uint64_t{0};
    } else {
      h->got.offset = htab->got_section->size;
      htab->got_section->size += got_entry_size;
      if (need_dynreloc) {
        kel_section *r =
            htab->plt_section != nullptr ? htab->got_reloc_section : relplt;
        if (r != nullptr) {
          r->size += relsize;
          r->reloc_count++;
        }
      }
    }
  }
  return true;
}

extern "C" kel_section *_kel_elf_make_dynamic_reloc_section(
    kel_section *sec, kel *dynobj, unsigned int alignment, kel *name_obj,
    bool is_rela) {
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  if (d == nullptr) return nullptr;
  if (d->dynamic_reloc_section != nullptr) return d->dynamic_reloc_section;
  const char *prefix = is_rela ? ".rela" : ".rel";
  const size_t len = strlen(prefix) + strlen(sec->name) + 1;
  char *name = static_cast<char *>(kel_alloc(name_obj, len));
  if (name == nullptr) return nullptr;
  strcpy(name, prefix);
  strcat(name, sec->name);
  kel_section *s = kel_get_linker_section(dynobj, name);
  if (s == nullptr) {
    uint32_t flags = KEL_SEC_HAS_CONTENTS | KEL_SEC_READONLY |
                     KEL_SEC_IN_MEMORY | KEL_SEC_LINKER_CREATED;
    if ((sec->flags & KEL_SEC_ALLOC) != 0) flags |= KEL_SEC_ALLOC | KEL_SEC_LOAD;
    s = kel_make_section_anyway_with_flags(dynobj, name, flags);
    if (s != nullptr) {
      kel_elf_section_data *sd = kel_elf_section_data_of(s);
      if (sd != nullptr) sd->this_hdr.sh_type = is_rela ? SHT_RELA : SHT_REL;
      s->alignment_power = alignment;
    }
  }
  d->dynamic_reloc_section = s;
  return s;
}
