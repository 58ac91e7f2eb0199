// Running a malformed input three ways: as a file, and through caller read
// operations over its bytes in memory with and without a status operation
// (without one the library cannot learn the size and must prove every
// count it reads against bytes that exist).
#ifndef KEL_TESTS_COMMON_MALFORMED_H
#define KEL_TESTS_COMMON_MALFORMED_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kel.h"
#include "tests/common/memory-input.h"
#include "tests/common/object.h"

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

// An object opened from BYTES the way KIND says, of TARGET (null: the
// default scan).  FILE_PATH is where the file form is written; INPUT keeps
// the memory forms' bytes and must outlive the object.
struct malformed_object {
  // The memory forms' bytes and the input over them.
  struct held_input {
    std::vector<uint8_t> bytes;
    memory_input in{nullptr, 0};
  };
  std::unique_ptr<held_input> input;
  object_ptr obj;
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
  m.input = std::make_unique<malformed_object::held_input>();
  m.input->bytes = bytes;
  m.input->in = memory_input{m.input->bytes.data(), m.input->bytes.size()};
  m.obj.reset(open_memory(&m.input->in, kind == input_kind::memory_with_stat,
                          file_path.c_str(), target));
  return m;
}

}  // namespace kel_test

#endif  // KEL_TESTS_COMMON_MALFORMED_H
