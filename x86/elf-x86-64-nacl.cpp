// Native Client output layout: page-aligned code segments are filled out
// to whole pages of code fill, and the file header and program headers
// move from the code segment to a read-only data segment.
#include <cstdlib>
#include <cstring>

#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"
#include "kel/elf-x86.h"
#include "kel/error.h"
#include "kel/link.h"

namespace {

constexpr const char *source_name = "elf-nacl";

void check(bool condition, int line) {
  if (!condition) kel_assert(source_name, line);
}

kel_elf_output_data *output_data(kel *obj) {
  kel_elf_object_data *t = kel_elf_tdata(obj);
  return t != nullptr ? t->output_data : nullptr;
}

bool executable_segment(const kel_elf_segment_map *m) {
  if (m->flags_valid) return (m->p_flags & PF_X) != 0;
  for (uint32_t i = 0; i < m->section_count; ++i)
    if ((m->sections[i]->flags & KEL_SEC_CODE) != 0) return true;
  return false;
}

// Whether segment M can carry the file and program headers (H bytes)
// before its first section: read-only data with room in its first page.
bool can_carry_headers(const kel_elf_segment_map *m, uint64_t page,
                       uint64_t headers) {
  if (m->section_count == 0) return false;
  if (m->sections[0]->lma % page < headers) return false;
  for (uint32_t i = 0; i < m->section_count; ++i) {
    const uint32_t flags = m->sections[i]->flags;
    if ((flags & KEL_SEC_READONLY) == 0 || (flags & KEL_SEC_CODE) != 0)
      return false;
  }
  return true;
}

// A section of code fill from END to the next page boundary; it exists
// only in the segment map and has no owner.
kel_section *make_fill(kel *obj, const kel_section *last, kel_vma end,
                       uint64_t page) {
  auto *fill = static_cast<kel_section *>(kel_zalloc(obj, sizeof(kel_section)));
  auto *data = static_cast<kel_elf_section_data *>(
      kel_zalloc(obj, sizeof(kel_elf_section_data)));
  if (fill == nullptr || data == nullptr) return nullptr;
  fill->name = "";
  fill->flags = KEL_SEC_ALLOC | KEL_SEC_LOAD | KEL_SEC_READONLY |
                KEL_SEC_CODE | KEL_SEC_LINKER_CREATED;
  fill->vma = end;
  fill->lma = last->lma + last->size;
  fill->size = page - end % page;
  data->this_hdr.sh_type = SHT_PROGBITS;
  data->this_hdr.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  data->this_hdr.sh_addr = fill->vma;
  data->this_hdr.sh_size = fill->size;
  fill->format_data = data;
  return fill;
}

uint64_t header_size(kel *obj, kel_link_info *info) {
  if (info != nullptr) {
    const int n = obj->target->sizeof_headers(obj, info);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  const kel_elf_size_info *si = kel_elf_get_backend_data(obj)->size_info;
  uint64_t count = 0;
  for (kel_elf_segment_map *m = output_data(obj)->segment_map; m != nullptr;
       m = m->next)
    ++count;
  return si->sizeof_ehdr + count * si->sizeof_phdr;
}

}  // namespace

extern "C" {

KEL_API bool nacl_modify_segment_map(kel *obj, kel_link_info *info) {
  if (info != nullptr && info->segment_map_supplied) return true;
  kel_elf_output_data *od = output_data(obj);
  if (od == nullptr) return true;
  const uint64_t page = kel_elf_get_backend_data(obj)->minpagesize;
  if (page == 0) return true;
  const uint64_t headers = header_size(obj, info);

  kel_elf_segment_map **first_load = nullptr;
  kel_elf_segment_map **last_load = nullptr;
  bool moved = false;
  for (kel_elf_segment_map **pm = &od->segment_map; *pm != nullptr;
       pm = &(*pm)->next) {
    kel_elf_segment_map *seg = *pm;
    if (seg->p_type != PT_LOAD) continue;
    const bool executable = executable_segment(seg);
    if (executable && seg->section_count > 0 &&
        seg->sections[0]->vma % page == 0) {
      const kel_section *last = seg->sections[seg->section_count - 1];
      const kel_vma end = last->vma + last->size;
      if (end % page != 0) {
        check(!seg->size_valid, __LINE__);
        kel_section *fill = make_fill(obj, last, end, page);
        // The record has room for one section more than it holds.
        auto *grown = static_cast<kel_elf_segment_map *>(kel_alloc(
            obj, sizeof(kel_elf_segment_map) +
                     uint64_t{seg->section_count} * sizeof(kel_section *)));
        if (fill == nullptr || grown == nullptr) return false;
        std::memcpy(grown, seg,
                    sizeof(kel_elf_segment_map) +
                        (uint64_t{seg->section_count} - 1) *
                            sizeof(kel_section *));
        grown->sections[grown->section_count++] = fill;
        *pm = grown;
        seg = grown;
      }
    }

    last_load = pm;
    if (first_load == nullptr) {
      if (executable) first_load = pm;
    } else if (!moved && can_carry_headers(seg, page, headers)) {
      for (kel_elf_segment_map *m = *first_load; m != seg; m = m->next) {
        if (m->p_type != PT_LOAD) continue;
        m->has_file_header = 0;
        m->has_program_headers = 0;
      }
      seg->has_file_header = 1;
      seg->has_program_headers = 1;
      moved = true;
    }
  }

  if (moved && first_load != nullptr && *first_load != *last_load) {
    // The code segment goes after the last load segment, so that the file
    // layout places the header-carrying segment first.
    kel_elf_segment_map *code = *first_load;
    kel_elf_segment_map *after = *last_load;
    *first_load = code->next;
    code->next = after->next;
    after->next = code;
  }
  return true;
}

KEL_API bool nacl_modify_program_headers(kel *obj, kel_link_info *info) {
  if (info != nullptr && info->segment_map_supplied) return true;
  kel_elf_output_data *od = output_data(obj);
  kel_elf_object_data *t = kel_elf_tdata(obj);
  if (od == nullptr || t->program_headers == nullptr) return true;
  elf_phdr *phdrs = t->program_headers;
  const uint64_t count = t->ehdr.e_phnum;

  // The load segment that carries the file header.
  kel_elf_segment_map **first = nullptr;
  uint64_t i = 0;
  for (kel_elf_segment_map **pm = &od->segment_map; *pm != nullptr && i < count;
       pm = &(*pm)->next, ++i)
    if ((*pm)->p_type == PT_LOAD && (*pm)->has_file_header) {
      first = pm;
      break;
    }
  if (first == nullptr) return true;

  // The first load segment after it with a lower address moves back in
  // front of it, in the map and in the program headers alike.
  kel_elf_segment_map **prev = &(*first)->next;
  for (uint64_t j = i + 1; *prev != nullptr && j < count;
       prev = &(*prev)->next, ++j) {
    if (phdrs[j].p_type != PT_LOAD || phdrs[j].p_vaddr >= phdrs[i].p_vaddr)
      continue;
    kel_elf_segment_map *found = *prev;
    *prev = found->next;
    found->next = *first;
    *first = found;
    const elf_phdr moving = phdrs[j];
    std::memmove(&phdrs[i + 1], &phdrs[i], (j - i) * sizeof(elf_phdr));
    phdrs[i] = moving;
    break;
  }
  return true;
}

KEL_API void nacl_final_write_processing(kel *obj, bool) {
  kel_elf_output_data *od = output_data(obj);
  if (od == nullptr) return;
  for (kel_elf_segment_map *seg = od->segment_map; seg != nullptr;
       seg = seg->next) {
    if (seg->p_type != PT_LOAD || seg->section_count <= 1) continue;
    kel_section *sec = seg->sections[seg->section_count - 1];
    if (sec->owner != nullptr) continue;
    check((sec->flags & KEL_SEC_LINKER_CREATED) != 0, __LINE__);
    check((sec->flags & KEL_SEC_CODE) != 0, __LINE__);
    check(sec->size != 0, __LINE__);
    const kel_arch_info *arch = obj->architecture;
    void *fill = arch != nullptr && arch->fill != nullptr
                     ? arch->fill(sec->size, false, true)
                     : nullptr;
    const bool written =
        fill != nullptr && kel_seek(obj, sec->file_offset, SEEK_SET) == 0 &&
        kel_bwrite(fill, sec->size, obj) ==
            static_cast<kel_file_ptr>(sec->size);
    std::free(fill);
    // Without its fill the code segment would hold garbage: writing the
    // section headers fails later.
    if (!written) kel_elf_tdata(obj)->ehdr.e_shoff = ~uint64_t{0};
  }
}

}  // extern "C"
