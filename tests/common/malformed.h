// Running a malformed input three ways: as a file, and through caller read
// operations over its bytes in memory with and without a status operation
// (without one the library cannot learn the size and must prove every
// count it reads against bytes that exist).
#ifndef KEL_TESTS_COMMON_MALFORMED_H
#define KEL_TESTS_COMMON_MALFORMED_H

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kel.h"

namespace kel_test {

// How a malformed input reaches the library.
enum class input_kind { file, memory_with_stat, memory_without_stat };

inline constexpr input_kind all_input_kinds[] = {
    input_kind::file, input_kind::memory_with_stat, input_kind::memory_without_stat};

inline const char *input_kind_name(input_kind k) {
  switch (k) {
    case input_kind::file: return "file";
    case input_kind::memory_with_stat: return "memory_with_stat";
    case input_kind::memory_without_stat: return "memory_without_stat";
  }
  return "?";
}

// Bytes served by caller read operations; lives as long as its object.
struct memory_input {
  std::vector<uint8_t> bytes;

  static void *open(kel *, void *closure) { return closure; }
  static int64_t pread(kel *, void *stream, void *buf, int64_t nbytes,
                       int64_t offset) {
    const auto &b = static_cast<memory_input *>(stream)->bytes;
    if (offset < 0 || static_cast<uint64_t>(offset) >= b.size()) return 0;
    const uint64_t avail = b.size() - static_cast<uint64_t>(offset);
    const uint64_t n = static_cast<uint64_t>(nbytes) < avail
                           ? static_cast<uint64_t>(nbytes)
                           : avail;
    std::memcpy(buf, b.data() + offset, n);
    return static_cast<int64_t>(n);
  }
  static int stat(kel *, void *stream, struct stat *sb) {
    std::memset(sb, 0, sizeof *sb);
    sb->st_size = static_cast<off_t>(static_cast<memory_input *>(stream)->bytes.size());
    sb->st_mode = S_IFREG | 0644;
    return 0;
  }
};

struct object_closer {
  void operator()(kel *obj) const {
    if (obj != nullptr) kel_close(obj);
  }
};

// An object opened from BYTES the way KIND says, of TARGET (null: the
// default scan).  FILE_PATH is where the file form is written; INPUT keeps
// the memory forms' bytes and must outlive the object.
struct malformed_object {
  std::unique_ptr<memory_input> input;
  std::unique_ptr<kel, object_closer> obj;
};

inline malformed_object open_malformed(const std::vector<uint8_t> &bytes,
                                       input_kind kind, const std::string &file_path,
                                       const char *target) {
  malformed_object m;
  if (kind == input_kind::file) {
    FILE *f = std::fopen(file_path.c_str(), "wb");
    if (f == nullptr) return m;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) return m;
    m.obj.reset(kel_openr(file_path.c_str(), target));
    return m;
  }
  m.input = std::make_unique<memory_input>();
  m.input->bytes = bytes;
  m.obj.reset(kel_openr_iovec(
      file_path.c_str(), target, memory_input::open, m.input.get(), memory_input::pread,
      nullptr, kind == input_kind::memory_with_stat ? memory_input::stat : nullptr));
  return m;
}

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_MALFORMED_H
