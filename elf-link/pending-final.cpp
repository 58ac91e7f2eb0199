// Stand-in until the real definitions land.
#include "elf-link/pending-final.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "kel.h"

extern "C" {

elf_rela *_kel_elf_link_read_relocs(kel *obj, kel_section *sec, void *,
                                    elf_rela *internal_relocs,
                                    bool keep_memory) {
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  if (d == nullptr) return nullptr;
  if (d->cached_relocs != nullptr) return d->cached_relocs;
  if (sec->reloc_count == 0) return nullptr;
  const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
  const kel_elf_size_info *si = bed->size_info;
  const uint64_t count = uint64_t{sec->reloc_count} * si->int_rels_per_ext_rel;
  elf_rela *out = internal_relocs;
  bool heap = false;
  if (out == nullptr) {
    if (keep_memory)
      out = static_cast<elf_rela *>(kel_alloc(obj, count * sizeof(elf_rela)));
    else {
      out = static_cast<elf_rela *>(kel_malloc2(count, sizeof(elf_rela)));
      heap = true;
    }
    if (out == nullptr) return nullptr;
  }
  const elf_shdr *symhdr = &kel_elf_tdata(obj)->symtab_header;
  const uint64_t nsyms =
      symhdr->sh_entsize != 0 ? symhdr->sh_size / symhdr->sh_entsize : 0;
  uint64_t pos = 0;
  for (const elf_shdr *h : {d->rel.header_ptr, d->rela.header_ptr}) {
    if (h == nullptr) continue;
    const bool rela = h->sh_entsize == si->sizeof_rela;
    if (!rela && h->sh_entsize != si->sizeof_rel) {
      kel_set_error(kel_error_wrong_format);
      goto fail;
    }
    const uint64_t n = h->sh_size / h->sh_entsize;
    if (pos + n * si->int_rels_per_ext_rel > count) {
      kel_set_error(kel_error_bad_value);
      goto fail;
    }
    uint8_t *buf = static_cast<uint8_t *>(kel_malloc(h->sh_size + 1));
    if (buf == nullptr) goto fail;
    if (kel_seek(obj, h->sh_offset, 0) != 0 ||
        kel_bread(buf, h->sh_size, obj) != static_cast<kel_file_ptr>(h->sh_size)) {
      free(buf);
      goto fail;
    }
    for (uint64_t i = 0; i < n; ++i) {
      elf_rela *dst = out + pos + i * si->int_rels_per_ext_rel;
      (rela ? si->swap_reloca_in : si->swap_reloc_in)(
          obj, buf + i * h->sh_entsize, dst);
      const uint64_t symndx =
          si->elfclass == ELFCLASS64 ? dst->r_info >> 32 : dst->r_info >> 8;
      if (nsyms != 0 ? symndx >= nsyms : symndx != 0) {
        free(buf);
        kel_set_error(kel_error_bad_value);
        goto fail;
      }
    }
    free(buf);
    pos += n * si->int_rels_per_ext_rel;
  }
  if (keep_memory) d->cached_relocs = out;
  return out;
fail:
  if (heap) free(out);
  return nullptr;
}

bool kel_elf_final_link(kel *, kel_link_info *) {
  kel_set_error(kel_error_invalid_operation);
  return false;
}

}  // extern "C"
