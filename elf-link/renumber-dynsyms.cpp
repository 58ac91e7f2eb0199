// The final indices of ".dynsym": the section symbols first, then the
// forced-local symbols, the local symbols of inputs, and the global ones.
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

bool omitted(kel *out_obj, kel_link_info *info, kel_section *osec) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out_obj);
  if (bed != nullptr && bed->omit_section_dynsym != nullptr)
    return bed->omit_section_dynsym(out_obj, info, osec);
  return _kel_elf_link_omit_section_dynsym(out_obj, info, osec);
}

struct renumber_state {
  uint64_t *count;
  bool forced_local;  // which of the two passes this is
};

void renumber_entries(kel_link_info *info, uint64_t *count, bool forced_local) {
  renumber_state state{count, forced_local};
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *entry, void *data) {
        auto *s = static_cast<renumber_state *>(data);
        kel_elf_link_hash_entry *h = elf_entry(entry);
        if (bool(h->forced_local) == s->forced_local && h->dynamic_index != -1)
          h->dynamic_index = int64_t(++*s->count);
        return true;
      },
      &state);
}

}  // namespace

extern "C" KEL_API uint64_t _kel_elf_link_renumber_dynsyms(
    kel *out_obj, kel_link_info *info, uint64_t *section_symbol_count) {
  uint64_t n = 0;
  if (section_symbol_count != nullptr) *section_symbol_count = 0;
  kel_elf_link_hash_table *htab = kel_elf_hash_table(info);
  if (htab == nullptr || out_obj == nullptr ||
      out_obj->target->flavour != kel_flavour_elf)
    return 0;

  if (pic_output(info) || htab->relocatable_executable) {
    for (kel_section *s = out_obj->first_section; s != nullptr; s = s->next) {
      kel_elf_section_data *esd = kel_elf_section_data_of(s);
      if (esd == nullptr) continue;
      if ((s->flags & KEL_SEC_ALLOC) != 0 &&
          (s->flags & KEL_SEC_EXCLUDE) == 0 && !omitted(out_obj, info, s))
        esd->dynamic_index = int32_t(++n);
      else
        esd->dynamic_index = 0;
    }
  }
  if (section_symbol_count != nullptr) *section_symbol_count = n;

  renumber_entries(info, &n, true);
  for (kel_elf_local_dynamic_entry *p = htab->local_dynamic_symbols;
       p != nullptr; p = p->next)
    p->dynindx = int64_t(++n);
  htab->local_dynamic_symbol_count = n;
  renumber_entries(info, &n, false);

  htab->dynamic_symbol_count = n + 1;
  return n + 1;
}
