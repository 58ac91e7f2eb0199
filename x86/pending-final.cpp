// Stand-in until the real definitions land.
#include "x86/pending-final.h"

#include "kel/error.h"

// Appends one relocation to a section's contents in the object's external format, with reloc_count
// as the next slot, and refuses a record that does not fit.
extern "C" bool elf_append_rela(kel *out_obj, kel_section *sec,
                                const elf_rela *rel) {
  const kel_elf_size_info *si = kel_elf_get_backend_data(out_obj)->size_info;
  // With 24-byte records and a size of 48, the third is refused because 2 >= 48 / 24.
  if (sec == nullptr || sec->contents == nullptr ||
      uint64_t{sec->reloc_count} >= sec->size / si->sizeof_rela) {
    kel_set_error(kel_error_bad_value);
    return false;
  }
  si->swap_reloca_out(out_obj, rel,
                      sec->contents + uint64_t{sec->reloc_count++} *
                                          si->sizeof_rela);
  return true;
}
