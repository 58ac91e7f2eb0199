// kel_record_phdr: a client's request for one program header of an ELF
// output, appended to the object's segment map.
#include <cstring>

#include "kel.h"
#include "kel/elf-backend.h"

KEL_API bool kel_record_phdr(kel *obj, unsigned long type, bool flags_valid,
                             uint32_t flags, bool at_valid, kel_vma at,
                             bool includes_filehdr, bool includes_phdrs,
                             unsigned int count, kel_section **secs) {
  if (obj->target == nullptr || obj->target->flavour != kel_flavour_elf)
    return true;
  kel_elf_object_data *tdata = kel_elf_tdata(obj);
  // Only an output has a segment map to extend.
  if (tdata == nullptr || tdata->output_data == nullptr) {
    kel_set_error(kel_error_invalid_operation);
    return false;
  }
  const size_t room = count > 0 ? count : 1;
  const size_t size =
      sizeof(kel_elf_segment_map) + (room - 1) * sizeof(kel_section *);
  auto *m = static_cast<kel_elf_segment_map *>(kel_zalloc(obj, size));
  if (m == nullptr) return false;
  m->p_type = type;
  m->p_flags = flags;
  m->p_paddr = at;
  m->flags_valid = flags_valid;
  m->paddr_valid = at_valid;
  m->has_file_header = includes_filehdr;
  m->has_program_headers = includes_phdrs;
  m->section_count = count;
  if (count > 0) std::memcpy(m->sections, secs, count * sizeof *secs);

  kel_elf_segment_map **tail = &tdata->output_data->segment_map;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = m;
  return true;
}
