// The x86 hooks of ELF writing: the extra program headers of the x86-64
// large-model sections, the FreeBSD i386 header finishing, and the x86-64
// status and process notes of core files.

#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "kel.h"
#include "kel/elf-backend.h"
#include "kel/elf-common.h"

// Supplies hooks that add x86 details to ELF output. For program headers, it counts one extra for
// each of the two large-model sections that exists and is loaded, so an object with only a loaded
// .ldata gives 1. For core files, it lays out a process or status note in a zeroed local buffer
// and hands it to the generic note writer.
int elf_x86_64_additional_program_headers(kel *obj, kel_link_info *) {
  int count = 0;
  for (const char *name : {".lrodata", ".ldata"}) {
    kel_section *s = kel_get_section_by_name(obj, name);
    if (s != nullptr && (s->flags & KEL_SEC_LOAD) != 0) ++count;
  }
  return count;
}

void elf_i386_fbsd_post_process_headers(kel *obj, kel_link_info *info) {
  _kel_elf_post_process_headers(obj, info);
}

char *elf_x86_64_write_core_note(kel *obj, char *buf, int *bufsiz,
                                 int note_type, ...) {
  // The object's ELF class picks the record size and field offsets, since x32 shares this hook
  // with the 64-bit ABI.
  const bool x32 =
      kel_elf_get_backend_data(obj)->size_info->elfclass == ELFCLASS32;
  va_list ap;
  va_start(ap, note_type);
  char *result = nullptr;
  if (note_type == NT_PRPSINFO) {
    const char *fname = va_arg(ap, const char *);
    const char *psargs = va_arg(ap, const char *);
    uint8_t data[136] = {};
    const size_t size = x32 ? 124 : 136;
    const size_t fname_at = x32 ? 28 : 40, psargs_at = x32 ? 44 : 56;
    // A 16-byte name fills its field with no terminator; 40 + 16 = 56 is where the arguments begin
    // (28 + 16 = 44 for x32).
    if (fname != nullptr) std::strncpy(reinterpret_cast<char *>(data + fname_at), fname, 16);
    if (psargs != nullptr)
      std::strncpy(reinterpret_cast<char *>(data + psargs_at), psargs, 80);
    result = elfcore_write_note(obj, buf, bufsiz, "CORE", note_type, data,
                                static_cast<int>(size));
  } else if (note_type == NT_PRSTATUS) {
    // These reads must match the types and order the caller passed: long, int, then pointer.
    const long pid = va_arg(ap, long);
    const int cursig = va_arg(ap, int);
    const void *gregs = va_arg(ap, const void *);
    uint8_t data[336] = {};
    const size_t size = x32 ? 296 : 336;
    const size_t pid_at = x32 ? 24 : 32, regs_at = x32 ? 72 : 112;
    kel_putl16(static_cast<uint16_t>(cursig), data + 12);
    kel_putl32(static_cast<uint32_t>(pid), data + pid_at);
    if (gregs != nullptr) std::memcpy(data + regs_at, gregs, 216);
    result = elfcore_write_note(obj, buf, bufsiz, "CORE", note_type, data,
                                static_cast<int>(size));
  }
  va_end(ap);
  return result;
}
