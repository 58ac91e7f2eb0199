// Stand-in until the real definitions land.
#include "elf-link/pending-final.h"

#ifdef KEL_ELF_LINK_PENDING_FINAL
#include <cstdio>

#include "core/heap.h"

// Reads a section's REL and RELA records into internal form in two passes. The first checks each
// header's entry size and file range and adds up the entries; the second reads and converts them,
// REL before RELA. A cached array is returned at once; otherwise the result is the caller's array
// or a new heap array that the caller then owns. Null with a zero reloc_count sets no error.
extern "C" elf_rela *_kel_elf_link_read_relocs(kel *obj, kel_section *sec,
                                               void *, elf_rela *internal,
                                               bool) {
  kel_elf_section_data *d = kel_elf_section_data_of(sec);
  if (d == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return nullptr;
  }
  if (d->cached_relocs != nullptr) return d->cached_relocs;
  if (sec->reloc_count == 0) return nullptr;
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  const unsigned int per = si->int_rels_per_ext_rel;
  const uint64_t file_size = kel_get_file_size(obj);
  uint64_t entries = 0;
  for (elf_shdr *h : {d->rel.header_ptr, d->rela.header_ptr}) {
    if (h == nullptr) continue;
    if (h->sh_entsize != si->sizeof_rel && h->sh_entsize != si->sizeof_rela) {
      kel_set_error(kel_error_wrong_format);
      return nullptr;
    }
    // Subtracting from the file size, instead of adding offset and size, keeps a huge sh_size from
    // wrapping past the test.
    if (h->sh_offset > file_size || h->sh_size > file_size - h->sh_offset) {
      kel_set_error(kel_error_file_truncated);
      return nullptr;
    }
    entries += h->sh_size / h->sh_entsize;
  }
  // The array holds reloc_count groups of per records, so more entries than that would run past
  // its end.
  if (entries > sec->reloc_count) {
    kel_set_error(kel_error_bad_value);
    return nullptr;
  }
  kel_heap_ptr<elf_rela> heap;
  if (internal == nullptr) {
    heap.reset(static_cast<elf_rela *>(
        kel_malloc2(sec->reloc_count, uint64_t{per} * sizeof(elf_rela))));
    internal = heap.get();
    if (internal == nullptr) return nullptr;
  }
  elf_rela *in = internal;
  for (elf_shdr *h : {d->rel.header_ptr, d->rela.header_ptr}) {
    if (h == nullptr || h->sh_size == 0) continue;
    kel_heap_ptr<uint8_t> ext(static_cast<uint8_t *>(kel_malloc(h->sh_size)));
    if (ext == nullptr ||
        kel_seek(obj, static_cast<kel_file_ptr>(h->sh_offset), SEEK_SET) != 0 ||
        kel_bread(ext.get(), h->sh_size, obj) !=
            static_cast<kel_file_ptr>(h->sh_size))
      return nullptr;
    for (uint64_t off = 0; off + h->sh_entsize <= h->sh_size;
         off += h->sh_entsize, in += per)
      (h->sh_entsize == si->sizeof_rel ? si->swap_reloc_in
                                       : si->swap_reloca_in)(
          obj, ext.get() + off, in);
  }
  heap.release();
  return internal;
}
#endif
