// What a linking client asks about the shared objects of a link: the
// DT_NEEDED and run-path lists collected while symbols were added, the
// soname of one shared object, how it came into the link, and the
// DT_NEEDED names of a shared object read straight from its ".dynamic".
#include "core/heap.h"
#include "core/link/link-internal.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

bool is_elf_object(const kel *obj) {
  return obj != nullptr && obj->target->flavour == kel_flavour_elf &&
         obj->format == kel_format_object && obj->format_data != nullptr;
}

}  // namespace

extern "C" {

KEL_API void kel_elf_set_dt_needed_name(kel *obj, const char *name) {
  if (is_elf_object(obj)) kel_elf_tdata(obj)->needed_name = name;
}

KEL_API unsigned int kel_elf_get_dyn_lib_class(kel *obj) {
  return is_elf_object(obj) ? kel_elf_tdata(obj)->library_class : 0;
}

KEL_API void kel_elf_set_dyn_lib_class(kel *obj, unsigned int lib_class) {
  if (is_elf_object(obj)) kel_elf_tdata(obj)->library_class = lib_class;
}

KEL_API kel_link_needed_list *kel_elf_get_needed_list(kel *,
                                                      kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  return htab != nullptr ? htab->needed : nullptr;
}

KEL_API kel_link_needed_list *kel_elf_get_runpath_list(kel *,
                                                       kel_link_info *info) {
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  return htab != nullptr ? htab->runpath : nullptr;
}

KEL_API const char *kel_elf_get_dt_soname(kel *obj) {
  return is_elf_object(obj) ? kel_elf_tdata(obj)->needed_name : nullptr;
}

KEL_API bool kel_elf_get_kel_needed_list(kel *obj,
                                         kel_link_needed_list **pneeded) {
  *pneeded = nullptr;
  if (!is_elf_object(obj)) return true;
  kel_section *s = kel_get_section_by_name(obj, ".dynamic");
  if (s == nullptr || s->size == 0) return true;
  const kel_elf_section_data *esd = kel_elf_section_data_of(s);
  if (esd == nullptr || esd->this_idx <= 0) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  if (!kel_link::plausible_section_size(obj, s)) return false;
  uint8_t *raw = nullptr;
  if (!kel_malloc_and_get_section(obj, s, &raw)) {
    free(raw);
    return false;
  }
  kel_heap_ptr<uint8_t> dynbuf(raw);
  const unsigned int strindex = esd->this_hdr.sh_link;
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  const uint64_t entsize = si->sizeof_dyn;
  // The walk ends at DT_NULL or at the last whole entry.
  for (uint64_t off = 0; entsize != 0 && off + entsize <= s->size;
       off += entsize) {
    elf_dyn dyn{};
    si->swap_dyn_in(obj, dynbuf.get() + off, &dyn);
    if (dyn.d_tag == DT_NULL) break;
    if (dyn.d_tag != DT_NEEDED) continue;
    const char *name =
        dyn.d_val > UINT32_MAX
            ? nullptr
            : kel_elf_string_from_elf_section(
                  obj, strindex, static_cast<unsigned int>(dyn.d_val));
    if (name == nullptr) {
      kel_set_error(kel_error_bad_value);
      return false;
    }
    auto *node = static_cast<kel_link_needed_list *>(
        kel_alloc(obj, sizeof(kel_link_needed_list)));
    if (node == nullptr) return false;
    node->by = obj;
    node->name = name;
    node->next = *pneeded;
    *pneeded = node;
  }
  return true;
}

}  // extern "C"
