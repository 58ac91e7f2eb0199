// Small reading helpers shared by the ELF table readers (symbols,
// relocations, versions): bounded reads of file ranges and the class
// dispatch of the template readers.
#ifndef KEL_ELF_READ_UTIL_H
#define KEL_ELF_READ_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/file-range.h"
#include "core/reader.h"
#include "kel/bytes.h"
#include "kel/elf-backend.h"
#include "kel/error.h"
#include "kel/io.h"

namespace kel_elf {

// Whether the file range [POS, POS + SIZE) lies inside the object's file
// (the core's one rule); used before a count read from the file sizes an
// allocation.  A range that is not there records kel_error_file_truncated.
inline bool file_range_ok(kel *obj, uint64_t pos, uint64_t size) {
  return kel_file_range_exists(obj, pos, size, kel_error_file_truncated);
}

// Reads exactly SIZE bytes at POS into BUF; a short read records
// kel_error_file_truncated unless the I/O layer reported a system error.
inline bool read_at(kel *obj, uint64_t pos, void *buf, uint64_t size) {
  return kel_read_exact_at(obj, pos, buf, size, kel_error_file_truncated);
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
