// Small reading helpers shared by the ELF table readers (symbols,
// relocations, versions): bounded reads of file ranges and the class
// dispatch of the template readers.
#ifndef KEL_ELF_READ_UTIL_H
#define KEL_ELF_READ_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/reader.h"
#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/io.h"

namespace kel_elf {

// Whether the file range [POS, POS + SIZE) lies inside the object's file.
// Used before a count read from the file sizes an allocation; a range that
// does not fit records kel_error_file_truncated.  When the size of the
// file cannot be found out (a stream without status), the last byte of the
// range is read to prove that the range exists.
inline bool file_range_ok(kel *obj, uint64_t pos, uint64_t size) {
  const uint64_t file_size = kel_get_file_size(obj);
  if (file_size != 0) {
    if (kel_range_ok(pos, size, file_size)) return true;
    kel_set_error(kel_error_file_truncated);
    return false;
  }
  if (size == 0) return true;
  uint64_t last;
  if (__builtin_add_overflow(pos, size - 1, &last) ||
      last > static_cast<uint64_t>(INT64_MAX) ||
      kel_seek(obj, static_cast<kel_file_ptr>(last), SEEK_SET) != 0) {
    kel_set_error(kel_error_file_truncated);
    return false;
  }
  uint8_t byte;
  if (kel_bread(&byte, 1, obj) != 1) {
    if (kel_get_error() != kel_error_system_call)
      kel_set_error(kel_error_file_truncated);
    return false;
  }
  return true;
}

// Reads exactly SIZE bytes at POS into BUF.  A short read records
// kel_error_file_truncated unless the I/O layer reported a system error.
inline bool read_at(kel *obj, uint64_t pos, void *buf, uint64_t size) {
  if (pos > static_cast<uint64_t>(INT64_MAX) ||
      kel_seek(obj, static_cast<kel_file_ptr>(pos), SEEK_SET) != 0)
    return false;
  if (size == 0) return true;
  const kel_file_ptr got = kel_bread(buf, size, obj);
  if (got < 0 || static_cast<uint64_t>(got) != size) {
    if (kel_get_error() != kel_error_system_call)
      kel_set_error(kel_error_file_truncated);
    return false;
  }
  return true;
}

// A heap copy of the file range [POS, POS + SIZE), checked against the
// file size first; null on failure.  The caller frees it.
inline uint8_t *read_range(kel *obj, uint64_t pos, uint64_t size) {
  if (!file_range_ok(obj, pos, size)) return nullptr;
  uint8_t *buf = static_cast<uint8_t *>(kel_malloc(size == 0 ? 1 : size));
  if (buf == nullptr) return nullptr;
  if (!read_at(obj, pos, buf, size)) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}

// The class record of the object's ELF target.
inline const kel_elf_size_info *size_info(const kel *obj) {
  return kel_elf_get_backend_data(obj)->size_info;
}

inline bool is_elf64(const kel *obj) {
  return size_info(obj)->elfclass == ELFCLASS64;
}

// Frees a heap block when the scope ends.
struct heap_block {
  void *p = nullptr;
  heap_block() = default;
  explicit heap_block(void *block) : p(block) {}
  heap_block(const heap_block &) = delete;
  heap_block &operator=(const heap_block &) = delete;
  ~heap_block() { std::free(p); }
};

}  // namespace kel_elf

#endif  // KEL_ELF_READ_UTIL_H
