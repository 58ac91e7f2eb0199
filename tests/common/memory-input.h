// Bytes handed to the library through caller read operations
// (kel_openr_iovec), with or without a status operation: without one the
// library cannot learn the size and must bound what it reads by other
// means.  Used by the tests and, without GoogleTest, by the fuzz targets.
#ifndef KEL_TESTS_COMMON_MEMORY_INPUT_H
#define KEL_TESTS_COMMON_MEMORY_INPUT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kel.h"

namespace kel_test {

// The bytes must outlive every object opened over them.
struct memory_input {
  const uint8_t *data;
  size_t size;
  int closes = 0;  // how often the library closed the stream
};

inline void *memory_input_open(kel *, void *closure) { return closure; }

inline int64_t memory_input_pread(kel *, void *stream, void *buf, int64_t nbytes,
                                  int64_t offset) {
  const auto *in = static_cast<const memory_input *>(stream);
  if (offset < 0 || nbytes <= 0 || static_cast<uint64_t>(offset) >= in->size) return 0;
  const uint64_t avail = in->size - static_cast<uint64_t>(offset);
  const uint64_t n = static_cast<uint64_t>(nbytes) < avail ? static_cast<uint64_t>(nbytes) : avail;
  std::memcpy(buf, in->data + offset, n);
  return static_cast<int64_t>(n);
}

inline int memory_input_close(kel *, void *stream) {
  ++static_cast<memory_input *>(stream)->closes;
  return 0;
}

inline int memory_input_stat(kel *, void *stream, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<const memory_input *>(stream)->size);
  sb->st_mode = S_IFREG | 0644;
  return 0;
}

// Opens IN as NAME with TARGET (null: by recognition later), with a status
// operation that gives the size or without one.  Null when the open fails.
inline kel *open_memory(memory_input *in, bool with_status, const char *name = "memory.o",
                        const char *target = nullptr) {
  return kel_openr_iovec(name, target, memory_input_open, in, memory_input_pread,
                         memory_input_close, with_status ? memory_input_stat : nullptr);
}

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_MEMORY_INPUT_H
