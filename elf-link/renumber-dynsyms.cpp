// The final indices of ".dynsym": the section symbols first, then the
// forced-local symbols, the local symbols of inputs, and the global ones.
#include <cstdlib>

#include "core/heap.h"
#include "elf-link/elf-link.h"

using namespace kel_elf_link;

namespace {

bool omitted(kel *out_obj, kel_link_info *info, kel_section *osec) {
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(out_obj);
  if (bed != nullptr && bed->omit_section_dynsym != nullptr)
    return bed->omit_section_dynsym(out_obj, info, osec);
  return _kel_elf_link_omit_section_dynsym(out_obj, info, osec);
}

// The forced-local entries are numbered during the walk; the others are
// either listed in walk order, to be numbered after the inputs' local
// symbols, or (with no room for the list) numbered by a second walk.
struct renumber_state {
  uint64_t *count;
  kel_elf_link_hash_entry **globals;  // the list, or null
  size_t listed;
  size_t room;
  bool forced_local;  // without a list: which of the two walks this is
};

void renumber_entries(kel_link_info *info, renumber_state *state) {
  kel_link_hash_traverse(
      info->link_hash,
      [](kel_link_hash_entry *entry, void *data) {
        auto *s = static_cast<renumber_state *>(data);
        kel_elf_link_hash_entry *h = elf_entry(entry);
        if (h->dynamic_index == -1) return true;
        if (h->forced_local) {
          if (s->globals != nullptr || s->forced_local)
            h->dynamic_index = int64_t(++*s->count);
        } else if (s->globals != nullptr) {
          // Each chained entry is visited once: the list has room, but a
          // walk that found more is redone without it.
          if (s->listed < s->room) s->globals[s->listed] = h;
          ++s->listed;
        } else if (!s->forced_local) {
          h->dynamic_index = int64_t(++*s->count);
        }
        return true;
      },
      state);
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

  // Room for every entry of the table: the walk cannot list more.
  const size_t entries = info->link_hash->table.entry_count;
  kel_heap_ptr<kel_elf_link_hash_entry *> globals(
      static_cast<kel_elf_link_hash_entry **>(
          std::malloc((entries != 0 ? entries : 1) * sizeof(void *))));
  const uint64_t after_sections = n;
  renumber_state state{&n, globals.get(), 0, entries, true};
  renumber_entries(info, &state);
  if (state.listed > state.room) {
    n = after_sections;
    state.globals = nullptr;
    renumber_entries(info, &state);
  }
  for (kel_elf_local_dynamic_entry *p = htab->local_dynamic_symbols;
       p != nullptr; p = p->next)
    p->dynindx = int64_t(++n);
  htab->local_dynamic_symbol_count = n;
  if (state.globals != nullptr) {
    for (size_t i = 0; i < state.listed; ++i)
      globals.get()[i]->dynamic_index = int64_t(++n);
  } else {
    state.forced_local = false;
    renumber_entries(info, &state);
  }

  htab->dynamic_symbol_count = n + 1;
  return n + 1;
}
