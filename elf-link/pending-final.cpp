// Stand-in until the real definitions land.
#include <cstdlib>

#include "elf/read-util.h"
#include "elf-link/pending-final.h"
#include "kel/error.h"
#include "kel/object.h"

extern "C" elf_rela *_kel_elf_link_read_relocs(kel *obj, kel_section *sec,
                                               void *, elf_rela *internal,
                                               bool keep) {
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  if (d == nullptr) return nullptr;
  if (d->cached_relocs != nullptr) return d->cached_relocs;
  if (sec->reloc_count == 0) return nullptr;
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  uint64_t total = 0;
  for (elf_shdr *h : {d->rel.header_ptr, d->rela.header_ptr})
    if (h != nullptr && h->sh_entsize != 0) total += h->sh_size / h->sh_entsize;
  if (total < sec->reloc_count) total = sec->reloc_count;
  elf_rela *out = internal;
  if (out == nullptr) {
    out = static_cast<elf_rela *>(
        keep ? kel_zalloc(obj, total * sizeof(elf_rela))
             : calloc(total, sizeof(elf_rela)));
    if (out == nullptr) return nullptr;
  }
  uint64_t n = 0;
  for (elf_shdr *h : {d->rel.header_ptr, d->rela.header_ptr}) {
    if (h == nullptr || h->sh_entsize == 0) continue;
    const bool rela = h->sh_entsize == si->sizeof_rela;
    if (!rela && h->sh_entsize != si->sizeof_rel) {
      if (out != internal && !keep) free(out);
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }
    kel_elf::heap_block buf(kel_elf::read_range(obj, h->sh_offset, h->sh_size));
    if (buf.p == nullptr) {
      if (out != internal && !keep) free(out);
      return nullptr;
    }
    const auto *p = static_cast<const uint8_t *>(buf.p);
    for (uint64_t i = 0; i < h->sh_size / h->sh_entsize; ++i, ++n)
      (rela ? si->swap_reloca_in : si->swap_reloc_in)(
          obj, p + i * h->sh_entsize, &out[n]);
  }
  if (keep) d->cached_relocs = out;
  return out;
}
