// Pseudo-sections from program headers: core files and images read from
// memory describe their contents by segments, so each segment becomes one
// section (two when it has bytes beyond its file part) named after its
// kind and index, and a note segment's notes are read as well.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "elf/read-util.h"
#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

namespace {

// log2 of X rounded up; 0 for 0 and 1.
unsigned log2_up(uint64_t x) {
  // A value of 1 would hand __builtin_clzll a zero, for which its result is undefined, and 0 would
  // wrap to all ones and give 64.
  if (x <= 1) return 0;
  // Taking x - 1 keeps exact powers of two from rounding up: 0x1000 becomes 0xfff with 52 leading
  // zeros, giving 12, while 0x1001 gives 13.
  return 64u - static_cast<unsigned>(__builtin_clzll(x - 1));
}

const char *pool_name(kel *obj, const char *kind, int index,
                      const char *suffix) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%s%d%s", kind, index, suffix);
  if (n < 0) return nullptr;
  char *name = static_cast<char *>(kel_alloc(obj, static_cast<size_t>(n) + 1));
  if (name == nullptr) return nullptr;
  std::memcpy(name, buf, static_cast<size_t>(n) + 1);
  return name;
}

kel_section *new_section(kel *obj, const char *name) {
  // A null name is a failure in pool_name, so callers can nest the two calls and test only the
  // section.
  if (name == nullptr) return nullptr;
  kel_section *sec = kel_make_section(obj, name);
  // An error already recorded is kept; the generic one is set only when the failure would
  // otherwise carry no reason.
  if (sec == nullptr && kel_get_error() == kel_error_none)
    kel_set_error(kel_error_invalid_operation);
  return sec;
}

// Reads the notes of a PT_NOTE segment.
bool read_segment_notes(kel *obj, const elf_phdr *hdr) {
  if (hdr->p_filesz == 0) return true;
  // The range is checked before p_filesz sizes the allocation, and the SIZE_MAX test keeps the + 1
  // below from wrapping to zero.
  if (!kel_elf::file_range_ok(obj, hdr->p_offset, hdr->p_filesz) ||
      hdr->p_filesz >= SIZE_MAX)
    return false;
  kel_elf::heap_block buf(kel_malloc(hdr->p_filesz + 1));
  if (buf.p == nullptr) return false;
  char *bytes = static_cast<char *>(buf.p);
  if (!kel_elf::read_at(obj, hdr->p_offset, bytes, hdr->p_filesz))
    return false;
  // The extra byte ends the buffer with a NUL; the size passed to the parser leaves it out.
  bytes[hdr->p_filesz] = '\0';
  return elf_parse_notes(obj, bytes, static_cast<size_t>(hdr->p_filesz),
                         static_cast<kel_file_ptr>(hdr->p_offset));
}

}  // namespace

extern "C" {

KEL_API bool _kel_elf_make_section_from_phdr(kel *obj, elf_phdr *hdr,
                                             int index, const char *kind) {
  // With kind "load", index 2, p_filesz 0x200 and p_memsz 0x500, the result is "load2a" of 0x200
  // bytes and "load2b" of 0x300. If either size is zero or memory does not exceed the file part,
  // at most one section is made and it takes no suffix. Two zero sizes make none and still
  // succeed.
  const bool split = hdr->p_memsz != 0 && hdr->p_filesz != 0 &&
                     hdr->p_memsz > hdr->p_filesz;
  const bool load = hdr->p_type == PT_LOAD;
  const bool code = (hdr->p_flags & PF_X) != 0;
  const bool readonly = (hdr->p_flags & PF_W) == 0;

  if (hdr->p_filesz > 0) {
    kel_section *sec =
        new_section(obj, pool_name(obj, kind, index, split ? "a" : ""));
    if (sec == nullptr) return false;
    sec->vma = hdr->p_vaddr;
    sec->lma = hdr->p_paddr;
    sec->size = hdr->p_filesz;
    sec->file_offset = static_cast<kel_file_ptr>(hdr->p_offset);
    sec->flags |= KEL_SEC_HAS_CONTENTS;
    sec->alignment_power = log2_up(hdr->p_align);
    if (load) {
      sec->flags |= KEL_SEC_ALLOC | KEL_SEC_LOAD;
      if (code) sec->flags |= KEL_SEC_CODE;
    }
    if (readonly) sec->flags |= KEL_SEC_READONLY;
  }

  if (hdr->p_memsz > hdr->p_filesz) {
    kel_section *sec =
        new_section(obj, pool_name(obj, kind, index, split ? "b" : ""));
    if (sec == nullptr) return false;
    const uint64_t vma = hdr->p_vaddr + hdr->p_filesz;
    sec->vma = vma;
    sec->lma = hdr->p_paddr + hdr->p_filesz;
    sec->size = hdr->p_memsz - hdr->p_filesz;
    sec->file_offset = static_cast<kel_file_ptr>(hdr->p_offset + hdr->p_filesz);
    // This isolates the lowest set bit of the address, since the tail starts mid-segment and may
    // be less aligned than p_align. For vma 0x401200 and p_align 0x1000 it yields 0x200, so the
    // power is 9. A zero address has no set bit and falls back to p_align.
    uint64_t align = vma & (~vma + 1);
    if (align == 0 || align > hdr->p_align) align = hdr->p_align;
    sec->alignment_power = log2_up(align);
    if (load) {
      // Unlike the file part, the tail gets neither KEL_SEC_LOAD nor KEL_SEC_HAS_CONTENTS, as no
      // file bytes back it.
      sec->flags |= KEL_SEC_ALLOC;
      if (code) sec->flags |= KEL_SEC_CODE;
      // A core file holds nothing of the part beyond the file bytes.
      if (obj->format == kel_format_core) sec->size = 0;
    }
    if (readonly) sec->flags |= KEL_SEC_READONLY;
  }
  return true;
}

KEL_API bool kel_section_from_phdr(kel *obj, elf_phdr *hdr, int index) {
  const char *kind;
  switch (hdr->p_type) {
    case PT_NULL: kind = "null"; break;
    case PT_LOAD: kind = "load"; break;
    case PT_DYNAMIC: kind = "dynamic"; break;
    case PT_INTERP: kind = "interp"; break;
    case PT_NOTE:
      // The notes are read only once the segment's own section exists; a failure in either step
      // fails the whole call.
      return _kel_elf_make_section_from_phdr(obj, hdr, index, "note") &&
             read_segment_notes(obj, hdr);
    case PT_SHLIB: kind = "shlib"; break;
    case PT_PHDR: kind = "phdr"; break;
    case PT_GNU_EH_FRAME: kind = "eh_frame_hdr"; break;
    case PT_GNU_STACK: kind = "stack"; break;
    case PT_GNU_RELRO: kind = "relro"; break;
    default: {
      const kel_elf_backend_data *bed = kel_elf_get_backend_data(obj);
      // For types not listed above, a back end's hook replaces the default maker entirely, and its
      // result is returned as is.
      if (bed->section_from_phdr != nullptr)
        return bed->section_from_phdr(obj, hdr, index, "proc");
      return _kel_elf_make_section_from_phdr(obj, hdr, index, "proc");
    }
  }
  return _kel_elf_make_section_from_phdr(obj, hdr, index, kind);
}

}  // extern "C"
