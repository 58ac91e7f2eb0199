// Stand-in until the real definitions land.
#include "elf-link/pending-final.h"

#include "kel/error.h"

extern "C" void elf_append_rela(kel *obj, kel_section *sec, elf_rela *rela) {
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  const uint64_t at = uint64_t{sec->reloc_count} * si->sizeof_rela;
  if (sec->contents == nullptr || at > sec->size ||
      sec->size - at < si->sizeof_rela) {
    kel_assert("elf-link", __LINE__);
    return;
  }
  si->swap_reloca_out(obj, rela, sec->contents + at);
  ++sec->reloc_count;
}
